#include "main/handoff.h"

#include <exception>

#include "common/options.h"
#include "common/status.h"
#include "common/user_ids.h"
#include "config/json_codec.h"
#include "config/records.h"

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
  // The daemon reads this text through the preprocessor, which refuses a closing brace right
  // after null: an absent tunnel list goes over as an empty one, which serves the same nothing.
  const Config* handoff = &globalConfig;
  Config withTunnels;
  if (!globalConfig.Tunnels) {
    withTunnels = globalConfig;
    withTunnels.Tunnels.emplace();
    handoff = &withTunnels;
  }
  try {
    text = EncodeConfig(*handoff, " ");
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  CheckError(err, true, 4, options.mono, "Failed to convert configuration.");
  return text;
}
