#include "main/option_parser.h"

#include <gtest/gtest.h>

#include "main/run_modes.h"
#include "support/screens.h"

namespace {

const std::string kListing = ExpectedOptionListing("./qg");

TEST(OptionParser, ListingSortsByNameAndShowsProgramAsInvoked) {
  EXPECT_EQ(OptionListing("./qg"), kListing);
  EXPECT_EQ(OptionListing("/usr/bin/100%q"), ExpectedOptionListing("/usr/bin/100%q"));
}

// A compact view of the values, so each case states only what it sets.
std::string Describe(const Options& o) {
  std::string s;
  if (o.foreground) s += "foreground ";
  if (o.daemon) s += "daemon ";
  if (o.showPid) s += "show-pid ";
  if (o.showcfg) s += "showcfg ";
  if (o.passphrase) s += "passphrase ";
  if (o.help) s += "help ";
  if (o.version) s += "version ";
  if (o.mono) s += "mono ";
  if (!o.config.empty()) s += "config=" + o.config + " ";
  return s;
}

TEST(OptionParser, ParsesValues) {
  struct {
    std::vector<std::string> args;
    std::string values;
    size_t rest;
  } cases[] = {
      {{}, "", 0},
      {{"-mono"}, "mono ", 1},
      {{"--mono"}, "mono ", 1},
      {{"--mono", "--mono=false"}, "", 2},
      {{"--mono=false", "-mono"}, "mono ", 2},
      {{"--show-pid", "--passphrase", "--showcfg", "-foreground", "--daemon", "--help",
        "--version"},
       "foreground daemon show-pid showcfg passphrase help version ",
       7},
      {{"--config", "a.json"}, "config=a.json ", 2},
      {{"-config=a=b"}, "config=a=b ", 1},
      {{"--config="}, "", 1},
      {{"--config", "--mono"}, "config=--mono ", 2},  // the next argument, dash or not
      {{"--config=a", "--config", "b"}, "config=b ", 3},
      {{"--mono", "true"}, "mono ", 1},  // a switch never takes the next argument
      {{"--", "--mono"}, "", 1},
      {{"--mono", "--"}, "mono ", 2},
      {{"word", "--version"}, "", 0},
      {{"-", "--mono"}, "", 0},
      {{"", "--mono"}, "", 0},
      {{"--mono", "file", "--bogus"}, "mono ", 1},
      {{"--help=0"}, "", 1},
  };
  for (const auto& c : cases) {
    ParseResult r = ParseOptions("./qg", c.args);
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, ParseStatus::kParsed) << label;
    EXPECT_EQ(Describe(r.values), c.values) << label;
    EXPECT_EQ(r.rest, c.rest) << label;
    EXPECT_EQ(r.messages, "") << label;
  }
}

TEST(OptionParser, AcceptsEveryBooleanSpelling) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(ParseOptions("q", {std::string("--mono=") + on}).values.mono) << on;
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    ParseResult r = ParseOptions("q", {"--mono", std::string("-mono=") + off});
    EXPECT_EQ(r.status, ParseStatus::kParsed) << off;
    EXPECT_FALSE(r.values.mono) << off;
  }
}

TEST(OptionParser, ErrorsPrintLineAndListing) {
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--hlp"}, "flag provided but not defined: -hlp"},
      {{"-hlp=x"}, "flag provided but not defined: -hlp"},
      {{"--mono", "--bogus", "--version"}, "flag provided but not defined: -bogus"},
      {{"--Mono"}, "flag provided but not defined: -Mono"},
      {{"---mono"}, "bad flag syntax: ---mono"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"--config"}, "flag needs an argument: -config"},
      {{"--mono", "-config"}, "flag needs an argument: -config"},
      {{"--mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error"},
      {{"--daemon="}, "invalid boolean value \"\" for -daemon: parse error"},
      {{"--mono=a\"b\\"}, "invalid boolean value \"a\\\"b\\\\\" for -mono: parse error"},
  };
  for (const auto& c : cases) {
    ParseResult r = ParseOptions("./qg", c.args);
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, ParseStatus::kFailed) << label;
    EXPECT_EQ(r.messages, c.line + "\n" + kListing) << label;
  }
}

// The value is quoted as the flag package quotes it: printable text as it is, controls and
// other unprintable characters escaped, and each byte of invalid UTF-8 as \xNN.
TEST(OptionParser, InvalidBooleanValueIsQuoted) {
  struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"\t\n\x01\x7f", R"("\t\n\x01\x7f")"},
      {"gr\xc3\xbcn \xe2\x82\xac", "\"gr\xc3\xbcn \xe2\x82\xac\""},  // printable UTF-8 stays
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag
  };
  for (const auto& c : cases) {
    ParseResult r = ParseOptions("./qg", {"-mono=" + c.value});
    EXPECT_EQ(r.status, ParseStatus::kFailed) << c.quoted;
    EXPECT_EQ(r.messages.substr(0, r.messages.find('\n')),
              "invalid boolean value " + c.quoted + " for -mono: parse error");
  }
}

TEST(OptionParser, HOrDoubleDashHAsksForTheListingAlone) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-h=1"}, {"--mono", "-h", "--bogus"}}) {
    ParseResult r = ParseOptions("./qg", args);
    EXPECT_EQ(r.status, ParseStatus::kHelp) << testing::PrintToString(args);
    EXPECT_EQ(r.messages, kListing);
  }
  // "--help" is a defined switch, not a request for the listing.
  ParseResult r = ParseOptions("./qg", {"--help"});
  EXPECT_EQ(r.status, ParseStatus::kParsed);
  EXPECT_TRUE(r.values.help);
}

TEST(RunModes, AtMostOneRunModeSwitch) {
  bool Options::*modes[] = {&Options::foreground, &Options::daemon, &Options::showcfg,
                            &Options::help, &Options::version};
  for (auto a : modes) {
    Options one;
    one.*a = true;
    one.mono = one.showPid = one.passphrase = true;
    one.config = "x";
    EXPECT_FALSE(RunModesConflict(one));
    for (auto b : modes) {
      if (a == b) continue;
      Options two = one;
      two.*b = true;
      EXPECT_TRUE(RunModesConflict(two));
    }
  }
  EXPECT_FALSE(RunModesConflict(Options{}));
}

}  // namespace
