/*
 * Builds the version notice and the help screen as complete strings, then prints each with one
 * PrintOut call. VersionNotice and UsageScreen only return text, so their bytes can be checked
 * without capturing output; showVersion and showUsage supply the run's state. Small helpers colour
 * the option names once, and UsageScreen reuses those pieces in its synopsis lines and
 * descriptions.
 */
#include "usage/usage.h"

#include "common/build.h"
#include "common/dirs.h"
#include "common/format.h"
#include "common/options.h"
#include "common/status.h"

namespace {

const char kVersion[] = QUILLGATE_VERSION;  // from the build, where the version is set
const char kBanner[] = "\033[0;34;1mquillgate\033[0m";

std::string Opt(std::string_view name) {
  // The closing reset drops every attribute, not just the red, so text after an option name starts
  // plain and must set its own colour again.
  return "\033[31m" + std::string(name) + "\033[0m";
}

std::string FileArg() {
  return Opt("--config") + "\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>";
}

std::string Item(const std::string& piece) {
  return "   " + piece + "\n";
}

// Built by concatenation, not formatting: a percent sign in the directory stays as it is.
std::string DefaultFiles(const std::optional<std::string>& execDir) {
  // The screen names the executable's directory first, though the search tries the home
  // directory first: the screen's bytes are fixed as they are.
  std::string out =
      "     Specify a configuration file. By default, it uses the following files in order:\n";
  // With execDir "/opt/q" the entry reads /opt/q/quillgate.json; without it, the bare file name is
  // shown and the place is described in words.
  if (execDir)
    out += "      - \033[38;5;27m" + *execDir +
           "/quillgate.json\033[0m\n        (directory where the command is located)\n";
  else
    out +=
        "      - \033[38;5;27mquillgate.json\033[0m in the directory where the command is "
        "located\n";
  out += "      - \033[38;5;27m~/quillgate.json\033[0m\n";
  out += "      - \033[38;5;27m/etc/quillgate/config.json\033[0m\n\n";
  return out;
}

}  // namespace

std::string VersionNotice(bool mono) {
  if (mono) return Format("\nQuillGate (version %s, build %d)\n", {kVersion, buildNumber});
  return Format(
      "\n\033[38;5;13;1mQuillGate \033[0m(version \033[38;5;27m%s\033[0m, build "
      "\033[38;5;33m%d\033[0m)\n",
      {kVersion, buildNumber});
}

std::string UsageScreen(const std::optional<std::string>& execDir) {
  const std::string file = FileArg(), mono = Opt("--mono"), fg = Opt("--foreground"),
                    pid = Opt("--show-pid"), daemon = Opt("--daemon"), cfg = Opt("--showcfg"),
                    pass = Opt("--passphrase"), help = Opt("--help"), version = Opt("--version");
  // Sections 1 and 2 both describe the configuration option, so the list is built once. It is
  // appended with +=, never passed through Format, which keeps a percent sign in the directory
  // intact.
  const std::string files = DefaultFiles(execDir);
  std::string out = "\033[1mUsage:\033[0m\n\n";
  // The bold covers just the section number, because kBanner opens with a reset before setting its
  // own colour. The number of %s marks must match the argument list: six here, the banner, the
  // file option and four optional switches.
  out += Format("\033[1m1. %s %s [%s] [%s] [%s] [%s]\n\n", {kBanner, file, mono, fg, pid, daemon});
  out += "   Run as daemon service.\n\n";
  out += Item(file) + files;
  out += Item(fg) + "     Running in the foreground, don't create fork process.\n\n";
  out += Item(pid) + "     Display process ID.\n\n";
  out += Item(mono) + "     Disable to colorize the output.\n\n";
  out +=
      Item(daemon) + "     Create fork process with configured user and group (internal used).\n\n";
  out += Format("\033[1m2. %s %s [%s] [%s] [%s]\n\n", {kBanner, cfg, file, pass, mono});
  out += "   Display current configuration.\n\n";
  out += Item(cfg) + "     Show current configuration.\n\n";
  out += Item(file) + files;
  out += Item(pass) + "     Whether to display pass phrase when displaying configuration.\n\n";
  out += Item(mono) + "     Disable to colorize the output.\n\n";
  out += Format("\033[1m3. %s %s\n\n", {kBanner, help});
  out += "   Display usage.\n\n";
  out += Item(help) + "     Display the usage.\n\n";
  out += Format("\033[1m4. %s %s [%s]\n\n", {kBanner, version, mono});
  out += "   Display version information.\n\n";
  out += Item(version) + "      Display version information.\n\n";
  out += Item(mono) + "     Disable to colorize the output.\n\n";
  return out;
}

void showVersion() {
  // Reads the global options, so the command line has to be parsed before this call for --mono to
  // take effect.
  PrintOut(VersionNotice(options.mono));
}

void showUsage(const std::string& program) {
  std::string dir;
  std::optional<std::string> execDir;
  // ExecDir yields an error that tests true on failure, so execDir is set only on success;
  // otherwise it stays absent and the screen falls back to the wording without a directory.
  if (!ExecDir(program, dir)) execDir = dir;
  PrintOut(UsageScreen(execDir));
}
