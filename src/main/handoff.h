// The hand-off steps shared by the launcher and the foreground mode: the run-as identity
// resolved to ids, and the whole loaded configuration as the hand-off text.
#pragma once

#include <cstdint>
#include <string>

struct RunAsIds {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Fills globalConfig's user with the current user's name when empty, then resolves user and
// group to ids. Aborts with exit code 4 on failure.
RunAsIds resolveRunAsIdentity();

// globalConfig as JSON, one blank per level. Aborts with exit code 4 on failure.
std::string buildHandoffText();
