// Run-as identity lookups against this machine's own user and group databases.
#include "common/user_ids.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

TEST(GetUserIds, ResolvesByNameWithPrimaryOrNamedGroup) {
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  // The ids of nobody are copied into the table before GetUserIds runs, because getpwnam returns
  // static storage that a later lookup may overwrite.
  static const struct {
    const char* user;
    // An empty group selects the user's primary group; a named one replaces it, so nobody with
    // root expects gid 0.
    const char* group;
    uint32_t uid, gid;
  } cases[] = {
      {"root", "", 0, 0},
      {"root", "root", 0, 0},
      {"nobody", "", nobody->pw_uid, nobody->pw_gid},
      {"nobody", "root", nobody->pw_uid, 0},
  };
  for (const auto& c : cases) {
    // Starting at 99 shows that an expected 0 for root was really written by the call.
    uint32_t uid = 99, gid = 99;
    Error err = GetUserIds(c.user, c.group, uid, gid);
    EXPECT_FALSE(err) << c.user << "/" << c.group << ": " << err.Text();
    EXPECT_EQ(uid, c.uid) << c.user;
    EXPECT_EQ(gid, c.gid) << c.user;
  }
}

TEST(GetUserIds, UnknownNamesAreErrorsWithPartialIds) {
  uint32_t uid = 99, gid = 99;
  Error err = GetUserIds("qg-no-such-user", "", uid, gid);
  EXPECT_EQ(err.Text(), "user: unknown user qg-no-such-user");
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(gid, 0u);

  struct passwd* nobody = getpwnam("nobody");
  // A plain return keeps the result of the unknown-user checks above, where GTEST_SKIP would
  // report the test as skipped.
  if (!nobody) return;
  err = GetUserIds("nobody", "qg-no-such-group", uid, gid);
  EXPECT_EQ(err.Text(), "group: unknown group qg-no-such-group");
  EXPECT_EQ(uid, nobody->pw_uid);
  EXPECT_EQ(gid, 0u);
}

TEST(CurrentUserName, IsTheRealUsersLoginName) {
  std::string name;
  ASSERT_FALSE(CurrentUserName(name));
  EXPECT_EQ(name, getpwuid(getuid())->pw_name);
}

}  // namespace
