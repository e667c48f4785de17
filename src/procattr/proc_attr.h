// Process attributes of the background process: its credentials, and the launcher's
// standard descriptors, working directory and environment inherited. It runs in a session of
// its own, without a controlling terminal, still writing to the descriptors it was given.
//
// The process is started under the launcher's own ids and takes on its credentials itself,
// before it reads anything: a process started under the run-as user's ids would be dumpable
// from its exec until it cleared the flag, and a process of that user could open its memory
// in that instant and keep the descriptor. A change of ids clears the flag in the kernel. The
// ids go over a socket at descriptor 3, which the process closes once it has taken them on.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

struct ProcAttr {
  uid_t uid = 0;
  gid_t gid = 0;
  // The supplementary groups to set; nullopt keeps the launcher's own.
  std::optional<std::vector<gid_t>> groups;
};

// Credentials for uid/gid. A root launcher starting a non-root daemon gives it the user's own
// supplementary groups instead of root's; any other launcher keeps its groups.
ProcAttr makeProcAttr(uid_t uid, gid_t gid);

// Whether a process under attr's credentials may search dir and every directory above it.
// Only a refusal is an error ("search <dir>: permission denied"); when this process cannot take
// those credentials, or dir is missing or no directory, it is not: the steps that need dir
// report that, with the system's own error.
Error SearchableBy(const std::string& dir, const ProcAttr& attr);

// Starts path with argv, in a session of its own, and does not wait for it to end; it waits
// until the process has taken on attr's credentials (TakeHandedCredentials). Descriptors 0-2
// are inherited, all others closed. Fails, with the process gone, when attr's ids may not
// execute path, the program cannot run, or it cannot take on the credentials or does not say
// that it did within 30 s.
Error StartProcess(const std::string& path, const std::vector<std::string>& argv,
                   const ProcAttr& attr, pid_t& pid);

// In the started process, before it reads anything: takes on the credentials that
// StartProcess handed over (supplementary groups, group, user, and the capabilities the
// program's file grants, as an exec under those ids would), leaves the process not dumpable
// and tells the launcher. Without a hand-over (a process started otherwise) it
// changes nothing. When a step fails the launcher is told and the process ends at once with
// status 127, as a start that fails before the exec; only when the launcher can no longer be
// told is the error returned. program names the executable in that error.
Error TakeHandedCredentials(const std::string& program);
