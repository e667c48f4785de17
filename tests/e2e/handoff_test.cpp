// The launcher hands the loaded configuration to a background daemon under the run-as user.
// These tests start real daemons as root and read their credentials from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/net.h"
#include "support/process.h"

namespace {

// Sends text through the daemon's listener on 127.0.0.1:port and returns what comes back.
std::string RoundTrip(int port, const std::string& text) {
  // Failures come back as text that differs from what was sent, so the caller's comparison fails
  // and shows the step that went wrong.
  if (!WaitListening(port)) return "<not listening>";
  Socket s = Connect(port);
  if (s.Get() < 0 || !SendAll(s.Get(), text.data(), text.size())) return "<no connection>";
  return Receive(s.Get(), text.size());
}

// Returns the rest of the line after "field:" without its leading blanks, or an empty text when
// the field is missing. Tabs between values and a trailing blank stay, which is why the tests
// compare with "\t" between IDs and a space after the last group.
std::string ProcField(pid_t pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  std::regex re(field + ":\\s*([^\\n]*)");
  return std::regex_search(status, m, re) ? m[1].str() : "";
}

// identity goes into the JSON unchanged, so it must be empty or whole lines that each end in a
// comma and a newline, such as the "user" line of the tests.
std::string TunnelConfig(const std::string& identity, int listenPort, int backendPort) {
  return "{\n" + identity + "    \"tunnels\": [\n        {\n" +
         "            \"listen\": {\"address\": \"127.0.0.1\", \"port\": " +
         std::to_string(listenPort) + "},\n" +
         "            \"connect\": {\"address\": \"127.0.0.1\", \"port\": " +
         std::to_string(backendPort) + "}\n        }\n    ]\n}\n";
}

// A process of another user that, from its start until Stop, tries to open /proc/PID/mem of
// every new process whose command line holds mark, as a process of the daemon's user lying in
// wait would: a descriptor opened in any instant stays valid and reads the pass phrases once
// they are loaded. New processes get the PIDs just above the last one handed out, so it tries
// those in a tight loop rather than list /proc.
class MemoryWatcher {
 public:
  struct Findings {
    int processes = 0;                // processes and threads holding mark that it came upon
    std::vector<std::string> opened;  // "PID: command line" of each whose memory it opened
  };

  MemoryWatcher(uid_t uid, gid_t gid, const std::string& mark) {
    int stop[2], report[2];
    if (pipe2(stop, O_CLOEXEC) != 0) return;
    if (pipe2(report, O_CLOEXEC) != 0) {
      close(stop[0]);
      close(stop[1]);
      return;
    }
    std::vector<unsigned char> checked(1 << 22);  // per possible PID: bit 0 seen, bit 1 opened
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      close(report[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0)
        _exit(2);
      Watch(mark, stop[0], report[1], checked);
    }
    close(stop[0]);
    close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
  }
  ~MemoryWatcher() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stop_ >= 0) close(stop_);
    if (report_ >= 0) close(report_);
  }
  bool Running() const { return pid_ > 0; }

  // Ends the watch and returns what it found; nullopt when the watcher did not answer.
  std::optional<Findings> Stop() {
    close(stop_);
    stop_ = -1;
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{report_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return std::nullopt;
      ssize_t n = read(report_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    Findings found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("seen ")) found.processes = std::stoi(line.substr(5));
      if (line.starts_with("opened ")) found.opened.push_back(line.substr(7));
    }
    return found;
  }

 private:
  // The child's loop. The test process starts no thread before the watcher, so the child may
  // allocate.
  [[noreturn]] static void Watch(const std::string& mark, int stop, int report,
                                 std::vector<unsigned char>& checked) {
    const pid_t self = getpid();
    int lastPid = open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (lastPid < 0) _exit(3);
    std::string out;
    int seen = 0;
    char path[64], cmdline[4096];
    auto holdsMark = [&](long pid, std::string& text) {
      snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      ssize_t n = read(fd, cmdline, sizeof cmdline);
      close(fd);
      if (n <= 0) return false;
      text.assign(cmdline, static_cast<size_t>(n));
      for (char& c : text)
        if (c == '\0') c = ' ';
      return text.find(mark) != std::string::npos;
    };
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned round = 0;; ++round) {
      if ((round & 63) == 0) {
        pollfd p{stop, POLLIN, 0};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (poll(&p, 1, 0) != 0 || now.tv_sec - start.tv_sec > 300) break;
      }
      char num[32];
      ssize_t n = pread(lastPid, num, sizeof num - 1, 0);
      if (n <= 0) continue;
      num[n] = '\0';
      long last = strtol(num, nullptr, 10);
      for (long pid = last - 64; pid <= last + 2; ++pid) {
        if (pid <= 1 || pid == self || pid >= static_cast<long>(checked.size())) continue;
        snprintf(path, sizeof path, "/proc/%ld/mem", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
        std::string text;
        if (fd >= 0) {
          if (!(checked[pid] & 2) && holdsMark(pid, text)) {
            checked[pid] |= 2;
            out += "opened " + std::to_string(pid) + ": " + text + "\n";
          }
          close(fd);
        }
        if (!(checked[pid] & 1)) {
          checked[pid] |= 1;
          if (holdsMark(pid, text)) ++seen;
        }
      }
    }
    out += "seen " + std::to_string(seen) + "\n";
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(report, out.data() + done, out.size() - done);
      if (n <= 0) _exit(4);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int stop_ = -1, report_ = -1;
};

// Runs the launcher with --mono --show-pid; the daemon is reparented to this test process,
// which becomes a subreaper, so that the daemon's exit status can be read.
class HandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs; it finds daemon_ at
    // -1 and does nothing.
    if (geteuid() != 0) GTEST_SKIP() << "starting daemons under other users needs root";
    // This must be set before a launcher exits, because the new parent of its daemon is chosen at
    // that moment.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    tmp_ = dir_.Path() + "/tmp";
    std::filesystem::create_directories(tmp_);
    // The umask may have narrowed the mode at creation, so it is set again. Daemons under other
    // users need to write here, and the sticky bit lets them remove only files they own.
    chmod(tmp_.c_str(), 01777);
  }
  void TearDown() override {
    // Also ends the daemon of a test that failed halfway. The check matters, since kill with -1
    // would signal every process this one may signal.
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
  }

  // Starts the launcher, waits for it and returns the daemon's PID (or -1).
  pid_t Launch(const std::string& config, const std::string& tmpdir, RunResult* launcher = nullptr,
               const std::vector<std::string>& argv0 = {BinaryPath()}, RunOptions opts = {}) {
    std::string path = dir_.Write("config.json", config);
    // Replaces any TMPDIR in opts and keeps its other variables, such as a PATH set by the test.
    opts.env["TMPDIR"] = tmpdir;
    std::vector<std::string> argv = argv0;
    // argv0 may be a whole wrapper command, such as setpriv with its switches and the binary; the
    // launcher's own options follow it.
    argv.insert(argv.end(), {"--mono", "--show-pid", "--config", path});
    child_ = std::make_unique<Child>(argv, opts);
    auto result = child_->Wait(std::chrono::seconds(20));
    if (!result) return -1;
    // Filled in before the status is checked, so a caller can examine a launcher that failed.
    // After a timeout it stays as it was.
    if (launcher) *launcher = *result;
    if (result->status != 0) return -1;
    // The daemon keeps writing to the inherited descriptors after the launcher has gone, so its
    // output is still waited for here.
    if (!child_->WaitForOutput("QuillGate PID: ")) return -1;
    // The PID is returned even when this message does not come in time; the tests' own checks then
    // decide.
    child_->WaitForErrors("Start successfully.");
    std::smatch m;
    std::string out = child_->Output();
    std::regex re("QuillGate PID: (\\d+)");
    if (!std::regex_search(out, m, re)) return -1;
    // Remembered for TearDown, which knows one daemon only: a test that launches several must end
    // each before the next.
    daemon_ = std::stoi(m[1].str());
    return daemon_;
  }

  // Lists the full paths directly under tmp_. An empty list means that no handoff file was left
  // behind.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_)) names.push_back(e.path());
    return names;
  }

  TempDir dir_;
  std::string tmp_;
  std::unique_ptr<Child> child_;
  pid_t daemon_ = -1;
};

TEST_F(HandoffTest, DaemonRunsAsConfiguredUserServesAndRemovesFile) {
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EchoBackend echo;
  int port = FreePort();
  // The trailing slash is deliberate: the command line checked below must still have a single
  // slash before "quillgate-".
  pid_t pid = Launch(TunnelConfig("    \"user\": \"nobody\",\n", port, echo.Port()), tmp_ + "/");
  ASSERT_GT(pid, 0) << child_->Errors();
  std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  // The four values are the real, effective, saved and file system IDs. All must be nobody's, as a
  // saved ID of 0 would let the daemon return to root.
  EXPECT_EQ(ProcField(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(ProcField(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  // Root's supplementary groups must not reach the unprivileged daemon.
  EXPECT_EQ(ProcField(pid, "Groups"), gid + " ");
  EXPECT_EQ(RoundTrip(port, "hello through the daemon"), "hello through the daemon");
  EXPECT_TRUE(TempFiles().empty());

  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // Arguments in cmdline are separated by zero bytes. The explicit length 18 (8 + 1 + 8 + 1) keeps
  // them in the pattern; without it the string would end after "--daemon".
  EXPECT_NE(cmdline.find(std::string("--daemon\0--config\0", 18) + tmp_ + "/quillgate-"),
            std::string::npos);
  EXPECT_NE(cmdline.find(std::string("--mono\0--show-pid\0", 18)), std::string::npos);

  kill(pid, SIGTERM);
  int ws = 0;
  // Works only because the orphaned daemon became a child of this process.
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  // The PID is reaped and may be given to another process, so TearDown must not signal it.
  daemon_ = -1;
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  // Read after the daemon has exited, so these are its last bytes. Launch found the PID line in
  // this output, so it is longer than two bytes and substr cannot throw.
  EXPECT_EQ(child_->Output().substr(child_->Output().size() - 2), "\n\n");
}

// The daemon starts under the launcher's ids and takes on the run-as user's itself: a process
// of that user, waiting from before the launch, never opens the memory of any process of it
// (the launcher, its forks, the daemon), over many launches.
TEST_F(HandoffTest, TheRunAsUserNeverOpensTheMemoryOfTheLaunchsProcesses) {
  passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user named nobody to run as";
  MemoryWatcher watcher(nobody->pw_uid, nobody->pw_gid, dir_.Path());
  ASSERT_TRUE(watcher.Running());
  constexpr int kLaunches = 50;
  for (int i = 0; i < kLaunches; ++i) {
    pid_t pid = Launch(TunnelConfig("    \"user\": \"nobody\",\n", FreePort(), FreePort()), tmp_);
    ASSERT_GT(pid, 0) << child_->Errors();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    daemon_ = -1;
  }
  std::optional<MemoryWatcher::Findings> found = watcher.Stop();
  ASSERT_TRUE(found) << "the watcher did not report";
  // Each launch makes at least the launcher and the daemon; a watcher that saw fewer would
  // prove nothing.
  EXPECT_GE(found->processes, 2 * kLaunches);
  std::string opened;
  for (const auto& o : found->opened) opened += o + "\n";
  EXPECT_TRUE(found->opened.empty())
      << found->opened.size() << " of " << found->processes << " processes opened:\n"
      << opened;
}

// A program file that grants capabilities (setcap), such as CAP_NET_BIND_SERVICE for ports
// below 1024, gives them to the daemon under its user as an exec under that user's ids would:
// taking on the ids after the start does not drop them.
TEST_F(HandoffTest, FileCapabilitiesReachTheDaemonUnderItsUser) {
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  chmod(dir_.Path().c_str(), 0755);
  std::string capable = dir_.Path() + "/quillgate";
  std::filesystem::copy_file(BinaryPath(), capable);
  RunResult set = ::Run({"setcap", "cap_net_bind_service=+ep", capable});
  if (set.status != 0) GTEST_SKIP() << "setcap: " << set.err;
  pid_t pid = Launch(TunnelConfig("    \"user\": \"nobody\",\n", FreePort(), FreePort()), tmp_,
                     nullptr, {capable});
  ASSERT_GT(pid, 0) << child_->Errors();
  std::string uid = std::to_string(nobody->pw_uid);
  EXPECT_EQ(ProcField(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(ProcField(pid, "CapPrm"), "0000000000000400");
  EXPECT_EQ(ProcField(pid, "CapEff"), "0000000000000400");
  EXPECT_EQ(ProcField(pid, "CapAmb"), "0000000000000000");
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/mem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the daemon is dumpable";
}

TEST_F(HandoffTest, NoUserRunsAsRootWithRootsGroup) {
  // Only the credentials are examined and no client connects, so nothing needs to listen on the
  // backend port.
  pid_t pid = Launch(TunnelConfig("", FreePort(), FreePort()), tmp_);
  ASSERT_GT(pid, 0) << child_->Errors();
  EXPECT_EQ(ProcField(pid, "Uid"), "0\t0\t0\t0");
  EXPECT_EQ(ProcField(pid, "Gid"), "0\t0\t0\t0");
}

TEST_F(HandoffTest, GroupOverridesPrimaryGroup) {
  group* daemonGroup = getgrnam("daemon");
  if (!daemonGroup) GTEST_SKIP() << "no group named daemon";
  std::string gid = std::to_string(daemonGroup->gr_gid);
  pid_t pid = Launch(TunnelConfig("    \"user\": \"nobody\",\n    \"group\": \"daemon\",\n",
                                  FreePort(), FreePort()),
                     tmp_);
  ASSERT_GT(pid, 0) << child_->Errors();
  // The configured group replaces nobody's primary group in all four IDs, while the user stays
  // nobody.
  EXPECT_EQ(ProcField(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
}

TEST_F(HandoffTest, BareNameThroughPathStartsDaemonByAbsolutePath) {
  std::string binDir = std::filesystem::path(BinaryPath()).parent_path();
  RunOptions opts;
  // The binary's directory comes first, so the bare name finds this build and not an installed
  // one.
  opts.env["PATH"] = binDir + ":/usr/bin:/bin";
  pid_t pid = Launch(TunnelConfig("", FreePort(), FreePort()), tmp_, nullptr, {"quillgate"}, opts);
  ASSERT_GT(pid, 0) << child_->Errors();
  std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // The text up to the first zero byte is argv[0]. It must be absolute although the launcher was
  // started as plain "quillgate".
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), binDir + "/quillgate");
}

TEST_F(HandoffTest, NonRootLauncherNamingAnotherUserLeavesNoFile) {
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  if (access(BinaryPath().c_str(), X_OK) != 0) GTEST_SKIP() << "binary not reachable";
  // The launcher itself runs as nobody here and has to get through this directory to its
  // configuration.
  chmod(dir_.Path().c_str(), 0755);
  // An unprivileged process may not give a file to root, so the launcher fails at chown, when the
  // temporary file already exists and has to be removed again.
  std::string config = TunnelConfig("    \"user\": \"root\",\n", FreePort(), FreePort());
  std::string path = dir_.Write("config.json", config);
  RunOptions opts;
  opts.env["TMPDIR"] = tmp_;
  // setpriv changes the IDs, drops root's groups and then becomes the launcher, so the status is
  // the launcher's own.
  RunResult r = ::Run({"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                       "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", BinaryPath(),
                       "--mono", "--config", path},
                      opts);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("ABORTED: Failed to create temporary file.\n         Error: chown "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(HandoffTest, NonRootLauncherNamingItselfStartsTheDaemonUnderItsOwnIds) {
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  chmod(dir_.Path().c_str(), 0755);
  std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
  // Unlike a launcher that names root, this one asks only for the IDs it already has, which needs
  // no privilege.
  pid_t pid =
      Launch(TunnelConfig("    \"user\": \"nobody\",\n", FreePort(), FreePort()), tmp_, nullptr,
             {"setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", BinaryPath()});
  ASSERT_GT(pid, 0) << child_->Errors();
  EXPECT_EQ(ProcField(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(ProcField(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_TRUE(TempFiles().empty());
}

// The launch steps after the file exists: each failure aborts with 4 and removes the file.
TEST_F(HandoffTest, FailingLaunchStepsRemoveTheFileBeforeTheAbort) {
  std::string binDir = std::filesystem::path(BinaryPath()).parent_path();
  // A copy of the program that only root may reach: the daemon, as nobody, cannot run it.
  std::string privDir = dir_.Path() + "/private";
  std::filesystem::create_directories(privDir);
  std::filesystem::copy_file(BinaryPath(), privDir + "/quillgate");
  chmod(privDir.c_str(), 0700);
  struct {
    const char* what;
    std::vector<std::string> argv0;
    std::string path, cwd, user, message;
  } cases[] = {
      {"found only through a relative PATH entry",
       {"quillgate"},
       ".",
       binDir,
       "",
       "ABORTED: Failed to fetch quillgate exectable path.\n         Error: exec: \"quillgate\": "
       "cannot run executable found relative to current directory.\n"},
      {"not runnable by the daemon's user",
       {privDir + "/quillgate"},
       "/usr/bin:/bin",
       "",
       "    \"user\": \"nobody\",\n",
       "ABORTED: Failed to start daemon process.\n         Error: exec " + privDir +
           "/quillgate: permission denied.\n"},
      // Without CAP_SETUID and CAP_SETGID root cannot hand the daemon to another user.
      {"the daemon's credentials cannot be taken on",
       {"setpriv", "--bounding-set=-setuid,-setgid", BinaryPath()},
       "/usr/bin:/bin",
       "",
       "    \"user\": \"nobody\",\n",
       "ABORTED: Failed to start daemon process.\n         Error: setgroups " + BinaryPath() +
           ": operation not permitted.\n"},
      // Reading the configuration and writing the file need one descriptor at a time, the
      // start two.
      {"out of descriptors at the start",
       {"prlimit", "--nofile=4:4", BinaryPath()},
       "/usr/bin:/bin",
       "",
       "",
       "ABORTED: Failed to start daemon process.\n         Error: pipe: too many open files.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string config = dir_.Write("config.json", TunnelConfig(c.user, FreePort(), FreePort()));
    RunOptions opts;
    opts.env["TMPDIR"] = tmp_;
    opts.env["PATH"] = c.path;
    opts.cwd = c.cwd;
    std::vector<std::string> argv = c.argv0;
    argv.insert(argv.end(), {"--mono", "--config", config});
    RunResult r = ::Run(argv, opts);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
    EXPECT_EQ(r.err.find("WARNING"), std::string::npos) << r.err;
    EXPECT_TRUE(TempFiles().empty());
  }
}

// The daemon could not open a file in a directory its user cannot search, and the file, keys
// and pass phrases in it, would stay: the launcher refuses before it writes one. The user's
// groups count, as they do for the daemon.
TEST_F(HandoffTest, TemporaryDirectoryTheRunAsUserCannotReachIsRefusedBeforeWriting) {
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::string outer = dir_.Path() + "/outer", inner = outer + "/tmp";
  std::filesystem::create_directories(inner);
  // Searching a directory needs its execute bit. To nobody the first three cases offer only the
  // bits for others, and either outer (0700) or inner (0700, 0666) lacks it there. In the last,
  // 01770 gives others nothing, but nobody's group owns inner and may search it.
  struct {
    const char* what;
    int outerMode, innerMode;
    gid_t innerGroup;
    bool reachable;
  } cases[] = {
      {"a directory above only root may search", 0700, 01777, 0, false},
      {"the directory itself only root may search", 0755, 0700, 0, false},
      {"readable and writable, not searchable", 0755, 0666, 0, false},
      {"searchable through the user's group", 0755, 01770, nobody->pw_gid, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    chmod(outer.c_str(), static_cast<mode_t>(c.outerMode));
    ASSERT_EQ(chown(inner.c_str(), 0, c.innerGroup), 0);
    chmod(inner.c_str(), static_cast<mode_t>(c.innerMode));
    std::string config = TunnelConfig("    \"user\": \"nobody\",\n", FreePort(), FreePort());
    RunResult r;
    // A refused launch returns -1 but still fills r, which the checks below use.
    pid_t pid = Launch(config, inner, &r);
    if (c.reachable) {
      EXPECT_GT(pid, 0) << r.err;
      EXPECT_EQ(child_->Errors().find("WARNING"), std::string::npos) << child_->Errors();
      if (pid > 0) {
        // Ended here because the next Launch would overwrite daemon_, and TearDown would then miss
        // this one.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        daemon_ = -1;
      }
    } else {
      EXPECT_EQ(r.status, 4) << r.err;
      EXPECT_TRUE(r.err.ends_with("ABORTED: The temporary directory " + inner +
                                  " cannot be reached by user nobody.\n         Error: search " +
                                  inner + ": permission denied.\n"))
          << r.err;
    }
    chmod(inner.c_str(), 0700);
    // Holds for both outcomes: a refused launch writes no file, and a started daemon has removed
    // its own.
    EXPECT_TRUE(std::filesystem::is_empty(inner)) << "a file was written";
  }
}

// A TMPDIR that is no directory, or names nothing, is not a reachability question: the file
// cannot be created, and the system says why.
TEST_F(HandoffTest, TemporaryDirectoryThatIsNoDirectoryFailsTheFileCreation) {
  std::string plainFile = dir_.Write("not-a-directory", "x");
  struct {
    const char* what;
    std::string tmpdir, user, cause;
  } cases[] = {
      {"a plain file", plainFile, "", "not a directory"},
      {"a plain file, another user", plainFile, "    \"user\": \"nobody\",\n", "not a directory"},
      {"a missing directory", dir_.Path() + "/missing", "    \"user\": \"nobody\",\n",
       "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r;
    EXPECT_EQ(Launch(TunnelConfig(c.user, FreePort(), FreePort()), c.tmpdir, &r), -1);
    EXPECT_EQ(r.status, 4) << r.err;
    std::regex message("ABORTED: Failed to create temporary file\\.\n         Error: open " +
                       c.tmpdir + "/quillgate-[0-9]+: " + c.cause + "\\.\n$");
    EXPECT_TRUE(std::regex_search(r.err, message)) << r.err;
    EXPECT_EQ(r.err.find("cannot be reached"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFile(plainFile), "x");
}

TEST_F(HandoffTest, HandoffTextTheDaemonCouldNotReadIsRefusedByTheLauncher) {
  // Each CA file is within the reader's 16 MiB, the two together are not.
  std::string ca = ReadFile(std::string(QUILLGATE_FIXTURE_DIR) + "/ca.pem");
  // 9 << 20 is 9 MiB of filler after the real certificate. The file is listed twice below, so its
  // content counts twice: 18 MiB, over the limit of 16.
  dir_.Write("big-ca.pem", ca + std::string(9 << 20, 'x') + "\n");
  std::string config = "{\"tunnels\": [{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " +
                       std::to_string(FreePort()) +
                       ", \"ca\": [\"big-ca.pem\", \"big-ca.pem\"]}, \"connect\": {\"port\": 1}}]}";
  RunOptions opts;
  opts.env["TMPDIR"] = tmp_;
  RunResult r = RunQuillgate({"--mono", "--config", dir_.Write("config.json", config)}, opts);
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(
      r.err.ends_with("ABORTED: Failed to convert configuration.\n         Error: the "
                      "configuration with its loaded files is over 16 MiB.\n"))
      << r.err.substr(0, 500);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(HandoffTest, ConfigurationWithoutTunnelsStillStartsTheDaemon) {
  pid_t pid = Launch("{\n    \"user\": \"nobody\"\n}\n", tmp_);
  ASSERT_GT(pid, 0) << child_->Errors();
  // With no listener to connect to, the error output is what shows that the daemon accepted the
  // configuration.
  EXPECT_EQ(child_->Errors().find("ABORTED"), std::string::npos) << child_->Errors();
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(HandoffTest, DaemonSideRemovesOnlyFilesInTheTemporaryDirectory) {
  std::string config = "{\n    \"tunnels\": []\n}\n";
  struct {
    std::string path;
    bool removed;
  } cases[] = {
      {dir_.Write("outside.json", config), false},
      {dir_.Write("tmpsibling/config.json", config), false},
      {tmp_ + "/../climbs-out.json", false},
      {dir_.Write("tmp/inside.json", config), true},
  };
  // The table names this file only by its climbing path, so it is created here under its direct
  // one.
  dir_.Write("climbs-out.json", config);
  for (const auto& c : cases) {
    RunOptions opts;
    opts.env["TMPDIR"] = tmp_;
    Child daemon({BinaryPath(), "--daemon", "--mono", "--config", c.path}, opts);
    ASSERT_TRUE(daemon.WaitForErrors("Start successfully.")) << c.path << daemon.Errors();
    // The start message has been seen, so the removal is over by now; a failing access means the
    // file is gone.
    EXPECT_EQ(access(c.path.c_str(), F_OK) != 0, c.removed) << c.path;
    daemon.Signal(SIGTERM);
    auto r = daemon.Wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out, "\n\n");
  }
}

TEST_F(HandoffTest, DaemonRemovesHandoffFileAlsoWhenReadingFails) {
  // A number where a user name belongs makes reading fail, although the JSON itself is well
  // formed.
  std::string path = dir_.Write("tmp/quillgate-1", "{\n    \"user\": 5\n}\n");
  RunOptions opts;
  opts.env["TMPDIR"] = tmp_;
  RunResult r = RunQuillgate({"--daemon", "--mono", "--config", path}, opts);
  EXPECT_EQ(r.status, 3) << r.err;
  // The file must go even then, since no later step would remove it.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The home directory holds a valid default configuration, so the refusal shows that daemon mode
// does not fall back to the default files. Status 1 sets it apart from the 3 of a failed read.
TEST_F(HandoffTest, DaemonWithoutConfigIsRefused) {
  RunOptions opts;
  opts.env["HOME"] = dir_.Write("home/quillgate.json", "{\n    \"tunnels\": []\n}\n");
  opts.env["HOME"] = dir_.Path() + "/home";
  RunResult r = RunQuillgate({"--daemon", "--mono"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ABORTED: The --config option is required.\n");
  EXPECT_EQ(r.out, "\n\n");
}

}  // namespace
