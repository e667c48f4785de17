// Run-as identity lookups in the system's user and group databases, by name.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

// The user's id and, when group is empty, the user's primary group id; otherwise the named
// group's id. On failure: both 0 when the user is the problem, the user id and 0 when the group is.
Error GetUserIds(const std::string& user, const std::string& group, uint32_t& uid, uint32_t& gid);

// The login name of the user with the id; fails with "user: unknown userid <id>" when there is
// none, or with the lookup's error.
Error UserNameById(uint32_t id, std::string& name);

// The login name of the user that runs the program (its real user id).
Error CurrentUserName(std::string& name);
