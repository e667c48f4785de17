/*
 * Resolves user and group names to ids, and user ids to names, through the reentrant getpw and
 * getgr functions. LookupEntry runs each query with a growing buffer, and LookupFailure turns a
 * failed or empty result into an error. The buffer belongs to the calling function because the
 * entry's strings point into it.
 */
#include "common/user_ids.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Entries of the databases can be long (a group with many members): grow the buffer on ERANGE.
template <typename Entry, typename Lookup>
int LookupEntry(Lookup lookup, Entry& entry, Entry*& found, std::vector<char>& buffer) {
  buffer.resize(1024);
  for (;;) {
    int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    // Sizes double from 1024 bytes up to 16 MiB (1 << 24), which is still tried once; if that is
    // too small as well, ERANGE goes back to the caller.
    if (rc != ERANGE || buffer.size() >= (1u << 24)) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

// kind names the key looked up ("user", "group", "userid"); the prefix is the database's.
Error LookupFailure(const char* database, const char* kind, const std::string& what, int rc) {
  // An rc of 0 arrives here when the lookup worked but found no entry. The listed error numbers
  // are treated as "not found" too, and this error carries no errno, unlike the one below.
  if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
    return Error(std::string(database) + ": unknown " + kind + " " + what);
  return Error(std::string("lookup ") + kind + " " + what + ": " + std::strerror(rc), rc);
}

}  // namespace

Error GetUserIds(const std::string& user, const std::string& group, uint32_t& uid, uint32_t& gid) {
  uid = 0;
  gid = 0;
  struct passwd pw;
  struct passwd* pwFound = nullptr;
  std::vector<char> buffer;
  int rc = LookupEntry([&](struct passwd* e, char* b, size_t n,
                           struct passwd** r) { return getpwnam_r(user.c_str(), e, b, n, r); },
                       pw, pwFound, buffer);
  if (rc != 0 || !pwFound) return LookupFailure("user", "user", user, rc);
  // Only the numbers are kept from pw: its string fields point into buffer, which the group lookup
  // below reuses.
  uint32_t userId = pw.pw_uid;
  uint32_t primaryGroup = pw.pw_gid;
  if (group.empty()) {
    uid = userId;
    gid = primaryGroup;
    return Error();
  }
  // Stored before the group lookup, so a group failure leaves the user id set and gid at 0.
  uid = userId;
  struct group gr;
  struct group* grFound = nullptr;
  rc = LookupEntry([&](struct group* e, char* b, size_t n,
                       struct group** r) { return getgrnam_r(group.c_str(), e, b, n, r); },
                   gr, grFound, buffer);
  if (rc != 0 || !grFound) return LookupFailure("group", "group", group, rc);
  gid = gr.gr_gid;
  return Error();
}

Error UserNameById(uint32_t id, std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer;
  int rc = LookupEntry([&](struct passwd* e, char* b, size_t n,
                           struct passwd** r) { return getpwuid_r(id, e, b, n, r); },
                       pw, found, buffer);
  if (rc != 0 || !found) return LookupFailure("user", "userid", std::to_string(id), rc);
  // Assigning to the string copies the characters out of buffer, which is destroyed on return. On
  // failure name keeps its old value.
  name = pw.pw_name;
  return Error();
}

Error CurrentUserName(std::string& name) {
  return UserNameById(::getuid(), name);
}
