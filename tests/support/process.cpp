/*
 * Runs programs for the tests, either in one blocking call or as a process that stays up while the
 * test watches it. The blocking way feeds input and collects both outputs through pipes. The other
 * sends the outputs to files in a temporary directory, which can be reread as often as a wait
 * needs. Both start the process through Spawn and turn its wait status into a result with Decode.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// Entries of opts.env win over inherited ones, and an entry without a value removes the variable:
// with A=1 inherited, A without a value and B as "2" leave B=2 and no A.
std::vector<std::string> BuildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  if (!opts.clearEnv)
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      auto eq = s.find('=');
      // Split at the first '=', so "A=b=c" gives the name A and the value "b=c".
      if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
  for (const auto& [k, v] : opts.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Forks and execs; stdin from inFd, stdout/stderr to outFd/errFd. Never returns in the child.
pid_t Spawn(const std::vector<std::string>& argv, const RunOptions& opts, int inFd, int outFd,
            int errFd) {
  // Built before the fork, so the child need not allocate memory for it. The pointer arrays below
  // point into env and argv, which must stay unchanged until the exec.
  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  std::string path = argv.at(0);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // Drops whatever the test process has open without close-on-exec; an inherited pipe end, for
    // one, could keep its reader from seeing the end.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    // The signal mask survives an exec: a signal blocked in the calling thread would stay blocked
    // in the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A bare name is looked up in PATH. execvp takes both PATH and the environment from environ,
    // hence the switch to the child's own first.
    if (path.find('/') == std::string::npos) {
      environ = cenv.data();
      execvp(path.c_str(), cargv.data());
    } else {
      execve(path.c_str(), cargv.data(), cenv.data());
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  return pid;
}

void Decode(int wstatus, RunResult& r) {
  if (WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    r.signal = WTERMSIG(wstatus);
}

// Writes more of input to fd (the child's standard input), closing it and setting fd to -1
// once everything is written or the child stops reading.
void FeedInput(int& fd, const std::string& input, size_t& written) {
  ssize_t w = write(fd, input.data() + written, input.size() - written);
  if (w > 0) written += static_cast<size_t>(w);
  if (w < 0 || written == input.size()) {
    close(fd);
    fd = -1;
  }
}

// Appends what fd has to dst; false at its end.
bool Collect(int fd, std::string& dst) {
  char buf[65536];
  ssize_t got = read(fd, buf, sizeof buf);
  if (got <= 0) return false;
  dst.append(buf, static_cast<size_t>(got));
  return true;
}

// Feeds opts.input to the child and collects both of its outputs until they end; at the time
// limit the child is killed.
void Exchange(pid_t pid, int& in, int out, int err, const RunOptions& opts, RunResult& r) {
  size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool outOpen = true, errOpen = true;
  // Only the outputs keep the loop going: once both have ended, input not yet written is dropped.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out, POLLIN, 0};
    if (errOpen) fds[n++] = {err, POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Only kills; Run reaps the process afterwards, so a timed-out result normally carries
      // SIGKILL as its signal too.
      kill(pid, SIGKILL);
      r.timedOut = true;
      return;
    }
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in)
        FeedInput(in, opts.input, written);
      else if (fds[i].fd == out)
        outOpen = Collect(out, r.out);
      else
        errOpen = Collect(err, r.err);
    }
  }
}

}  // namespace

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::string BinaryPath() {
  // Another build in its place, to show what a test finds in an older one.
  if (const char* other = std::getenv("QUILLGATE_TEST_DAEMON"); other && *other) return other;
  return QUILLGATE_BINARY;
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = Spawn(argv, opts, in[0], out[1], err[1]);
  // The parent must let go of the child's ends: while it held a write end itself, reading the
  // outputs would never reach their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // With a blocking pipe, a large input could stall this process in write while the child stalls
  // on a full output pipe that nobody reads.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  if (opts.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  RunResult r;
  Exchange(pid, in[1], out[0], err[0], opts, r);
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  Decode(wstatus, r);
  return r;
}

RunResult RunQuillgate(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, opts);
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& opts) {
  char tmpl[] = "/tmp/qg-child-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // With the read end closed before the child starts, its writes to standard error fail as on a
  // broken pipe. The err file stays empty, and so does Errors().
  if (opts.stderrReaderGone) {
    int gone[2];
    if (err < 0 || pipe2(gone, O_CLOEXEC)) throw std::runtime_error("child setup failed");
    close(gone[0]);
    close(err);
    err = gone[1];
  }
  int in[2];
  if (out < 0 || err < 0 || pipe2(in, O_CLOEXEC)) throw std::runtime_error("child setup failed");
  pid_ = Spawn(argv, opts, in[0], out, err);
  close(in[0]);
  if (!opts.input.empty()) {
    ssize_t ignored = write(in[1], opts.input.data(), opts.input.size());
    (void)ignored;
  }
  close(in[1]);
  close(out);
  close(err);
}

Child::~Child() {
  // Once Wait has reaped the child, its pid may belong to another process, so it is signalled only
  // while result_ is empty.
  if (!result_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int ws;
    waitpid(pid_, &ws, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Child::Output() const {
  return ReadFile(dir_ + "/out");
}
std::string Child::Errors() const {
  return ReadFile(dir_ + "/err");
}
void Child::Signal(int sig) const {
  if (!result_) kill(pid_, sig);
}

static bool WaitFor(const std::function<std::string()>& read, const std::string& text,
                    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for text that came during the final sleep; a limit of zero still checks once.
  return read().find(text) != std::string::npos;
}

bool Child::WaitForErrors(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitFor([this] { return Errors(); }, text, limit);
}
bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitFor([this] { return Output(); }, text, limit);
}

// A process can be reaped only once, so the result is kept for later calls. On nullopt the child
// runs on, and Wait may be called again.
std::optional<RunResult> Child::Wait(std::chrono::milliseconds limit) {
  if (result_) return result_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int ws = 0;
  while (true) {
    pid_t got = waitpid(pid_, &ws, WNOHANG);
    if (got == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RunResult r;
  Decode(ws, r);
  r.out = Output();
  r.err = Errors();
  result_ = r;
  return r;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qg-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp creates the directory with mode 0700; this lets processes of other users in.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text, int mode) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  {
    // The inner block closes the file, so the text is flushed before the mode changes and the path
    // is returned.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
  }
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p.string();
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
