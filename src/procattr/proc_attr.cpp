#include "procattr/proc_attr.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>

#include "common/paths.h"
#include "common/user_ids.h"

extern char** environ;

namespace {

// Where the started process finds the hand-over: a socket pair's end, so that the launcher
// hears back on the same descriptor, and packets, so that a record comes whole or not at all.
constexpr int kHandOverFd = 3;

// What the launcher hands over.
struct HandedIds {
  uint32_t magic;
  uint32_t uid;
  uint32_t gid;
};
constexpr uint32_t kHandOverMagic = 0x51474944;

// What the launcher hears back: the step that failed and its errno, or kTookCredentials.
struct StartReport {
  int32_t step;
  int32_t errnum;
};
constexpr int32_t kTookCredentials = -1;

enum Step { kSetsid, kSetgroups, kSetgid, kSetuid, kCredentialCheck, kExec, kHandOver, kCapset };
const char* const kSteps[] = {"setsid",           "setgroups", "setgid",    "setuid",
                              "credential check", "exec",      "hand-over", "capset"};

// How long the launcher waits for the started process to take on its credentials; loading
// the program and the user and group lookups take milliseconds.
constexpr auto kStartLimit = std::chrono::seconds(30);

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

// Capability sets, one bit per capability.
struct CapSets {
  uint64_t permitted = 0, effective = 0, inheritable = 0;
};

bool GetCaps(CapSets& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  caps.permitted = data[0].permitted | uint64_t{data[1].permitted} << 32;
  caps.effective = data[0].effective | uint64_t{data[1].effective} << 32;
  caps.inheritable = data[0].inheritable | uint64_t{data[1].inheritable} << 32;
  return true;
}

bool SetCaps(const CapSets& caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  data[0] = {static_cast<uint32_t>(caps.effective), static_cast<uint32_t>(caps.permitted),
             static_cast<uint32_t>(caps.inheritable)};
  data[1] = {static_cast<uint32_t>(caps.effective >> 32),
             static_cast<uint32_t>(caps.permitted >> 32),
             static_cast<uint32_t>(caps.inheritable >> 32)};
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The capabilities the running program's file grants (setcap), as an exec under a non-root
// user's ids would give them: permitted the file's permitted within the bounding set and the
// file's inheritable within the process's, effective all of them when the file says so.
// nullopt when the file grants none, or no_new_privs would keep them from an exec. refused
// when such an exec would fail, as it does for a file marked effective when the bounding set
// withholds part of what it grants.
std::optional<CapSets> FileCaps(bool& refused) {
  refused = false;
  uint32_t raw[6]{};
  ssize_t n = ::getxattr("/proc/self/exe", "security.capability", raw, sizeof raw);
  if (n < static_cast<ssize_t>(XATTR_CAPS_SZ_2)) return std::nullopt;
  uint32_t revision = raw[0] & VFS_CAP_REVISION_MASK;
  if (revision != VFS_CAP_REVISION_2 && !(revision == VFS_CAP_REVISION_3 && raw[5] == 0))
    return std::nullopt;
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) return std::nullopt;
  uint64_t filePermitted = raw[1] | uint64_t{raw[3]} << 32;
  uint64_t fileInheritable = raw[2] | uint64_t{raw[4]} << 32;
  uint64_t bounding = 0;
  for (int cap = 0; cap < 64; ++cap)
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) bounding |= uint64_t{1} << cap;
  CapSets now;
  if (!GetCaps(now)) return std::nullopt;
  CapSets granted;
  granted.inheritable = now.inheritable;
  granted.permitted = (filePermitted & bounding) | (fileInheritable & now.inheritable);
  granted.effective = raw[0] & VFS_CAP_FLAGS_EFFECTIVE ? granted.permitted : 0;
  refused = granted.effective != 0 && (filePermitted & ~granted.permitted) != 0;
  if (granted.permitted == 0) return std::nullopt;
  return granted;
}

// Takes on attr's credentials, and keeps the capabilities in keep if there are any; the step
// that failed (errno set), or kTookCredentials. The real and effective user go first, the
// saved one after the dumpable flag is cleared: no process of the user may inspect one whose
// saved id is another's, so no instant remains even where fs.suid_dumpable leaves the flag set
// at a change of ids. Async-signal-safe.
int TakeCredentials(const ProcAttr& attr, const std::optional<CapSets>& keep = std::nullopt) {
  if (attr.groups && ::setgroups(attr.groups->size(), attr.groups->data()) != 0) return kSetgroups;
  if (::setresgid(attr.gid, attr.gid, attr.gid) != 0) return kSetgid;
  if (::setresuid(attr.uid, attr.uid, static_cast<uid_t>(-1)) != 0) return kSetuid;
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (keep) ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
  if (::setresuid(attr.uid, attr.uid, attr.uid) != 0) return kSetuid;
  if (keep) {
    ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    if (!SetCaps(*keep)) return kCapset;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != attr.uid ||
      eu != attr.uid || su != attr.uid || rg != attr.gid || eg != attr.gid || sg != attr.gid) {
    errno = EPERM;
    return kCredentialCheck;
  }
  return kTookCredentials;
}

[[noreturn]] void Fail(int handOver, int step) {
  StartReport report{step, errno};
  ssize_t ignored = ::send(handOver, &report, sizeof report, MSG_NOSIGNAL);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on. The credentials are
// left to the program once it runs.
[[noreturn]] void ExecDaemon(const char* path, char* const argv[], int handOver) {
  // A session of its own has no controlling terminal: the launcher's terminal, often root's,
  // cannot be driven through the daemon (TIOCSTI), while descriptors 0 to 2 stay on it.
  if (::setsid() < 0) Fail(handOver, kSetsid);
  if (handOver == kHandOverFd) {
    if (::fcntl(handOver, F_SETFD, 0) != 0) Fail(handOver, kHandOver);
  } else {
    if (::dup2(handOver, kHandOverFd) < 0) Fail(handOver, kHandOver);
    ::close(handOver);
  }
  ::close_range(kHandOverFd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, environ);
  Fail(kHandOverFd, kExec);
}

// Exit statuses of the child of RefusedTo beside 0 and an errno.
constexpr int kCannotTell = 255;

// The errno with which a process under attr's credentials is refused access (X_OK: search or
// execute) to path, checked by the kernel under those ids: every directory on the way,
// symbolic links, ACLs, mount options and security modules included. 0 when it is allowed,
// or when this process cannot take those credentials or cannot tell.
int RefusedTo(const std::string& path, const ProcAttr& attr) {
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    if (TakeCredentials(attr) != kTookCredentials) ::_exit(kCannotTell);
    if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) ::_exit(0);
    ::_exit(errno > 0 && errno < kCannotTell ? errno : kCannotTell);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : kCannotTell;
  return code == EACCES || code == EPERM ? code : 0;
}

// Waits for the report of the process started with handOver's other end, within kStartLimit.
// The error of the wait itself, or none with n the bytes received (0 at the end of the stream).
Error AwaitReport(int handOver, StartReport& report, ssize_t& n) {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("no word from the process", ETIMEDOUT);
    pollfd p{handOver, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SysError(errno, "poll");
    if (ready == 0) continue;
    n = ::recv(handOver, &report, sizeof report, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError(errno, "recv");
    return Error();
  }
}

// The launcher's end of a new hand-over channel, the ids already sent through it, and the
// other end in child, for the process to be started.
Error OpenHandOver(const ProcAttr& attr, int& launcher, int& child) {
  int fds[2];
  // Named "pipe" as ever: the launcher's descriptors run out here as they did for a pipe.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return SysError(errno, "pipe");
  HandedIds ids{kHandOverMagic, attr.uid, attr.gid};
  if (::send(fds[0], &ids, sizeof ids, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ids)) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return SysError(e, "pipe");
  }
  launcher = fds[0];
  child = fds[1];
  return Error();
}

// What became of the started process pid, from its report (n bytes of it) or the failed wait
// for it: none when it took on its user and group. Otherwise it is killed and reaped first,
// and pid set to -1: whatever else came, it may still run under the launcher's ids.
Error JudgeStart(const std::string& path, pid_t& pid, const Error& waitErr,
                 const StartReport& report, ssize_t n) {
  bool whole = n == static_cast<ssize_t>(sizeof report);
  if (!waitErr && whole && report.step == kTookCredentials) return Error();
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  if (waitErr.Errno() == ETIMEDOUT)
    return Error("start " + path + ": the process did not take on its user and group within " +
                     std::to_string(kStartLimit.count()) + " s",
                 ETIMEDOUT);
  if (waitErr) return Error("start " + path + ": " + waitErr.Text(), waitErr.Errno());
  if (whole && report.step >= 0 && report.step < static_cast<int32_t>(std::size(kSteps)))
    return Error::FromErrno(report.errnum, kSteps[report.step], path);
  return Error("start " + path + ": the process ended before it took on its user and group");
}

}  // namespace

Error SearchableBy(const std::string& dir, const ProcAttr& attr) {
  // Only a directory is searched: a path that is none, or names nothing, fails where the file
  // is created, with the system's own error.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error();
  int refused = RefusedTo(dir, attr);
  return refused ? Error::FromErrno(refused, "search", dir) : Error();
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
  pid = -1;
  // The exec runs under the launcher's ids; a program the daemon's user may not run is still
  // refused, as an exec under that user's ids would be.
  if (int refused = RefusedTo(path, attr)) return Error::FromErrno(refused, "exec", path);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int launcher = -1, child = -1;
  if (Error err = OpenHandOver(attr, launcher, child)) return err;
  pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(launcher);
    ::close(child);
    return Error::FromErrno(e, "fork/exec", path);
  }
  if (pid == 0) ExecDaemon(path.c_str(), cargv.data(), child);
  ::close(child);
  StartReport report{};
  ssize_t n = -1;
  Error waitErr = AwaitReport(launcher, report, n);
  ::close(launcher);
  return JudgeStart(path, pid, waitErr, report, n);
}

Error TakeHandedCredentials(const std::string& program) {
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(kHandOverFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
    return Error();
  len = sizeof type;
  if (::getsockopt(kHandOverFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
    return Error();
  // The launcher sent the ids before it started this process: they are here, or never come.
  HandedIds ids{};
  ssize_t n = ::recv(kHandOverFd, &ids, sizeof ids, MSG_DONTWAIT | MSG_TRUNC);
  int step, errnum;
  if (n != static_cast<ssize_t>(sizeof ids) || ids.magic != kHandOverMagic) {
    step = kHandOver;
    errnum = n < 0 ? errno : EPROTO;
  } else {
    // An exec under a non-root user's ids would have given the file's capabilities (such as
    // CAP_NET_BIND_SERVICE for ports below 1024); the change of ids alone would drop them.
    ProcAttr attr = makeProcAttr(ids.uid, ids.gid);
    std::optional<CapSets> keep;
    bool refused = false;
    if (::geteuid() == 0 && ids.uid != 0) keep = FileCaps(refused);
    if (refused) {
      step = kExec;
      errno = EPERM;
    } else {
      step = TakeCredentials(attr, keep);
    }
    errnum = step == kTookCredentials ? 0 : errno;
  }
  StartReport report{step, errnum};
  bool told = ::send(kHandOverFd, &report, sizeof report, MSG_NOSIGNAL) ==
              static_cast<ssize_t>(sizeof report);
  ::close(kHandOverFd);
  if (step == kTookCredentials) return Error();
  if (told) ::_exit(127);
  return Error::FromErrno(errnum, kSteps[step], program);
}
