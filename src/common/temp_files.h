// The hand-off file: created exclusively with mode 0600 from its first moment, under a random
// name in TMPDIR (or /tmp), then handed to the run-as user; removed only inside TMPDIR.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

// Writes data to a new file "<dir>/<prefix><random decimal>", sets mode and owner on the open
// descriptor and returns its path. The path is set whenever the file was created, also when
// a later step fails and an error is returned.
Error CreateTempByData(std::string_view data, mode_t mode, uid_t uid, gid_t gid,
                       std::string_view prefix, std::string& path);

// Removes path when, both cleaned lexically, it lies below TMPDIR (or /tmp) by whole components
// and names a regular file reached without following a symbolic link below TMPDIR; leaves any
// other path alone. A failed removal is returned as "remove <path>: <cause>", with its errno.
Error DeleteTempFiles(const std::string& path);

// TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDirectory();
