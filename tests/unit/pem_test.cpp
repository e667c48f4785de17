/*
 * Runs DecodePem and DecodeBase64 over tables of texts and expected results. AllBlocks walks a
 * text by handing each call the rest left by the one before, until no block is found. Further
 * tests fix what that rest holds after a hit and after a miss, and that the time for a text full
 * of broken blocks stays in proportion to its length.
 */
#include "common/pem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

struct Found {
  std::string type;
  std::string bytes;
  // Rows that leave this out expect a block without headers.
  std::map<std::string, std::string> headers = {};
};

// Every block DecodePem finds in text, in order.
std::vector<Found> AllBlocks(std::string_view text) {
  std::vector<Found> out;
  // rest is input and output of each call, so a hit must move it forward for the loop to end. It
  // is a view into text, which has to outlive the walk.
  std::string_view rest = text;
  while (auto b = DecodePem(rest, rest)) out.push_back({b->Type, b->Bytes, b->Headers});
  return out;
}

TEST(Pem, FindsWellFormedBlocksAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Found> expected;
  };
  // A failed candidate does not end the search: with a*k= as its body the A block drops out, and
  // the C block after it is still found. An expected list of {} means that no block may come out
  // at all.
  const Case cases[] = {
      {"one block", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {{"A", "hello"}}},
      {"text around and between",
       "intro\n-----BEGIN A-----\naGk=\n-----END A-----\nmiddle\n-----BEGIN B C-----\nYWJj\n"
       "-----END B C-----\ntrailer",
       {{"A", "hi"}, {"B C", "abc"}}},
      {"CRLF line ends and blanks in the body",
       "-----BEGIN A-----\r\naGVs \tbG8=\r\n-----END A-----\r\n",
       {{"A", "hello"}}},
      {"body split over lines", "-----BEGIN A-----\naGVs\nbG8=\n-----END A-----", {{"A", "hello"}}},
      {"empty block, END right after BEGIN", "-----BEGIN A-----\n-----END A-----\n", {{"A", ""}}},
      {"headers end at the first line without a colon",
       "-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nDEK-Info:  AES-128-CBC,00 \n\naGk=\n"
       "-----END K-----\n",
       {{"K", "hi", {{"DEK-Info", "AES-128-CBC,00"}, {"Proc-Type", "4,ENCRYPTED"}}}}},
      {"Unicode white space around header names and values",
       "-----BEGIN K-----\n\u00a0DEK-Info\u2003: \u3000AES-128-CBC,00\u00a0\n\naGk=\n"
       "-----END K-----\n",
       {{"K", "hi", {{"DEK-Info", "AES-128-CBC,00"}}}}},
      {"END of another type skips the candidate",
       "-----BEGIN A-----\naGk=\n-----END B-----\n-----BEGIN C-----\naGk=\n-----END C-----\n",
       {{"C", "hi"}}},
      {"BEGIN line without closing dashes",
       "-----BEGIN A\naGk=\n-----END A-----\n-----BEGIN C-----\naGk=\n-----END C-----\n",
       {{"C", "hi"}}},
      {"text after the END line's dashes", "-----BEGIN A-----\naGk=\n-----END A----- x\n", {}},
      {"blanks after the END line are fine",
       "-----BEGIN A-----\naGk=\n-----END A-----  \n",
       {{"A", "hi"}}},
      {"bad base64 skips the candidate",
       "-----BEGIN A-----\na*k=\n-----END A-----\n-----BEGIN C-----\naGk=\n-----END C-----\n",
       {{"C", "hi"}}},
      {"BEGIN not at a line start is no block", "x -----BEGIN A-----\naGk=\n-----END A-----\n", {}},
      {"no END line", "-----BEGIN A-----\naGk=\n", {}},
      {"text ends inside the headers", "-----BEGIN A-----\nName: value\n", {}},
      {"arbitrary text", "just words\n", {}},
      {"DER bytes", std::string("\x30\x82\x01\x0a\x02\x82", 6), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AllBlocks(c.text);
    // A differing count has to stop the test here, since the loop indexes both lists by the size
    // of got.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.expected[i].type);
      EXPECT_EQ(got[i].bytes, c.expected[i].bytes);
      EXPECT_EQ(got[i].headers, c.expected[i].headers);
    }
  }
}

TEST(Pem, RestIsTheTextAfterTheBlockOrAllWhenNoneFound) {
  std::string_view rest;
  std::string text = "-----BEGIN A-----\naGk=\n-----END A-----\nafter";
  ASSERT_TRUE(DecodePem(text, rest));
  EXPECT_EQ(rest, "after");
  // The miss must overwrite the "after" left in rest by the earlier call.
  EXPECT_FALSE(DecodePem("nothing here", rest));
  EXPECT_EQ(rest, "nothing here");
}

// Every BEGIN line without its END is one failed candidate; each must cost only its own part of
// the text. Looking for the END line through the whole rest made this text take minutes.
TEST(Pem, ManyUnfinishedBlocksAreSkippedInLinearTime) {
  // Each unfinished piece is 18 + 5 = 23 bytes, so the text has about 2.3 MB. A search to its end
  // for each of the 100000 candidates would pass over more than 100 billion bytes.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "-----BEGIN A-----\nAAAA\n";
  text += "-----BEGIN B-----\naGVsbG8=\n-----END B-----\n";
  auto start = std::chrono::steady_clock::now();
  std::vector<Found> blocks = AllBlocks(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "B");
  EXPECT_EQ(blocks[0].bytes, "hello");
}

TEST(Base64, DecodesPaddedTextAndRejectsMalformed) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  };
  // Line breaks are skipped, and padding must fill up the last group of four: YWI= gives ab, while
  // YQ, YQ= and YWJj= fail. YQ==YQ== fails because data follows the padding, and YW-j because the
  // dash is not in the standard alphabet.
  const Case cases[] = {
      {"", true, ""},          {"YQ==", true, "a"},       {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},   {"YW\r\nJj", true, "abc"}, {"YQ", false, ""},
      {"YQ=", false, ""},      {"YWJj=", false, ""},      {"Y===", false, ""},
      {"YQ==YQ==", false, ""}, {"YW-j", false, ""},       {"YQ==\n", true, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(DecodeBase64(c.in, out), c.ok);
    // What out holds after a failure is left open.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
