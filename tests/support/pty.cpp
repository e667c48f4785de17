/*
 * Runs a program on a pseudo-terminal and collects what it shows. The constructor forks and keeps
 * the master side, which ReadSome reads into the transcript that WaitFor searches and Wait
 * returns. Output is taken in only while one of those two runs, so a child that writes a lot
 * stalls in between.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/process.h"

extern char** environ;

PtyChild::PtyChild(const std::vector<std::string>& argv, const RunOptions& opts) {
  std::vector<std::string> env;
  if (!opts.clearEnv)
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : opts.env) {
    // The '=' is part of the match, so an override of HOME removes HOME=/root but leaves
    // HOMEDIR=/x.
    std::erase_if(env, [&k](const std::string& s) { return s.rfind(k + "=", 0) == 0; });
    if (v) env.push_back(k + "=" + *v);
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // A program started later would otherwise inherit the master and keep the terminal alive after
  // the destructor closes it.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyChild::~PtyChild() {
  if (!result_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

int PtyChild::ReadSome(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  int r = poll(&p, 1, timeoutMs);
  if (r <= 0) return r < 0 && errno != EINTR ? -1 : 0;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return 0;
  if (n <= 0) return -1;  // EIO once no process holds the terminal any more
  transcript_.append(buf, static_cast<size_t>(n));
  return 1;
}

bool PtyChild::WaitFor(const std::string& text, int count, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Counts from the start of the transcript, so waiting for a second prompt takes a count of 2,
  // not 1.
  while (Count(transcript_, text) < static_cast<size_t>(count)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ReadSome(static_cast<int>(left.count())) < 0) return false;
  }
  return true;
}

void PtyChild::Type(const std::string& text) const {
  (void)!write(master_, text.data(), text.size());
}

bool PtyChild::EchoOn() const {
  termios t{};
  if (tcgetattr(master_, &t) != 0) return true;
  return (t.c_lflag & ECHO) != 0;
}

std::optional<RunResult> PtyChild::Wait(std::chrono::milliseconds limit) {
  if (result_) return result_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The last output may still be in the terminal after the exit; reading stops at its end or
      // after 50 ms of silence.
      while (ReadSome(50) > 0) {
      }
      RunResult res;
      if (WIFEXITED(status)) res.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
      res.out = transcript_;
      result_ = res;
      return result_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    // Sets the pace of the loop and also makes room for a child blocked on a full terminal, which
    // could not exit otherwise.
    ReadSome(20);
  }
}
