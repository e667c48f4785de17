#include "main/run_modes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "common/status.h"
#include "config/load_files.h"
#include "config/read_config.h"
#include "config/show_config.h"
#include "main/handoff.h"
#include "main/launcher.h"
#include "procattr/proc_attr.h"
#include "service/tunnel_service.h"
#include "usage/usage.h"

namespace {

// A serving process must outlive a closed standard error (a restarted log collector) and peers
// that reset: writes there then fail with EPIPE, which every caller already handles, instead
// of raising SIGPIPE. OpenSSL writes to sockets with write(2), which has no MSG_NOSIGNAL.
// Set before anything is written or any thread starts.
void IgnoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// From here on the process holds pass phrases and keys. No core dump may carry them (Ctrl-\ at
// a prompt dumps core), and the background process, which runs as a user who owns other
// processes, must not be inspected by them (ptrace, /proc/PID/mem): its /proc entries then
// belong to root. The flag is cleared before the hand-off file is read. Lowering a limit and
// clearing the flag cannot fail.
void KeepSecretsFromDumps() {
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  if (options.daemon) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The background process starts under the launcher's ids and takes on the run-as user's
// itself, before it writes or reads anything: a start that fails here shows only the
// launcher's message, as a failed exec does. Should the launcher be gone, this process
// reports, and the hand-off file it will not read is removed.
void BecomeRunAsUser(const std::string& program) {
  KeepSecretsFromDumps();
  guardHandoffFile();
  CheckError(TakeHandedCredentials(program), true, 4, options.mono,
             "Failed to start daemon process.");
}

// The run-as ids and the hand-off text are resolved in foreground mode too (a failure there
// aborts alike), though only the launch uses them.
void RunLauncherOrForeground(const std::string& program) {
  warnNearMissKeys();
  loadFiles();
  RunAsIds ids = resolveRunAsIdentity();
  std::string handoffText = buildHandoffText();
  if (options.foreground) runDaemon();
  launchDaemon(program, handoffText, ids.uid, ids.gid);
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

// Every mode that finishes ends the same way: one more newline on standard output, status 0.
void runModes(const std::string& program) {
  if (options.daemon || options.foreground) IgnoreBrokenPipes();
  if (options.daemon) BecomeRunAsUser(program);
  if (!options.daemon) showVersion();
  PrintOut("\n");
  if (options.version) AbortProcess(0);
  if (options.help) {
    showUsage(program);
    AbortProcess(0);
  }
  KeepSecretsFromDumps();
  if (options.daemon) guardHandoffFile();
  readConfig(program);
  if (options.showcfg) {
    showConfig();
    AbortProcess(0);
  }
  if (options.daemon) {
    finishDaemonHandoff();
    runDaemon();
  }
  RunLauncherOrForeground(program);
  AbortProcess(0);
}
