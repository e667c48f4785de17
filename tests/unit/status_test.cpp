#include "common/status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/build.h"
#include "support/process.h"

namespace {

struct LineCase {
  const char* name;
  bool withError;
  bool abort;
  int code;
  bool mono;
  const char* format;
  const char* expected;
};

TEST(StatusLine, ExactBytes) {
  static const LineCase cases[] = {
      {"success plain", false, false, 0, true, "Start %s.", "SUCCESS: Start x.\n"},
      {"success even when aborting", false, true, 0, true, "ok", "SUCCESS: ok\n"},
      {"warning plain", false, false, -1, true, "Tunnel %s port %d %v", "WARNING: Tunnel x port 7 x\n"},
      {"aborted plain", false, true, 2, true, "bad", "ABORTED: bad\n"},
      {"error part plain", true, true, 3, true, "Failed %s", "ABORTED: Failed x\n         Error: a %d 100% b.\n"},
      {"success coloured", false, false, 0, false, "plain",
       "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mplain\033[0m\n"},
      {"warning coloured placeholders", false, false, -1, false, "%s|%d|%v|%+v|%q",
       "\033[38;5;166;1mWARNING: \033[0;38;5;208m\033[38;5;32mx\033[38;5;208m|\033[38;5;36m7\033[38;5;208m|"
       "\033[38;5;2mx\033[38;5;208m|x|\"x\"\033[0m\n"},
      {"error part coloured", true, true, 4, false, "F",
       "\033[38;5;124;1mABORTED: \033[0;38;5;9mF\033[0m\n         \033[38;5;1;1mError: \033[0m"
       "\033[38;5;196ma %d 100% b\033[38;5;196m.\033[0m\n"},
  };
  Error err("a %d 100% b");
  for (const auto& c : cases) {
    std::string fmt = c.format;
    FmtArgs args = {};
    std::string got;
    if (fmt == "Tunnel %s port %d %v") got = StatusLine(c.withError ? &err : nullptr, c.abort, c.code, c.mono, fmt, {"x", 7, "x"});
    else if (fmt == "%s|%d|%v|%+v|%q") got = StatusLine(nullptr, c.abort, c.code, c.mono, fmt, {"x", 7, "x", "x", "x"});
    else if (fmt.find("%s") != std::string::npos) got = StatusLine(c.withError ? &err : nullptr, c.abort, c.code, c.mono, fmt, {"x"});
    else got = StatusLine(c.withError ? &err : nullptr, c.abort, c.code, c.mono, fmt, args);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(StatusLine, PlainOutputHasNoEscape) {
  Error err("e");
  std::string line = StatusLine(&err, true, 2, true, "%s %d %v", {"a", 1, "b"});
  EXPECT_EQ(line.find('\033'), std::string::npos);
}

// Runs fn in a forked child with stdout/stderr captured; returns {status, out, err}.
RunResult InChild(void (*fn)()) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    fn();
    _exit(99);
  }
  close(out[1]);
  close(err[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, n);
  int ws;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

TEST(StatusLine, AbortWritesNewlineAndExits) {
  RunResult r = InChild([] { CheckError(Error("boom"), true, 3, true, "Failed %s", {"it"}); });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "ABORTED: Failed it\n         Error: boom.\n");

  r = InChild([] { OutputError(true, 0, true, "done"); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "SUCCESS: done\n");
}

TEST(StatusLine, WarningAndAbsentErrorReturn) {
  RunResult r = InChild([] {
    OutputError(false, -1, true, "careful");
    bool shown = CheckError(Error(), true, 2, true, "never");
    _exit(shown ? 1 : 0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "WARNING: careful\n");
}

TEST(Build, StampsRaiseBuildNumber) {
  struct {
    const char* stamp;
    int expected;
  } cases[] = {{"no colon", 0}, {"$Rev: x $", 0}, {"$Rev: 12 $", 12}, {"$Rev: 7 $", 12}, {"$Rev:99$", 99}};
  buildNumber = 0;
  for (const auto& c : cases) {
    GetBuild(c.stamp);
    EXPECT_EQ(buildNumber, c.expected) << c.stamp;
  }
  buildNumber = 0;
  RegisterRevisions();
  EXPECT_EQ(buildNumber, 6137);
}

}  // namespace
