/*
 * Checks the bytes of status lines, the exit behaviour of the calls that print them, and the build
 * number gathered from revision stamps. Lines are compared directly as strings from StatusLine.
 * Calls that may end the process run in a forked child through InChild, which returns the exit
 * status and both output streams for comparison.
 */
#include "common/status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/build.h"
#include "support/process.h"
#include "support/screens.h"

namespace {

struct LineCase {
  const char* name;
  bool withError;
  bool abort;
  // In the rows 0 gives SUCCESS even with abort set; -1 without abort gives WARNING, and a
  // positive code with abort gives ABORTED.
  int code;
  bool mono;
  const char* format;
  std::vector<FmtArg> args;
  const char* expected;
};

// FmtArgs is an initializer list, so a case's argument vector is spelt out into one here.
std::string LineFor(const LineCase& c, const Error* err) {
  const auto& a = c.args;
  // The braced list at each call lives only until that full expression ends, so the line must be
  // built within the same return statement.
  auto line = [&](FmtArgs args) {
    return StatusLine(err, c.abort, c.code, c.mono, c.format, args);
  };
  switch (a.size()) {
    case 0:
      return line({});
    case 1:
      return line({a[0]});
    case 2:
      return line({a[0], a[1]});
    case 3:
      return line({a[0], a[1], a[2]});
    case 4:
      return line({a[0], a[1], a[2], a[3]});
    case 5:
      return line({a[0], a[1], a[2], a[3], a[4]});
  }
  // Reached when a row has more than five arguments; add a case above before adding such a row.
  ADD_FAILURE() << c.name << ": too many arguments for LineFor";
  return "";
}

TEST(StatusLine, ExactBytes) {
  // One case per row reads better than the formatter's one field per line.
  // clang-format off
  static const LineCase cases[] = {
      {"success plain", false, false, 0, true, "Start %s.", {"x"}, "SUCCESS: Start x.\n"},
      {"success even when aborting", false, true, 0, true, "ok", {}, "SUCCESS: ok\n"},
      {"warning plain", false, false, -1, true, "Tunnel %s port %d %v", {"x", 7, "x"},
       "WARNING: Tunnel x port 7 x\n"},
      {"aborted plain", false, true, 2, true, "bad", {}, "ABORTED: bad\n"},
      {"error part plain", true, true, 3, true, "Failed %s", {"x"},
       "ABORTED: Failed x\n         Error: a %d 100% b.\n"},
      {"success coloured", false, false, 0, false, "plain", {},
       "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mplain\033[0m\n"},
      {"warning coloured placeholders", false, false, -1, false, "%s|%d|%v|%+v|%q",
       {"x", 7, "x", "x", "x"},
       "\033[38;5;166;1mWARNING: \033[0;38;5;208m\033[38;5;32mx\033[38;5;208m|"
       "\033[38;5;36m7\033[38;5;208m|\033[38;5;2mx\033[38;5;208m|x|\"x\"\033[0m\n"},
      {"coloured number through %v", false, true, 2, false, "Tunnel %v", {9},
       "\033[38;5;124;1mABORTED: \033[0;38;5;9mTunnel \033[38;5;2m9\033[38;5;9m\033[0m\n"},
      {"error part coloured", true, true, 4, false, "F", {},
       "\033[38;5;124;1mABORTED: \033[0;38;5;9mF\033[0m\n         \033[38;5;1;1mError: "
       "\033[0m\033[38;5;196ma %d 100% b\033[38;5;196m.\033[0m\n"},
  };
  // clang-format on
  Error err("a %d 100% b");
  // The error text holds "%d" and a bare "%", which must come out literally, as it is not a
  // format. Rows without an error pass nullptr, and the second line disappears.
  for (const auto& c : cases)
    EXPECT_EQ(LineFor(c, c.withError ? &err : nullptr), c.expected) << c.name;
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
    // From here the child's descriptors 1 and 2 feed the pipes, so whatever fn prints reaches the
    // parent.
    dup2(out[1], 1);
    dup2(err[1], 2);
    fn();
    // Reached only if fn returns. _exit skips the stdio buffers and exit handlers copied from the
    // parent, and 99 tells a return from an expected exit.
    _exit(99);
  }
  // While the parent holds a write end, its reads would never see end of file. Stdout is drained
  // before stderr, so fn must keep its stderr output within a pipe's capacity.
  close(out[1]);
  close(err[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, n);
  int ws;
  // Waiting comes after reading, since a child blocked on a full pipe could not exit.
  waitpid(pid, &ws, 0);
  // Death by signal becomes -1, which no exit status can equal.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

TEST(StatusLine, AbortWritesNewlineAndExits) {
  RunResult r = InChild([] { CheckError(Error("boom"), true, 3, true, "Failed %s", {"it"}); });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "ABORTED: Failed it\n         Error: boom.\n");

  // Code 0 with abort still ends the process; a return would show up as 99.
  r = InChild([] { OutputError(true, 0, true, "done"); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.err, "SUCCESS: done\n");

  // Standard output is a pipe here, so stdio holds the screen text until the abort flushes it.
  r = InChild([] {
    std::fputs("screen", stdout);
    OutputError(true, 2, true, "bad");
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "screen\n");
}

TEST(StatusLine, WarningAndAbsentErrorReturn) {
  RunResult r = InChild([] {
    OutputError(false, -1, true, "careful");
    // An empty Error prints nothing and returns false although abort is set, so the child goes on
    // to choose its own status.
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
  } cases[] = {
      {"no colon", 0}, {"$Rev: x $", 0}, {"$Rev: 12 $", 12}, {"$Rev: 7 $", 12}, {"$Rev:99$", 99}};
  // The counter is global and the rows build on each other: stamp 7 after 12 leaves 12, because
  // only a higher number replaces it.
  buildNumber = 0;
  for (const auto& c : cases) {
    GetBuild(c.stamp);
    EXPECT_EQ(buildNumber, c.expected) << c.stamp;
  }
  buildNumber = 0;
  RegisterRevisions();
  EXPECT_EQ(buildNumber, kBuildNumber);
}

}  // namespace
