#include "config/near_miss.h"

#include <gtest/gtest.h>

namespace {

TEST(IsNearMiss, AtMostTwoEditsLetterCaseAside) {
  struct {
    const char* key;
    const char* valid;
    bool nearMiss;
  } cases[] = {
      {"cert", "certs", true},      // a trailing "s" less
      {"Certss", "certs", true},    // one more, in capitals
      {"adress", "address", true},  // a letter left out
      {"prot", "port", true},       // two letters swapped: two edits
      {"client_auth", "client-auth", true},
      {"CLIENT_VERIFY", "client-verify", true},
      {"srever-nmae", "server-name", false},  // four edits
      {"tunnel", "tunnels", true},
      {"tnls", "tunnels", false},  // three letters left out
      {"description", "address", false},
      {"x", "ca", true},  // short keys are near everything short
      {"comment", "connect", false},
      {"comment", "comment", false},  // the file's own key, whatever it resembles
      {"Comment", "commend", false},
      {"comments", "comment", true},
      {"", "ca", true},
      {"", "address", false},
      {"ádress", "address", true},  // two bytes of one letter: two edits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsNearMiss(c.key, c.valid), c.nearMiss) << c.key << " / " << c.valid;
  }
}

TEST(EditDistanceFold, CountsUpToTheLimit) {
  EXPECT_EQ(EditDistanceFold("port", "PORT", 2), 0u);
  EXPECT_EQ(EditDistanceFold("prot", "port", 5), 2u);
  EXPECT_EQ(EditDistanceFold("kitten", "sitting", 5), 3u);
  EXPECT_EQ(EditDistanceFold("kitten", "sitting", 2), 3u);
  EXPECT_EQ(EditDistanceFold(std::string(1 << 20, 'a'), "address", 2), 3u);
}

}  // namespace
