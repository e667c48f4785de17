// Finding and reading the configuration file, as the built binary does it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>

#include "support/process.h"
#include "support/screens.h"

namespace {

// Nothing may follow the notice and the blank line, so comparing stdout with this also proves that
// an aborted run printed no configuration.
const std::string kStdout = ExpectedVersionNotice(true) + "\n\n";  // version, newline, abort
// The comment line makes a successful run prove that comments are stripped before the JSON is
// decoded.
const char kGood[] =
    "{\n"
    "    # who the background process runs as\n"
    "    \"user\": \"nobody\",\n"
    "    \"tunnels\": []\n"
    "}\n";

// Each run gets its own home, so the machine user's configuration is never read.
class ReadConfigRun : public testing::Test {
 protected:
  // Relative paths in args resolve against work, while the search without --config looks in home.
  // Tests that need another HOME call RunQuillgate themselves, because this helper sets it.
  RunResult Quillgate(const std::vector<std::string>& args) {
    RunOptions opts;
    opts.env["HOME"] = home.Path();
    opts.cwd = work.Path();
    return RunQuillgate(args, opts);
  }
  TempDir home, work;
};

// The nine spaces put "Error:" under the first letter after "ABORTED: ". A full stop is added
// after error but not after message, so callers end message with their own and leave it off error.
std::string Aborted(const std::string& message, const std::string& error) {
  return "ABORTED: " + message + "\n         Error: " + error + ".\n";
}

// A good file lies in home, where a search would find it. Status 3 with an error about the named
// path shows that an explicit --config is not replaced by another candidate.
TEST_F(ReadConfigRun, MissingConfigFileAbortsWithoutSearching) {
  home.Write("quillgate.json", kGood);
  RunResult r = Quillgate({"--mono", "--config", "etc/../none.json"});
  // The test creates no etc directory in work, so "etc/.." has to be folded as text:
  // etc/../none.json becomes none.json under the working directory.
  std::string abs = work.Path() + "/none.json";
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kStdout);
  EXPECT_EQ(r.err, Aborted("Failed to read configuration file: " + abs + ".",
                           "stat " + abs + ": no such file or directory"));
}

TEST_F(ReadConfigRun, PreprocessorErrorInIncludedFileNamesItsLine) {
  work.Write("main.json", "{\n    \"user\": \"nobody\",\n%conf.d/tunnels.json\n}\n");
  work.Write("conf.d/tunnels.json", "// tunnels\n    \"tunnels\": [\n    {\n    {\n");
  RunResult r = Quillgate({"--mono", "--config", "main.json"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kStdout);
  EXPECT_EQ(r.err, Aborted("Failed to read configuration file: " + work.Path() + "/main.json.",
                           "Invalid left delimiter ({[) in line 4 of file " + work.Path() +
                               "/conf.d/tunnels.json"));
}

// No --config is given, so the file is reached through HOME. Even with --showcfg, a value of the
// wrong type leaves stdout without a display.
TEST_F(ReadConfigRun, DecodingErrorAborts) {
  std::string path = home.Write("quillgate.json", "{\n  \"user\": 5\n}\n");
  RunResult r = Quillgate({"--mono", "--showcfg"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kStdout);
  EXPECT_EQ(r.err, Aborted("Failed to read configuration file: " + path + ".",
                           "cannot decode number 5 into \"user\": expected a string"));
}

// HOME ends in two extra slashes, and the path shown must have a single one before the file name.
TEST_F(ReadConfigRun, HomeFileIsFoundAndShownByItsFormedPath) {
  home.Write("quillgate.json", kGood);
  RunOptions opts;
  opts.env["HOME"] = home.Path() + "//";
  RunResult r = RunQuillgate({"--mono", "--showcfg"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The newlines on both sides pin the whole line, so a path with something before or after it
  // does not match.
  EXPECT_NE(r.out.find("\nConfiguration file: " + home.Path() + "/quillgate.json\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"user\": \"nobody\""), std::string::npos) << r.out;
}

// A stat below a plain file fails with "not a directory", which is not the same as a missing file:
// the run ends with status 3 instead of trying the next candidate.
TEST_F(ReadConfigRun, HomeThatIsAFileAbortsInsteadOfSearchingOn) {
  std::string file = work.Write("plain", "x");
  RunOptions opts;
  opts.env["HOME"] = file;
  RunResult r = RunQuillgate({"--mono", "--showcfg"}, opts);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, Aborted("Failed to read configuration file: " + file + "/quillgate.json.",
                           "stat " + file + "/quillgate.json: not a directory"));
}

// Finding no file is status 2 without an "Error:" line, unlike status 3 for a file that was found
// or named but could not be used.
TEST_F(ReadConfigRun, NoCandidateAtAll) {
  std::string bin = BinaryPath();
  struct stat st;
  // Two candidates lie outside the temporary directories, in /etc and beside the binary. A file in
  // either would be found and change the result.
  if (stat("/etc/quillgate/config.json", &st) == 0 ||
      stat((bin.substr(0, bin.rfind('/')) + "/quillgate.json").c_str(), &st) == 0)
    GTEST_SKIP() << "a configuration file exists on this machine";
  RunResult r = Quillgate({"--mono", "--showcfg"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kStdout);
  EXPECT_EQ(r.err, "ABORTED: Cannot find configuration file.\n");
}

TEST_F(ReadConfigRun, RelativeConfigWithoutWorkingDirectoryAbortsWithOne) {
  // The working directory is removed before the program starts, so no absolute path exists.
  std::string gone = work.Path() + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  // The shell enters the directory, removes it, then becomes the program by exec, which keeps the
  // deleted working directory. The word "sh" fills $0, so gone is $1 and the binary is $2. The
  // leading :: is needed because a plain Run would find the member of testing::Test.
  RunResult r =
      ::Run({"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --mono --config c.json",
             "sh", gone, BinaryPath()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStdout);
  EXPECT_EQ(r.err, Aborted("Cannot get the absolute path to configuration file: c.json.",
                           "getwd: no such file or directory"));
}

TEST_F(ReadConfigRun, FailedLookupsWarnAndTheSearchGoesOn) {
  struct stat st;
  // Only /etc is checked here: the executable's path cannot be determined in this run, so a file
  // beside the binary is not a candidate.
  if (stat("/etc/quillgate/config.json", &st) == 0)
    GTEST_SKIP() << "a configuration file exists on this machine";
  // No HOME, a user database that fails, and a program name that PATH does not know.
  std::string bin = work.Write("bin/getent", "#!/bin/sh\nexit 2\n", 0755);
  RunOptions opts;
  opts.clearEnv = true;
  opts.env["HOME"] = "";
  // PATH holds the stub's directory alone, so getent is the stub, whose exit code 2 shows up in
  // the warning, and nosuchname cannot be found. The shell below is therefore started by its full
  // path.
  opts.env["PATH"] = bin.substr(0, bin.rfind('/'));
  // exec -a, a bash feature, sets argv[0] to a name without a slash, which sends the program to
  // PATH to find itself.
  RunResult r =
      ::Run({"/bin/bash", "-c", "exec -a nosuchname \"$1\" --mono --showcfg", "bash", BinaryPath()},
            opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kStdout);
  EXPECT_EQ(r.err,
            "WARNING: Failed to fetch home path.\n         Error: exit status 2.\n"
            "WARNING: Failed to fetch executable path.\n"
            "         Error: exec: \"nosuchname\": executable file not found in $PATH.\n"
            "ABORTED: Cannot find configuration file.\n");
}

// Endless files fail as unreadable ones do, with the exit code of their kind, instead of
// growing until the allocator or the kernel ends the process.
TEST_F(ReadConfigRun, EndlessFilesFailAsUnreadableWithinBoundedMemory) {
  // No full stop at the end: Aborted adds it, and the warnings below add their own.
  const std::string tooLarge = "read /dev/zero: file too large (over 16 MiB)";
  std::string include = work.Write("include.json", "{\n%/dev/zero\n}\n");
  std::string files =
      work.Write("files.json", R"({"tunnels": [{"listen": {"port": 1, "ca": ["/dev/zero"],
      "certs": [{"cert": "/dev/zero", "key": "/dev/zero"}]}, "connect": {"port": 1}}]})");
  struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"configuration",
       {"--mono", "--config", "/dev/zero"},
       3,
       Aborted("Failed to read configuration file: /dev/zero.", tooLarge)},
      {"include",
       {"--mono", "--config", include},
       3,
       Aborted("Failed to read configuration file: " + include + ".", tooLarge)},
      {"certificate, key and CA files",
       {"--mono", "--foreground", "--config", files},
       2,
       "WARNING: Failed to read server certificate file: /dev/zero.\n         Error: " + tooLarge +
           ".\nWARNING: Failed to read server private key file: /dev/zero.\n         Error: " +
           tooLarge +
           ".\nWARNING: Failed to load server certificate: /dev/zero.\n"
           "         Error: tls: failed to find any PEM data in certificate input.\n"
           "WARNING: Failed to read CA certificate file: /dev/zero.\n         Error: " +
           tooLarge + ".\nABORTED: Failed read certiticate or private key files.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions opts;
    opts.env["HOME"] = home.Path();
    // A run that read on without end would be stopped here and reported through timedOut instead
    // of hanging the test.
    opts.timeout = std::chrono::seconds(10);
    RunResult r = RunQuillgate(c.args, opts);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // The largest of these runs (in KiB): a few capped reads, far from reading to the end.
  rusage usage{};
  // RUSAGE_CHILDREN gives the peak of the largest child waited for so far, not a sum, and children
  // of earlier tests in the same process count too. The limit is 512 MiB, against a cap of 16 MiB
  // per read.
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 512 * 1024);
}

// Files that each include the next one twice expand to gigabytes from a few kilobytes: the cap
// on the whole expansion ends the run as an unreadable file does, long before that.
TEST_F(ReadConfigRun, IncludeBombIsCappedAsAnUnreadableFile) {
  // File i is expanded 2^i times, so f20 alone comes up 1,048,576 times and the whole makes
  // 2,097,151 copies of about 4 KB, over 8 GB. The 16 MiB cap is reached after roughly 4,200
  // copies.
  const int files = 21;
  const std::string padding(4000, 'x');
  for (int i = 0; i < files; ++i) {
    std::string text = "#" + padding + "\n";
    // The last file includes nothing, so the expansion is finite and no include cycle is involved.
    if (i + 1 < files) {
      std::string next = "%f" + std::to_string(i + 1) + ".json\n";
      text += next + next;
    }
    work.Write("f" + std::to_string(i) + ".json", text);
  }
  const std::string top = work.Path() + "/f0.json";
  for (const char* mode : {"--foreground", "--showcfg"}) {
    SCOPED_TRACE(mode);
    RunOptions opts;
    opts.env["HOME"] = home.Path();
    opts.timeout = std::chrono::seconds(20);
    auto start = std::chrono::steady_clock::now();
    RunResult r = RunQuillgate({"--mono", mode, "--config", top}, opts);
    // This is the real limit on time; the 20 s timeout above only keeps a runaway run from hanging
    // the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, kStdout);
    // Start and end are matched separately, which leaves open the number of the file at which the
    // cap is hit.
    EXPECT_TRUE(r.err.starts_with("ABORTED: Failed to read configuration file: " + top +
                                  ".\n         Error: read " + work.Path() + "/f"))
        << r.err;
    EXPECT_TRUE(
        r.err.ends_with(".json: configuration too large with its includes (over 16 MiB).\n"))
        << r.err;
  }
}

TEST_F(ReadConfigRun, ConfigurationFromAProcessSubstitutionIsRead) {
  RunOptions opts;
  opts.env["HOME"] = home.Path();
  // Bash passes the substitution as a path to a pipe, which has no size to ask for and can be read
  // only once. The exec makes the program take over the shell's process, so the signal below
  // reaches it directly.
  Child run({"/bin/bash", "-c", "exec \"$1\" --mono --foreground --config <(printf '%s' \"$2\")",
             "bash", BinaryPath(), kGood},
            opts);
  // SIGTERM must wait for this message: sent earlier, it could end the shell or a program still
  // starting, and the status would not be 0.
  ASSERT_TRUE(run.WaitForErrors("Start successfully.")) << run.Errors();
  run.Signal(SIGTERM);
  auto r = run.Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->err, "SUCCESS: Start successfully.\n");
}

}  // namespace

namespace {

// A typing mistake in a key is warned about at the start, naming where it stands and what it
// resembles; the run goes on as it would without the key, and the display does not change.
TEST_F(ReadConfigRun, NearMissKeysAreWarnedAboutAtTheStartAndChangeNothing) {
  // An unknown user ends both modes after loading, before anything is served or written.
  auto config = [](const std::string& listenExtra, const std::string& connectExtra) {
    // The extras are spliced in right after the port number, so each must be empty or begin with a
    // comma.
    return "{\n    \"user\": \"quillgate-no-such-user\",\n    \"comment\": \"ours\",\n"
           "    \"tunnels\": [{\"listen\": {\"port\": 1" +
           listenExtra + "},\n        \"connect\": {\"port\": 2" + connectExtra + "}}]\n}\n";
  };
  // "COMMENT" and "description" are unknown keys too, but expect no warning, like "comment" at the
  // top level: only a key close to a known one is reported.
  const std::string typos = config(
      ", \"cert\": [], \"adress\": \"127.0.0.1\", \"client_auth\": \"required\", "
      "\"COMMENT\": 1, \"description\": \"ours\"",
      ", \"prot\": 3");
  const std::string warnings =
      "WARNING: Unknown key \"cert\" at tunnels[0].listen: did you mean \"certs\"?\n"
      "WARNING: Unknown key \"adress\" at tunnels[0].listen: did you mean \"address\"?\n"
      "WARNING: Unknown key \"client_auth\" at tunnels[0].listen: did you mean \"client-auth\"?\n"
      "WARNING: Unknown key \"prot\" at tunnels[0].connect: did you mean \"port\"?\n";
  // The "--mono" round merely repeats a flag already given, so it stands for a start without
  // --foreground.
  for (const char* mode : {"--foreground", "--mono"}) {
    SCOPED_TRACE(mode);
    // The clean runs come first and the same path is then overwritten, so that outputs can be
    // compared whole, with the keys as the only difference.
    std::string path = work.Write("config.json", config("", ""));
    RunResult clean = Quillgate({mode, "--mono", "--config", path});
    RunResult cleanDisplay = Quillgate({"--showcfg", "--mono", "--config", path});
    work.Write("config.json", typos);
    RunResult r = Quillgate({mode, "--mono", "--config", path});
    EXPECT_EQ(clean.status, 4) << clean.err;
    EXPECT_EQ(r.status, clean.status);
    EXPECT_EQ(r.out, clean.out);
    // The warnings come before the error about the user, and that error is unchanged.
    EXPECT_EQ(r.err, warnings + clean.err);
    RunResult display = Quillgate({"--showcfg", "--mono", "--config", path});
    EXPECT_EQ(display.status, 0);
    // --showcfg reports none of the typing mistakes, and it succeeds although the user does not
    // exist.
    EXPECT_EQ(display.err, "");
    EXPECT_EQ(display.out, cleanDisplay.out);
  }
}

}  // namespace
