#include "password/password.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/preprocess.h"
#include "common/status.h"

namespace {

// Reads lines from one descriptor, keeping what it read beyond a line for the next one.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line including its newline, or the rest of the input with the error "EOF". A read
  // interrupted while *interrupted is set gives the error kInterrupted.
  Error ReadLine(std::string& line, const volatile int* interrupted = nullptr);

 private:
  int fd_;
  std::string buffer_;
};

constexpr const char* kStty = "/bin/stty";
volatile sig_atomic_t interruptSeen = 0;

void OnInterrupt(int) {
  interruptSeen = 1;
}

Error LineReader::ReadLine(std::string& line, const volatile int* interrupted) {
  line.clear();
  char buf[4096];
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return {};
    }
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      if (interrupted != nullptr && *interrupted) {
        line.swap(buffer_);
        buffer_.clear();
        return Error(std::string(kInterrupted));
      }
      continue;
    }
    if (n <= 0) {
      line.swap(buffer_);
      buffer_.clear();
      if (n == 0) return Error("EOF");
      return Error::FromErrno(errno, "read", "/dev/stdin");
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// The process keeps one reader of standard input, so lines piped in for several prompts reach
// them in order instead of being swallowed by the first.
LineReader& StdinReader() {
  static LineReader reader(0);
  return reader;
}

// Runs /bin/stty with one argument on our own descriptors 0 to 2 and an empty environment; its
// exit status tells nothing we could act on.
Error RunStty(const char* arg) {
  char* argv[] = {const_cast<char*>("stty"), const_cast<char*>(arg), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  if (int e = posix_spawn(&pid, kStty, nullptr, nullptr, argv, envp))
    return Error::FromErrno(e, "fork/exec", kStty);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "wait", kStty);
  }
  return {};
}

// Catches SIGINT for the time echo is off, so that the terminal is never left without echo.
class InterruptGuard {
 public:
  InterruptGuard() {
    interruptSeen = 0;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the read must return
    installed_ = sigaction(SIGINT, &sa, &old_) == 0;
  }
  ~InterruptGuard() {
    if (installed_) sigaction(SIGINT, &old_, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct sigaction old_ {};
  bool installed_ = false;
};

Error ReadOnTerminal(std::string& raw) {
  InterruptGuard guard;
  if (Error err = RunStty("-echo")) return err;
  Error readErr = interruptSeen ? Error(std::string(kInterrupted))
                                : StdinReader().ReadLine(raw, &interruptSeen);
  Error sttyErr = RunStty("echo");
  return readErr ? readErr : sttyErr;
}

}  // namespace

bool IsInterrupted(const Error& err) {
  return err && err.Text() == kInterrupted;
}

Error GetPassword(std::string_view prompt, int out, std::string& line) {
  if (!prompt.empty()) WriteAll(out, prompt);
  std::string raw;
  Error err;
  struct stat st {};
  if (fstat(0, &st) != 0)
    err = Error::FromErrno(errno, "stat", "/dev/stdin");
  else if (S_ISCHR(st.st_mode))
    err = ReadOnTerminal(raw);
  else
    err = StdinReader().ReadLine(raw);
  line = std::string(TrimSpace(raw));
  WriteAll(out, "\n");
  return err;
}
