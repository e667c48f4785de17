#include "usage/usage.h"

#include <gtest/gtest.h>

#include "common/build.h"
#include "support/screens.h"

namespace {

TEST(UsageScreen, WithAndWithoutKnownDirectory) {
  // A percent sign in the directory is printed as it is, never taken for a format.
  for (const std::optional<std::string>& dir :
       {std::optional<std::string>(), std::optional<std::string>("/opt/q%s%d 100%")})
    EXPECT_EQ(UsageScreen(dir), ExpectedUsageScreen(dir)) << dir.value_or("(unknown)");
}

TEST(VersionNotice, PlainAndColoured) {
  int saved = buildNumber;
  buildNumber = kBuildNumber;
  EXPECT_EQ(VersionNotice(true), ExpectedVersionNotice(true));
  EXPECT_EQ(VersionNotice(false), ExpectedVersionNotice(false));
  buildNumber = saved;
}

}  // namespace
