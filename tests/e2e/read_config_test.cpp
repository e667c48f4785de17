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

}  // namespace
