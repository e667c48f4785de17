// Finding and reading the configuration file, as the built binary does it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.h"

namespace {

const char kStdout[] = "\nQuillGate (version 1.1, build 6137)\n\n\n";  // version, newline, abort
const char kGood[] =
    "{\n"
    "    # who the background process runs as\n"
    "    \"user\": \"nobody\",\n"
    "    \"tunnels\": []\n"
    "}\n";

// Each run gets its own home, so the machine user's configuration is never read.
class ReadConfigRun : public testing::Test {
 protected:
  RunResult Quillgate(const std::vector<std::string>& args) {
    RunOptions opts;
    opts.env["HOME"] = home.Path();
    opts.cwd = work.Path();
    return RunQuillgate(args, opts);
  }
  TempDir home, work;
};

std::string Aborted(const std::string& message, const std::string& error) {
  return "ABORTED: " + message + "\n         Error: " + error + ".\n";
}

TEST_F(ReadConfigRun, MissingConfigFileAbortsWithoutSearching) {
  home.Write("quillgate.json", kGood);
  RunResult r = Quillgate({"--mono", "--config", "etc/../none.json"});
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

TEST_F(ReadConfigRun, DecodingErrorAborts) {
  std::string path = home.Write("quillgate.json", "{\n  \"user\": 5\n}\n");
  RunResult r = Quillgate({"--mono", "--showcfg"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kStdout);
  EXPECT_EQ(r.err, Aborted("Failed to read configuration file: " + path + ".",
                           "cannot decode number 5 into \"user\": expected a string"));
}

TEST_F(ReadConfigRun, HomeFileIsFoundAndShownByItsFormedPath) {
  home.Write("quillgate.json", kGood);
  RunOptions opts;
  opts.env["HOME"] = home.Path() + "//";
  RunResult r = RunQuillgate({"--mono", "--showcfg"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nConfiguration file: " + home.Path() + "/quillgate.json\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"user\": \"nobody\""), std::string::npos) << r.out;
}

TEST_F(ReadConfigRun, HomeThatIsAFileAbortsInsteadOfSearchingOn) {
  std::string file = work.Write("plain", "x");
  RunOptions opts;
  opts.env["HOME"] = file;
  RunResult r = RunQuillgate({"--mono", "--showcfg"}, opts);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, Aborted("Failed to read configuration file: " + file + "/quillgate.json.",
                           "stat " + file + "/quillgate.json: not a directory"));
}

TEST_F(ReadConfigRun, NoCandidateAtAll) {
  std::string bin = BinaryPath();
  struct stat st;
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
  if (stat("/etc/quillgate/config.json", &st) == 0)
    GTEST_SKIP() << "a configuration file exists on this machine";
  // No HOME, a user database that fails, and a program name that PATH does not know.
  std::string bin = work.Write("bin/getent", "#!/bin/sh\nexit 2\n", 0755);
  RunOptions opts;
  opts.clearEnv = true;
  opts.env["HOME"] = "";
  opts.env["PATH"] = bin.substr(0, bin.rfind('/'));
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

}  // namespace
