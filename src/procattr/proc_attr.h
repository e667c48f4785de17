// Process attributes of the background process: its credentials, and the launcher's
// standard descriptors, working directory and environment inherited. It runs in a session of
// its own, without a controlling terminal, still writing to the descriptors it was given.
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
// those credentials, or dir is missing, it is not: the steps that need dir report that.
Error SearchableBy(const std::string& dir, const ProcAttr& attr);

// Starts path with argv under attr, in a session of its own, and does not wait. Descriptors
// 0-2 are inherited, all others closed. Fails when the credentials cannot be taken on or the
// program cannot run.
Error StartProcess(const std::string& path, const std::vector<std::string>& argv,
                   const ProcAttr& attr, pid_t& pid);
