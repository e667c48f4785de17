#include "main/run_modes.h"

#include <signal.h>

#include "common/status.h"
#include "config/load_files.h"
#include "config/read_config.h"
#include "config/show_config.h"
#include "main/handoff.h"
#include "main/launcher.h"
#include "main/tunnel_service.h"
#include "usage/usage.h"

namespace {

// Every mode that finishes ends the same way: one more newline on standard output, status 0.
[[noreturn]] void finishRun() {
  AbortProcess(0);
}

// The daemon half of the hand-off: --config required, the hand-off file removed.
void finishDaemonSide() {
  finishDaemonHandoff();
}

// The tunnel service, serving until a signal.
void runTunnelService() {
  runDaemon();
}

// Certificate and key loading, asking for pass phrases on the terminal.
void loadCertificates() {
  loadFiles();
}

// A serving process must outlive a closed standard error (a restarted log collector) and peers
// that reset: writes there then fail with EPIPE, which every caller already handles, instead
// of raising SIGPIPE. OpenSSL writes to sockets with write(2), which has no MSG_NOSIGNAL.
// Set before anything is written or any thread starts.
void ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// The run-as ids and the hand-off text, kept for the launch; foreground mode uses neither.
RunAsIds runAsIds;
std::string handoffText;

// The run-as user and group resolved to ids (exit 4 on failure, also in foreground).
void resolveRunAsIds() {
  runAsIds = resolveRunAsIdentity();
}

// The whole configuration serialised as the hand-off text (exit 4 on failure).
void serialiseConfig() {
  handoffText = buildHandoffText();
}

// The hand-off file written and the program started again with --daemon, not waited for.
void launchBackground() {
  launchDaemon(handoffText, runAsIds.uid, runAsIds.gid);
}

}  // namespace

bool RunModesConflict(const Options& opts) {
  int set = opts.foreground + opts.daemon + opts.showcfg + opts.help + opts.version;
  return set > 1;
}

void checkRunModes() {
  if (RunModesConflict(options))
    OutputError(true, 1, options.mono,
                "Option --foreground, --daemon, --showcfg, --help, and --version are mutually "
                "exclusive.");
}

void runDaemonMode() {
  finishDaemonSide();
  runTunnelService();
}

void runLauncherOrForeground() {
  loadCertificates();
  resolveRunAsIds();
  serialiseConfig();
  if (options.foreground)
    runTunnelService();
  else
    launchBackground();
}

void runModes() {
  if (options.daemon || options.foreground) ignoreBrokenPipes();
  if (!options.daemon) showVersion();
  PrintOut("\n");
  if (options.version) finishRun();
  if (options.help) {
    showUsage();
    finishRun();
  }
  if (options.daemon) guardHandoffFile();
  readConfig();
  if (options.showcfg) {
    showConfig();
    finishRun();
  }
  if (options.daemon)
    runDaemonMode();
  else
    runLauncherOrForeground();
  finishRun();
}
