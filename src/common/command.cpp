#include "common/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/format.h"
#include "common/paths.h"

extern char** environ;

namespace {

// Why path cannot be executed, or an absent error when it can.
Error CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) return Error("is a directory", EISDIR);
  if ((st.st_mode & 0111) == 0 || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0)
    return Error("permission denied", EACCES);
  return {};
}

Error LookError(const std::string& name, const std::string& cause, int errnum) {
  return Error("exec: " + Quote(name) + ": " + cause, errnum);
}

// Starts path with argv, standard input and standard error on /dev/null and standard output
// into a pipe, whose reading end comes back in outFd.
Error SpawnCollected(const std::string& path, const std::vector<std::string>& argv, pid_t& pid,
                     int& outFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error::FromErrno(rc, "fork/exec", path);
  }
  outFd = fds[0];
  return {};
}

// Everything readable from fd until its end (or an error), then fd closed.
std::string ReadToEnd(int fd) {
  std::string collected;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    collected.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return collected;
}

// Waits for pid; a non-zero exit status or a signal is an error.
Error WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return SysError(errno, "wait");
  if (WIFSIGNALED(status)) return Error("signal: " + std::string(strsignal(WTERMSIG(status))));
  if (WEXITSTATUS(status) != 0) return Error(Format("exit status %d", {WEXITSTATUS(status)}));
  return {};
}

}  // namespace

LookPathResult LookPath(const std::string& name) {
  LookPathResult res;
  if (name.find('/') != std::string::npos) {
    if (Error err = CheckExecutable(name)) {
      res.err = LookError(name, err.Text(), err.Errno());
    } else {
      res.found = name;
    }
    return res;
  }
  const char* pathEnv = std::getenv("PATH");
  std::string list = pathEnv ? pathEnv : "";
  // An unset or empty PATH lists no directory at all; an empty entry inside it is ".".
  for (size_t start = 0; !list.empty() && start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    std::string candidate = JoinPath(dir.empty() ? "." : dir, name);
    if (CheckExecutable(candidate)) continue;
    if (candidate[0] != '/') {
      res.err = LookError(name, "cannot run executable found relative to current directory", 0);
      return res;
    }
    res.found = candidate;
    return res;
  }
  res.err = LookError(name, "executable file not found in $PATH", ENOENT);
  res.notFoundInPath = true;
  return res;
}

Error RunOutput(const std::vector<std::string>& argv, std::string& out, bool* notFound) {
  if (notFound) *notFound = false;
  if (argv.empty()) return Error("exec: no command");
  LookPathResult look = LookPath(argv[0]);
  if (look.err) {
    if (notFound) *notFound = look.notFoundInPath;
    return look.err;
  }
  pid_t pid = -1;
  int outFd = -1;
  if (Error err = SpawnCollected(look.found, argv, pid, outFd)) return err;
  std::string collected = ReadToEnd(outFd);
  if (Error err = WaitForExit(pid)) return err;
  out = std::move(collected);
  return {};
}
