#include "procattr/proc_attr.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.h"
#include "common/user_ids.h"

extern char** environ;

namespace {

// What the child reports through the pipe when it cannot become the daemon.
struct ChildFailure {
  int step;  // index into kSteps
  int errnum;
};

const char* const kSteps[] = {"setsid", "setgroups",        "setgid",
                              "setuid", "credential check", "exec"};

std::optional<std::vector<gid_t>> UserGroups(uid_t uid, gid_t gid) {
  std::string name;
  if (UserNameById(uid, name)) return std::vector<gid_t>{gid};
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) return std::vector<gid_t>{gid};
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

[[noreturn]] void Fail(int pipeFd, int step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(pipeFd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void BecomeDaemon(const char* path, char* const argv[], const ProcAttr& attr,
                               int pipeFd) {
  // A session of its own has no controlling terminal: the launcher's terminal, often root's,
  // cannot be driven through the daemon (TIOCSTI), while descriptors 0 to 2 stay on it.
  if (::setsid() < 0) Fail(pipeFd, 0);
  if (attr.groups && ::setgroups(attr.groups->size(), attr.groups->data()) != 0) Fail(pipeFd, 1);
  if (::setresgid(attr.gid, attr.gid, attr.gid) != 0) Fail(pipeFd, 2);
  if (::setresuid(attr.uid, attr.uid, attr.uid) != 0) Fail(pipeFd, 3);
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != attr.uid ||
      eu != attr.uid || su != attr.uid || rg != attr.gid || eg != attr.gid || sg != attr.gid) {
    errno = EPERM;
    Fail(pipeFd, 4);
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, environ);
  Fail(pipeFd, 5);
}

// Exit statuses of the child of SearchableBy beside 0 and an errno.
constexpr int kCannotTell = 255;

// The credentials of attr, as the daemon takes them; false when this process may not take them.
bool TakeCredentials(const ProcAttr& attr) {
  if (attr.groups && ::setgroups(attr.groups->size(), attr.groups->data()) != 0) return false;
  return ::setresgid(attr.gid, attr.gid, attr.gid) == 0 &&
         ::setresuid(attr.uid, attr.uid, attr.uid) == 0;
}

}  // namespace

Error SearchableBy(const std::string& dir, const ProcAttr& attr) {
  pid_t pid = ::fork();
  if (pid < 0) return Error();
  if (pid == 0) {
    // The kernel's own check under the daemon's ids: every directory on the way, symbolic
    // links, ACLs and security modules included, as the daemon's open will meet them.
    if (!TakeCredentials(attr)) ::_exit(kCannotTell);
    if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0) ::_exit(0);
    ::_exit(errno > 0 && errno < kCannotTell ? errno : kCannotTell);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error();
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : kCannotTell;
  if (code != EACCES && code != EPERM) return Error();
  return Error::FromErrno(code, "search", dir);
}

ProcAttr makeProcAttr(uid_t uid, gid_t gid) {
  ProcAttr attr;
  attr.uid = uid;
  attr.gid = gid;
  // Root's supplementary groups would give an unprivileged daemon root's group rights.
  if (::geteuid() == 0 && uid != 0) attr.groups = UserGroups(uid, gid);
  return attr;
}

Error StartProcess(const std::string& path, const std::vector<std::string>& argv,
                   const ProcAttr& attr, pid_t& pid) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError(errno, "pipe");
  pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::FromErrno(e, "fork/exec", path);
  }
  if (pid == 0) {
    ::close(fds[0]);
    BecomeDaemon(path.c_str(), cargv.data(), attr, fds[1]);
  }
  ::close(fds[1]);
  // The pipe closes on a successful exec; a report on it means the daemon never started.
  ChildFailure failure{};
  ssize_t n;
  do n = ::read(fds[0], &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n != static_cast<ssize_t>(sizeof failure)) return Error();
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return Error::FromErrno(failure.errnum, kSteps[failure.step], path);
}
