/*
 * Checks HomeDir, ExecDir and RunOutput against a real file system and real child processes, with
 * small shell scripts in temporary directories taking the place of programs. HOME, PATH, the
 * working directory and descriptors 0 and 2 belong to the whole process, so the tests change them
 * through scope guards or save and restore them by hand. Guards are declared before the call under
 * test and unwind at the end of the table row or test, so no setting leaks into the next one.
 */
#include "common/dirs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "common/command.h"
#include "support/process.h"

namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied at once, because the pointer from getenv may go stale when setenv
  // runs. A value of nullopt removes the variable, which is a different state from setting it to
  // an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  // A failed chdir is recorded without ending the test, since gtest's fatal ASSERT macros cannot
  // be used in constructors or destructors.
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) old_ = buf;
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScopedCwd() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// The interpreter has an absolute path, so a script still starts when PATH holds nothing but the
// directory of fakes.
std::string Script(const std::string& body) {
  return "#!/bin/sh\n" + body + "\n";
}

}  // namespace

TEST(HomeDir, HomeVariableIsReturnedUnchanged) {
  ScopedEnv home("HOME", "/home/u/");
  std::string dir;
  ASSERT_FALSE(HomeDir(dir));
  EXPECT_EQ(dir, "/home/u/");
}

TEST(HomeDir, WithoutHomeTheUserDatabaseIsAsked) {
  ScopedEnv home("HOME", std::nullopt);
  std::string dir;
  Error err = HomeDir(dir);
  ASSERT_FALSE(err) << err.Text();
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(dir, pw->pw_dir);
}

// Fake getent and sh commands on PATH stand in for the user database and the shell.
TEST(HomeDir, FallsBackThroughGetentAndSh) {
  // The home directory is the sixth colon-separated field, so 'u:x:1:1:g:/h6' is just long enough
  // while 'u:x:1' falls through to sh. Rows with "exit 9" would fail if sh were asked needlessly.
  // A missing getent leads on to sh, but one that exits with 2 ends the search with an error.
  struct {
    const char* name;
    std::optional<std::string> getent;  // script body, or no getent on PATH
    std::string sh;
    std::string want;  // the directory, or the error text when wantError
    bool wantError = false;
  } cases[] = {
      {"HomeField", "echo '  u:x:1000:1000:U Ser:/home/fake:/bin/sh  '", "exit 9", "/home/fake"},
      {"EmptyHomeField", "echo 'u:x:1000:1000:::/bin/sh'", "exit 9", ""},
      {"SixFieldsNoShell", "printf 'u:x:1:1:g:/h6'", "exit 9", "/h6"},
      {"TooFewFieldsUsesSh", "echo 'u:x:1'", "echo '  /from/sh  '", "/from/sh"},
      {"BlankGetentUsesSh", "echo ' '", "echo /from/sh", "/from/sh"},
      {"NoGetentUsesSh", std::nullopt, "echo /from/sh", "/from/sh"},
      {"GetentFails", "exit 2", "echo /from/sh", "exit status 2", true},
      {"ShFails", std::nullopt, "exit 3", "exit status 3", true},
      {"ShBlank", std::nullopt, "printf '\\n\\t '", "Blank output when reading home directory.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    if (c.getent) bin.Write("getent", Script(*c.getent), 0755);
    bin.Write("sh", Script(c.sh), 0755);
    // An empty HOME has to count like an unset one, or no row would reach the commands.
    ScopedEnv home("HOME", "");
    ScopedEnv path("PATH", bin.Path());
    // The marker shows that EmptyHomeField really stores an empty result.
    std::string dir = "unchanged";
    Error err = HomeDir(dir);
    if (c.wantError) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(dir, c.want);
    }
  }
}

TEST(HomeDir, CommandsGetNullInputAndErrorStreams) {
  TempDir bin;
  // With an inherited input the script would read "x" and print /read-x; at end of input read
  // fails and it prints /eof.
  bin.Write("getent",
            Script("read line && echo \"u:x:1:1::/read-$line:\" && exit 0\n"
                   "echo oops >&2\necho 'u:x:1:1::/eof:'"),
            0755);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv path("PATH", bin.Path());
  // Give this process an input with a line on it and an error stream we can read.
  std::string errFile = bin.Path() + "/stderr";
  int savedIn = dup(0), savedErr = dup(2);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x\n", 2), 2);
  close(fds[1]);
  dup2(fds[0], 0);
  close(fds[0]);
  int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(errFd, 2);
  close(errFd);
  std::string dir;
  Error err = HomeDir(dir);
  // The streams are put back before the first check, as a failing ASSERT returns from the test at
  // once.
  dup2(savedIn, 0);
  dup2(savedErr, 2);
  close(savedIn);
  close(savedErr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(dir, "/eof");
  EXPECT_EQ(ReadFile(errFile), "");
}

TEST(ExecDir, FindsTheDirectoryOfTheProgramName) {
  TempDir dir;
  dir.Write("bin/prog", Script("exit 0"), 0755);
  dir.Write("bin/plain", "not a program", 0644);
  dir.Write("rel/prog", Script("exit 0"), 0755);
  dir.Write("prog", Script("exit 0"), 0755);
  std::string bin = dir.Path() + "/bin";
  // In BareNameInPath both bin and rel hold prog, and the earlier PATH entry wins. An empty PATH
  // entry stands for the current directory, where a prog exists too, so that row is refused like
  // the relative one.
  struct {
    const char* name;
    std::string program;
    std::string path;
    std::string want;  // the directory, or the start of the error text
    bool wantError = false;
  } cases[] = {
      {"AbsoluteName", bin + "/prog", "/nowhere", bin},
      {"UncleanAbsoluteName", bin + "//../bin/./prog", "/nowhere", bin},
      {"RelativeName", "./bin/prog", "/nowhere", bin},
      {"RelativeNameWithDotDot", "rel/../bin/prog", "/nowhere", bin},
      {"BareNameInPath", "prog", "/nowhere:" + bin + ":" + dir.Path() + "/rel", bin},
      {"BareNameOnlyInRelativeEntry", "prog", "/nowhere:rel",
       "exec: \"prog\": cannot run executable found relative to current directory", true},
      {"BareNameOnlyInEmptyEntry", "prog", "/nowhere::", "exec: \"prog\": cannot run", true},
      {"BareNameNotFound", "prog", "/nowhere", "exec: \"prog\": executable file not found in $PATH",
       true},
      {"NotExecutable", bin + "/plain", "/nowhere",
       "exec: \"" + bin + "/plain\": permission denied", true},
      {"Directory", bin + "/", "/nowhere", "exec: \"" + bin + "/\": is a directory", true},
      {"Missing", "./bin/none", "/nowhere",
       "exec: \"./bin/none\": stat ./bin/none: no such file or directory", true},
      {"NoName", "", bin, "the program was started without a name", true},
  };
  // Declared after dir, so it is destroyed first and the process has left the directory by the
  // time dir goes.
  ScopedCwd cwd(dir.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    std::string found = "unchanged";
    Error err = ExecDir(c.program, found);
    if (c.wantError) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(found, c.want);
    }
  }
}

TEST(RunOutput, CollectsOutputAndReportsExitAndSignal) {
  std::string out;
  ASSERT_FALSE(RunOutput({"printf", "a\\nb"}, out));
  EXPECT_EQ(out, "a\nb");
  // The shell expands $$ to its own process id and so kills itself, which gives an end by signal
  // instead of an exit status.
  Error err = RunOutput({"sh", "-c", "kill -9 $$"}, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().substr(0, 8), "signal: ");
  bool notFound = false;
  EXPECT_TRUE(RunOutput({"no-such-command-here"}, out, &notFound));
  EXPECT_TRUE(notFound);
}
