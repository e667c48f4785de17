/*
 * Passes the loaded configuration to a second process through a temporary file created for the
 * run-as ids. launchDaemon runs in the starting process and gives the daemon the file's path as
 * its --config option. In the daemon, guardHandoffFile covers the time while the file is being
 * read, and finishDaemonHandoff ends that cover and deletes the file.
 */
#include "main/launcher.h"

#include <cerrno>
#include <vector>

#include "common/dirs.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/status.h"
#include "common/temp_files.h"
#include "config/records.h"
#include "procattr/proc_attr.h"

namespace {

void RemoveHandoffFile(const std::string& path) {
  CheckError(DeleteTempFiles(path), false, -1, options.mono,
             "Failed to delete temporary configuration file %s.", {path});
}

// Runs as the abort hook, so it takes the path from the options. A file that is already gone
// (ENOENT) is not worth a message on top of the abort's own.
void RemoveGuardedFile() {
  if (options.config.empty()) return;
  Error err = DeleteTempFiles(options.config);
  if (err.Errno() != ENOENT)
    CheckError(err, false, -1, options.mono, "Failed to delete temporary configuration file %s.",
               {options.config});
}
}  // namespace

void launchDaemon(const std::string& program, const std::string& handoffText, uid_t uid,
                  gid_t gid) {
  // The daemon reads the hand-off through the capped reader of every configuration file: a
  // text it would refuse fails here, on the launcher's terminal and with its exit code.
  if (handoffText.size() > kMaxFileSize)
    CheckError(Error("the configuration with its loaded files is over 16 MiB", EFBIG), true, 4,
               options.mono, "Failed to convert configuration.");
  // A file the daemon cannot reach would stay behind, keys and pass phrases in it.
  ProcAttr attr = makeProcAttr(uid, gid);
  std::string tmpDir = TempDirectory();
  CheckError(SearchableBy(tmpDir, attr), true, 4, options.mono,
             "The temporary directory %s cannot be reached by user %s.",
             {tmpDir, globalConfig.User});
  std::string path;
  Error err = CreateTempByData(handoffText, 0600, uid, gid, "quillgate-", path);
  if (err) {
    // A path set despite the error means a file may have been left behind; it has to go before
    // CheckError ends the process.
    if (!path.empty()) RemoveHandoffFile(path);
    CheckError(err, true, 4, options.mono, "Failed to create temporary file.");
  }
  std::string exe;
  err = ExecPath(program, exe);
  if (err) {
    RemoveHandoffFile(path);
    CheckError(err, true, 4, options.mono, "Failed to fetch quillgate exectable path.");
  }
  // The new process parses its own command line, so the display options in force here must be
  // handed on explicitly.
  std::vector<std::string> argv{exe, "--daemon", "--config", path};
  if (options.mono) argv.push_back("--mono");
  if (options.showPid) argv.push_back("--show-pid");
  pid_t pid = -1;
  err = StartProcess(exe, argv, attr, pid);
  if (err) {
    RemoveHandoffFile(path);
    CheckError(err, true, 4, options.mono, "Failed to start daemon process.");
  }
}

void guardHandoffFile() {
  SetAbortHook(RemoveGuardedFile);
}

void finishDaemonHandoff() {
  // The hook is dropped first because the file is deleted directly below; a later abort must not
  // try to delete it again.
  SetAbortHook(nullptr);
  if (options.config.empty())
    OutputError(true, 1, options.mono, "The %s option is required.", {"--config"});
  RemoveHandoffFile(options.config);
}
