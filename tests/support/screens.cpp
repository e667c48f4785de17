/*
 * Builds the expected screens by joining fixed literals with the few parts that vary: the version
 * macro, the build number, the executable's directory and the program name. The usage screen is
 * three constant pieces with the block from DefaultFiles set between them, so an edit to that
 * block changes the screen in two places. Colours are written as raw escape sequences inside the
 * literals, which makes every space, newline and reset code part of the comparison.
 */
#include "support/screens.h"

namespace {

const char kVersion[] = QUILLGATE_VERSION;  // the project's, set in the build

// Stops right after the first --config heading, because the description below that heading depends
// on execDir and comes from DefaultFiles.
const char kUsageStart[] =
    "\033[1mUsage:\033[0m\n"
    "\n"
    "\033[1m1. \033[0;34;1mquillgate\033[0m "
    "\033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m> "
    "[\033[31m--mono\033[0m] [\033[31m--foreground\033[0m] [\033[31m--show-pid\033[0m] "
    "[\033[31m--daemon\033[0m]\n"
    "\n"
    "   Run as daemon service.\n"
    "\n"
    "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n";

// Resumes after the first file list and stops at the --config heading of the --showcfg section,
// where the same list goes in again.
const char kUsageMiddle[] =
    "   \033[31m--foreground\033[0m\n"
    "     Running in the foreground, don't create fork process.\n"
    "\n"
    "   \033[31m--show-pid\033[0m\n"
    "     Display process ID.\n"
    "\n"
    "   \033[31m--mono\033[0m\n"
    "     Disable to colorize the output.\n"
    "\n"
    "   \033[31m--daemon\033[0m\n"
    "     Create fork process with configured user and group (internal used).\n"
    "\n"
    "\033[1m2. \033[0;34;1mquillgate\033[0m \033[31m--showcfg\033[0m "
    "[\033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>] "
    "[\033[31m--passphrase\033[0m] [\033[31m--mono\033[0m]\n"
    "\n"
    "   Display current configuration.\n"
    "\n"
    "   \033[31m--showcfg\033[0m\n"
    "     Show current configuration.\n"
    "\n"
    "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n";

const char kUsageEnd[] =
    "   \033[31m--passphrase\033[0m\n"
    "     Whether to display pass phrase when displaying configuration.\n"
    "\n"
    "   \033[31m--mono\033[0m\n"
    "     Disable to colorize the output.\n"
    "\n"
    "\033[1m3. \033[0;34;1mquillgate\033[0m \033[31m--help\033[0m\n"
    "\n"
    "   Display usage.\n"
    "\n"
    "   \033[31m--help\033[0m\n"
    "     Display the usage.\n"
    "\n"
    "\033[1m4. \033[0;34;1mquillgate\033[0m \033[31m--version\033[0m [\033[31m--mono\033[0m]\n"
    "\n"
    "   Display version information.\n"
    "\n"
    "   \033[31m--version\033[0m\n"
    "      Display version information.\n"
    "\n"
    "   \033[31m--mono\033[0m\n"
    "     Disable to colorize the output.\n"
    "\n";

// The list of default files, shown twice on the screen: the executable's directory first, then
// the home directory, then the system file. The search tries the home directory first; the
// screen keeps this order all the same.
std::string DefaultFiles(const std::optional<std::string>& execDir) {
  // With execDir "/opt/q" the entry names /opt/q/quillgate.json and a second line explains the
  // directory; with nullopt it is one line with the bare file name.
  std::string beside =
      execDir ? "      - \033[38;5;27m" + *execDir +
                    "/quillgate.json\033[0m\n        (directory where the command is located)\n"
              : "      - \033[38;5;27mquillgate.json\033[0m in the directory where the command is "
                "located\n";
  // The closing empty line separates this block from the next option, so the pieces that follow
  // start without one.
  return "     Specify a configuration file. By default, it uses the following files in order:\n" +
         beside +
         "      - \033[38;5;27m~/quillgate.json\033[0m\n"
         "      - \033[38;5;27m/etc/quillgate/config.json\033[0m\n"
         "\n";
}

// Laid out like the listing of Go's flag package: sorted by name, "string" after the option that
// takes a value, and a tab before each description. "-show-pid" precedes "-showcfg" because '-'
// sorts before 'c'. The wording is not shared with the usage screen, which says "Display process
// ID." where this says "Show process ID."
const char kListing[] =
    "  -config string\n"
    "    \tSpecify a configuration file.\n"
    "  -daemon\n"
    "    \tCreate fork process with configured user and group (internal used).\n"
    "  -foreground\n"
    "    \tRunning in the foreground, don't create fork process.\n"
    "  -help\n"
    "    \tDisplay the usage.\n"
    "  -mono\n"
    "    \tDisable to colorize the output.\n"
    "  -passphrase\n"
    "    \tWhether to display pass phrase when displaying configuration.\n"
    "  -show-pid\n"
    "    \tShow process ID.\n"
    "  -showcfg\n"
    "    \tShow current configuration.\n"
    "  -version\n"
    "    \tDisplay version information.\n";

}  // namespace

// Both forms carry the same words; only the escape sequences differ. A version of 1.2.3 would give
// "QuillGate (version 1.2.3, build 6137)" between two newlines when mono is set.
std::string ExpectedVersionNotice(bool mono) {
  const std::string build = std::to_string(kBuildNumber);
  if (mono) return "\nQuillGate (version " + std::string(kVersion) + ", build " + build + ")\n";
  return "\n\033[38;5;13;1mQuillGate \033[0m(version \033[38;5;27m" + std::string(kVersion) +
         "\033[0m, build \033[38;5;33m" + build + "\033[0m)\n";
}

std::string ExpectedUsageScreen(const std::optional<std::string>& execDir) {
  const std::string files = DefaultFiles(execDir);
  return kUsageStart + files + kUsageMiddle + files + kUsageEnd;
}

// The name is inserted unchanged, so "./quillgate" gives "Usage of ./quillgate:".
std::string ExpectedOptionListing(const std::string& program) {
  return "Usage of " + program + ":\n" + kListing;
}
