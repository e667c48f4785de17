// The command line as users meet it: the built binary, its exact output and exit status.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/screens.h"

namespace {

const std::string kMonoVersion = ExpectedVersionNotice(true);
const std::string kColourVersion = ExpectedVersionNotice(false);
const char kExclusive[] =
    "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.";

// Every run gets an empty home, so no configuration of the machine's user is ever read.
class Cli : public testing::Test {
 protected:
  RunResult Quillgate(const std::vector<std::string>& args) {
    RunOptions opts;
    opts.env["HOME"] = home_.Path();
    return RunQuillgate(args, opts);
  }

  // The usage screen as the binary prints it, naming the binary's directory.
  static std::string Usage() { return ExpectedUsageScreen(BinDir()); }
  static std::string BinDir() { return BinaryPath().substr(0, BinaryPath().rfind('/')); }

  TempDir home_;
};

void ExpectRun(const RunResult& r, int status, const std::string& out, const std::string& err) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

TEST_F(Cli, VersionPlainAndColoured) {
  ExpectRun(Quillgate({"--version", "--mono"}), 0, kMonoVersion + "\n\n", "");
  ExpectRun(Quillgate({"-version"}), 0, kColourVersion + "\n\n", "");
  ExpectRun(Quillgate({"--mono=false", "--version=true", "--show-pid", "--passphrase"}), 0,
            kColourVersion + "\n\n", "");
}

TEST_F(Cli, HelpPrintsUsageScreenColouredEvenWithMono) {
  ExpectRun(Quillgate({"--help"}), 0, kColourVersion + ("\n" + Usage() + "\n"), "");
  ExpectRun(Quillgate({"--mono", "--help"}), 0, kMonoVersion + ("\n" + Usage() + "\n"), "");
}

// Neither screen reads a configuration: a broken one in the home directory changes nothing.
TEST_F(Cli, VersionAndHelpNeverReadTheConfiguration) {
  home_.Write("quillgate.json", "{ broken");
  ExpectRun(Quillgate({"--version", "--mono"}), 0, kMonoVersion + "\n\n", "");
  ExpectRun(Quillgate({"--help", "--mono"}), 0, kMonoVersion + ("\n" + Usage() + "\n"), "");
}

TEST_F(Cli, ParserListingAndErrors) {
  const std::string listing = ExpectedOptionListing(BinaryPath());
  ExpectRun(Quillgate({"-h"}), 0, "", listing);
  ExpectRun(Quillgate({"--h", "--version"}), 0, "", listing);
  ExpectRun(Quillgate({"--hlp"}), 2, "", "flag provided but not defined: -hlp\n" + listing);
  ExpectRun(Quillgate({"--version", "--config"}), 2, "",
            "flag needs an argument: -config\n" + listing);
  ExpectRun(Quillgate({"--mono=yes"}), 2, "",
            "invalid boolean value \"yes\" for -mono: parse error\n" + listing);
}

TEST_F(Cli, ListingNamesProgramAsInvoked) {
  RunOptions opts;
  opts.cwd = BinDir();
  ExpectRun(::Run({"./quillgate", "-h"}, opts), 0, "", ExpectedOptionListing("./quillgate"));
}

TEST_F(Cli, TwoRunModeSwitchesAbortBeforeAnythingElse) {
  const std::vector<std::vector<std::string>> pairs = {{"--version", "--help"},
                                                       {"--foreground", "--daemon"},
                                                       {"--showcfg", "--version"},
                                                       {"--help", "--daemon", "--config", "x"},
                                                       {"--foreground", "--showcfg"}};
  for (const auto& args : pairs) {
    ExpectRun(Quillgate(args), 1, "\n",
              std::string("\033[38;5;124;1mABORTED: \033[0;38;5;9m") + kExclusive + "\033[0m\n");
  }
  std::vector<std::string> mono = {"--mono", "--version", "--help"};
  ExpectRun(Quillgate(mono), 1, "\n", std::string("ABORTED: ") + kExclusive + "\n");
}

// A missing --config file ends every configuration-reading mode with status 3 right after
// reading fails, so the newlines before the abort show which steps ran.
TEST_F(Cli, ParsingStopsAtAPlainWordALoneDashOrDoubleDash) {
  const std::string missing = home_.Path() + "/missing.json";
  for (const char* stop : {"notes.txt", "-", "--", ""}) {
    RunResult r = Quillgate({"--mono", "--config", missing, stop, "--version"});
    // Not a version run: launcher mode reads the configuration and fails there.
    EXPECT_EQ(r.status, 3) << stop;
    EXPECT_EQ(r.out, kMonoVersion + "\n\n") << stop;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "ABORTED: Failed to read configuration file: " + missing + ".")
        << stop;
  }
}

TEST_F(Cli, DaemonPrintsNoVersionNoticeButItsNewline) {
  RunResult r = Quillgate({"--daemon", "--mono", "--config", home_.Path() + "/missing.json"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "\n\n");
}

TEST_F(Cli, UsageScreenShowsAbsoluteDirectoryWhenStartedByRelativePath) {
  RunOptions opts;
  opts.cwd = BinDir();
  RunResult r = ::Run({"./quillgate", "--help", "--mono"}, opts);
  ExpectRun(r, 0, kMonoVersion + ("\n" + Usage() + "\n"), "");
}

}  // namespace
