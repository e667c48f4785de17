#include "usage/usage.h"

#include <gtest/gtest.h>

#include "common/build.h"

namespace {

// The expected screen, written out from its pieces independently of the implementation.
std::string ExpectedUsage(const std::string& dirLine) {
  const std::string opt = "\033[31m", end = "\033[0m";
  auto o = [&](const std::string& name) { return opt + name + end; };
  const std::string file =
      o("--config") + "\033[38;5;28m=\033[0m" + "<\033[35m" + "CONFIG_FILE" + "\033[0m>";
  const std::string banner = "\033[0;34;1mquillgate\033[0m";
  const std::string files =
      "     Specify a configuration file. By default, it uses the following files in order:\n" +
      dirLine + "      - \033[38;5;27m~/quillgate.json\033[0m\n" +
      "      - \033[38;5;27m/etc/quillgate/config.json\033[0m\n\n";
  auto line = [](const std::string& piece) { return "   " + piece + "\n"; };
  return "\033[1mUsage:\033[0m\n\n"
         "\033[1m1. " +
         banner + " " + file + " [" + o("--mono") + "] [" + o("--foreground") + "] [" +
         o("--show-pid") + "] [" + o("--daemon") + "]\n\n" + "   Run as daemon service.\n\n" +
         line(file) + files + line(o("--foreground")) +
         "     Running in the foreground, don't create fork process.\n\n" + line(o("--show-pid")) +
         "     Display process ID.\n\n" + line(o("--mono")) +
         "     Disable to colorize the output.\n\n" + line(o("--daemon")) +
         "     Create fork process with configured user and group (internal used).\n\n" +
         "\033[1m2. " + banner + " " + o("--showcfg") + " [" + file + "] [" + o("--passphrase") +
         "] [" + o("--mono") + "]\n\n" + "   Display current configuration.\n\n" +
         line(o("--showcfg")) + "     Show current configuration.\n\n" + line(file) + files +
         line(o("--passphrase")) +
         "     Whether to display pass phrase when displaying configuration.\n\n" +
         line(o("--mono")) + "     Disable to colorize the output.\n\n" + "\033[1m3. " + banner +
         " " + o("--help") + "\n\n" + "   Display usage.\n\n" + line(o("--help")) +
         "     Display the usage.\n\n" + "\033[1m4. " + banner + " " + o("--version") + " [" +
         o("--mono") + "]\n\n" + "   Display version information.\n\n" + line(o("--version")) +
         "      Display version information.\n\n" + line(o("--mono")) +
         "     Disable to colorize the output.\n\n";
}

TEST(UsageScreen, WithoutKnownDirectory) {
  EXPECT_EQ(UsageScreen(std::nullopt),
            ExpectedUsage("      - \033[38;5;27mquillgate.json\033[0m in the directory where the "
                          "command is located\n"));
}

TEST(UsageScreen, DirectoryPrintedLiterally) {
  const std::string dir = "/opt/q%s%d 100%";
  EXPECT_EQ(UsageScreen(dir), ExpectedUsage("      - \033[38;5;27m/opt/q%s%d 100%/quillgate.json"
                                            "\033[0m\n        (directory where the command is "
                                            "located)\n"));
}

TEST(VersionNotice, PlainAndColoured) {
  int saved = buildNumber;
  buildNumber = 6137;
  EXPECT_EQ(VersionNotice(true), "\nQuillGate (version 1.1, build 6137)\n");
  EXPECT_EQ(VersionNotice(false),
            "\n\033[38;5;13;1mQuillGate \033[0m(version \033[38;5;27m1.1\033[0m, build "
            "\033[38;5;33m6137\033[0m)\n");
  buildNumber = saved;
}

}  // namespace
