#include "main/handoff.h"

#include <exception>

#include "common/status.h"
#include "common/user_ids.h"
#include "config/json_codec.h"
#include "config/records.h"
#include "main/options.h"

RunAsIds resolveRunAsIdentity() {
  if (globalConfig.User.empty()) {
    std::string name;
    CheckError(CurrentUserName(name), true, 4, options.mono, "Failed to get current user.");
    globalConfig.User = name;
  }
  RunAsIds ids;
  CheckError(GetUserIds(globalConfig.User, globalConfig.Group, ids.uid, ids.gid), true, 4,
             options.mono, "Failed to get user %s information.", {globalConfig.User});
  return ids;
}

std::string buildHandoffText() {
  Error err;
  std::string text;
  try {
    text = EncodeConfig(globalConfig, " ");
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  CheckError(err, true, 4, options.mono, "Failed to convert configuration.");
  return text;
}
