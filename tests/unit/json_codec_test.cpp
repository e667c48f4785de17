/*
 * Pins down how JSON text becomes Config and DisplayConfig records and how such records are
 * written back. The decoding tests feed short documents to the decoders and compare the resulting
 * record, the exact error text or the list of near-miss keys. Two kinds of failure are kept apart:
 * a value of the wrong type is reported while the other fields still decode, whereas malformed
 * JSON must leave the record as it was. The encoding tests compare whole texts byte for byte, and
 * a record full of awkward characters then makes the round trip, once directly and once through
 * the preprocessor.
 */
#include "config/json_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "common/preprocess.h"

namespace {

using std::string_literals::operator""s;

const char kIntRange[] = "expected a whole number from -2147483648 to 2147483647";

// The path is fixed to the first tunnel's listen port, which is where the port test puts its
// value. PortError("number 1e2") gives: cannot decode number 1e2 into "tunnels[0].listen.port",
// followed by the allowed range.
std::string PortError(const std::string& value) {
  return "cannot decode " + value + " into \"tunnels[0].listen.port\": " + kIntRange;
}

// The spelling decides, not the value: 443.0 and 1e2 are whole in value but are refused for their
// fraction or exponent. Both ends of the 32-bit range are tried along with the first number beyond
// each, and 18446744073709551616 is 2 to the power of 64, too large even for an unsigned 64-bit
// integer. A null is no error and leaves the port at 0.
TEST(DecodeConfig, PortTakesOnlyWholeInt32Numbers) {
  struct Case {
    const char* value;
    int32_t port;       // when decoding succeeds
    std::string error;  // empty when it succeeds
  } cases[] = {
      {"443", 443, ""},
      {"-1", -1, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483647 - 1, ""},
      {"2147483648", 0, PortError("number 2147483648")},
      {"-2147483649", 0, PortError("number -2147483649")},
      {"18446744073709551616", 0, PortError("number 18446744073709551616")},
      {"443.0", 0, PortError("number 443.0")},
      {"1e2", 0, PortError("number 1e2")},
      {"1E2", 0, PortError("number 1E2")},
      {"\"443\"", 0, PortError("string")},
      {"true", 0, PortError("boolean")},
      {"[443]", 0, PortError("array")},
      {"{\"port\": 443}", 0, PortError("object")},
      {"null", 0, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    std::string text = std::string(R"({"tunnels": [{"listen": {"port": )") + c.value + "}}]}";
    Error err = DecodeConfig(text, cfg);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.value;
    // The tunnel must exist even when its port was refused: a type error skips the one value, not
    // the objects around it.
    ASSERT_TRUE(cfg.Tunnels && cfg.Tunnels->size() == 1) << c.value;
    EXPECT_EQ((*cfg.Tunnels)[0].Listen.Port, c.port) << c.value;
  }
}

// Array positions in a path count from zero, and field names appear in their own spelling, so the
// key Key_Pem is reported as key_pem. A wrong value at the top has no path and is called the
// configuration. An array or object field accepts null as well, which its message says, while
// strings and booleans name just their own kind.
TEST(DecodeConfig, WrongKindNamesFieldAndExpectedKind) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"tunnels": [{"connect": {"tls": "true"}}]})",
       R"(cannot decode string into "tunnels[0].connect.tls": expected true or false)"},
      {R"({"tunnels": [{}, {"connect": {"tls": 1}}]})",
       R"(cannot decode number 1 into "tunnels[1].connect.tls": expected true or false)"},
      {R"({"user": 5})", R"(cannot decode number 5 into "user": expected a string)"},
      {R"({"user": ["root"]})", R"(cannot decode array into "user": expected a string)"},
      {R"({"tunnels": {}})", R"(cannot decode object into "tunnels": expected an array or null)"},
      {R"({"tunnels": "none"})",
       R"(cannot decode string into "tunnels": expected an array or null)"},
      {R"({"tunnels": [7]})",
       R"(cannot decode number 7 into "tunnels[0]": expected an object or null)"},
      {R"({"tunnels": [{"listen": {"ca": ["a", false]}}]})",
       R"(cannot decode boolean into "tunnels[0].listen.ca[1]": expected a string)"},
      {R"({"tunnels": [{"connect": {"certs": [{"passphrase": 1.5}]}}]})",
       R"(cannot decode number into "tunnels[0].connect.certs[0].passphrase": expected a string)"},
      // A secret's value is never shown, whatever the letter case of its key.
      {R"({"tunnels": [{"listen": {"certs": [{"Key_Pem": 20482048}]}}]})",
       R"(cannot decode number into "tunnels[0].listen.certs[0].key_pem": expected a string)"},
      {"[]", "cannot decode array into the configuration: expected an object or null"},
      {R"("x")", "cannot decode string into the configuration: expected an object or null"},
      {"3", "cannot decode number 3 into the configuration: expected an object or null"},
      {"false", "cannot decode boolean into the configuration: expected an object or null"},
  };
  for (const auto& c : cases) {
    Config cfg;
    Error err = DecodeConfig(c.text, cfg);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(DecodeConfig, EmptyObjectAndTopLevelNullGiveEmptyConfig) {
  for (const char* text : {"{}", "null", " \n\t null \r\n"}) {
    Config cfg;
    EXPECT_FALSE(DecodeConfig(text, cfg)) << text;
    EXPECT_EQ(cfg, Config{}) << text;
  }
  // A null at the top changes nothing, not even in a record that is already filled. The list here
  // is present but empty, which differs from an absent one, so a decoder that reset it would be
  // caught.
  Config kept;
  kept.User = "u";
  kept.Tunnels.emplace();
  Config cfg = kept;
  EXPECT_FALSE(DecodeConfig("null", cfg));
  EXPECT_EQ(cfg, kept);
}

TEST(DecodeConfig, KeysMatchWithoutRegardToCase) {
  Config cfg;
  ASSERT_FALSE(DecodeConfig(R"({"USER": "u", "Group": "g", "TUNNELS": [{"Listen": {"PORT": 1,
      "Client-Auth": "require"}, "CONNECT": {"Server-Name": "s", "TLS": true, "CA_PEM": [
      {"Cert": "c", "CERT_pem": "p"}]}}]})",
                            cfg));
  EXPECT_EQ(cfg.User, "u");
  EXPECT_EQ(cfg.Group, "g");
  ASSERT_TRUE(cfg.Tunnels && cfg.Tunnels->size() == 1);
  const Tunnel& t = (*cfg.Tunnels)[0];
  EXPECT_EQ(t.Listen.Port, 1);
  EXPECT_EQ(t.Listen.ClientAuth, "require");
  EXPECT_EQ(t.Connect.ServerName, "s");
  EXPECT_TRUE(t.Connect.ConnectTLS);
  // The matching also reaches into list elements: Cert and CERT_pem inside CA_PEM fill the two
  // halves of one pair.
  EXPECT_EQ(t.Connect.CADatas, (List<CertItem>{{{"c", "p"}}}));
}

TEST(DecodeConfig, UnknownKeysAreIgnoredWithWhateverTheyHold) {
  // The unknown values hold keys of real fields; none of them may reach the record.
  Config cfg;
  ASSERT_FALSE(DecodeConfig(R"({"comment": {"user": "no", "tunnels": [{"x": [1, {"user": "no"}]}]},
      "user": "yes", "extra": [[{"group": "no"}], null, 1e300, -0.5e-3],
      "tunnels": [{"comment": "c", "listen": {"comment": {"port": 9}, "port": 1},
                   "connect": {"address": "a", "bogus": true}}]})",
                            cfg));
  EXPECT_EQ(cfg.User, "yes");
  // The one group key in the text lies inside the ignored value of extra, so anything but an empty
  // string here would have leaked from there.
  EXPECT_EQ(cfg.Group, "");
  ASSERT_TRUE(cfg.Tunnels && cfg.Tunnels->size() == 1);
  EXPECT_EQ((*cfg.Tunnels)[0].Listen.Port, 1);
  EXPECT_EQ((*cfg.Tunnels)[0].Connect.Addr, "a");
}

// Near misses are found at the place they stand, by the keys valid there: "cert" is one in a
// listen side, where "certs" is valid, but not in a pair, where it is a key itself. Keys inside
// values no field takes are not looked at.
TEST(DecodeConfig, NearMissKeysAreCollectedWithTheirPlaces) {
  Config cfg;
  std::vector<NearMissKey> found;
  ASSERT_FALSE(DecodeConfig(R"({"usr": "u", "comment": {"usr": 1}, "Tunnels": [{},
      {"listen": {"CERT": [], "adress": "a", "client_auth": "no", "certs": [{"kye": "k",
        "cert": "c", "Passphrases": ""}]}, "connect": {"prot": 1, "timeouts": 2, "tls": true,
        "description": "d", "certs": [{"keys": 1}]}, "lisen": {"adress": 1}}]})",
                            cfg, &found));
  // Rows hold the place, the key as written and the valid key it resembles, in the order the keys
  // stand in the text. The place is the path of the enclosing object and is empty at the top. The
  // adress inside lisen gives no row because lisen is itself unknown, and description gives none
  // because it resembles no valid key.
  const std::vector<std::vector<std::string>> expected = {
      {"", "usr", "user"},
      {"tunnels[1].listen", "CERT", "certs"},
      {"tunnels[1].listen", "adress", "address"},
      {"tunnels[1].listen", "client_auth", "client-auth"},
      {"tunnels[1].listen.certs[0]", "kye", "key"},
      {"tunnels[1].listen.certs[0]", "Passphrases", "passphrase"},
      {"tunnels[1].connect", "prot", "port"},
      {"tunnels[1].connect", "timeouts", "timeout"},
      {"tunnels[1].connect.certs[0]", "keys", "key"},
      {"tunnels[1]", "lisen", "listen"},
  };
  std::vector<std::vector<std::string>> got;
  // Flattened to plain strings so that gtest can compare the lists in one step and print them when
  // they differ.
  for (const NearMissKey& k : found) got.push_back({k.place, k.key, k.resembles});
  EXPECT_EQ(got, expected);
  // The near misses change nothing in what is decoded.
  EXPECT_EQ(cfg.User, "");
  EXPECT_EQ(cfg.Tunnels->at(1).Connect.Port, 0);
}

TEST(DecodeConfig, NullMakesListAbsentAndKeepsOtherFields) {
  Config cfg;
  cfg.User = "kept";
  cfg.Group = "kept";
  // Null acts by the kind of field. Strings, numbers and objects keep what they have, so the port
  // stays 5 after "port": null, while a list becomes absent, so the second ca wipes out ["a"]. An
  // empty array is something else again: certs ends up present with no elements.
  ASSERT_FALSE(DecodeConfig(R"({"user": null, "tunnels": [{"listen": {"port": 5, "port": null,
      "ca": ["a"], "ca": null, "certs": []}, "connect": null}], "group": "new"})",
                            cfg));
  EXPECT_EQ(cfg.User, "kept");
  EXPECT_EQ(cfg.Group, "new");
  ASSERT_TRUE(cfg.Tunnels && cfg.Tunnels->size() == 1);
  const TCPListen& l = (*cfg.Tunnels)[0].Listen;
  EXPECT_EQ(l.Port, 5);
  EXPECT_FALSE(l.CACerts.has_value());
  ASSERT_TRUE(l.Certs.has_value());
  EXPECT_TRUE(l.Certs->empty());

  // Decodes into the same record, whose list still holds a tunnel from the step before, so the
  // null really has something to remove.
  ASSERT_FALSE(DecodeConfig(R"({"tunnels": null})", cfg));
  EXPECT_FALSE(cfg.Tunnels.has_value());
}

TEST(DecodeConfig, LaterDuplicateKeysDecodeOverEarlierOnes) {
  Config cfg;
  ASSERT_FALSE(DecodeConfig(R"({"user": "a", "USER": "b", "tunnels": [{"listen": {"port": 1,
      "address": "x"}, "listen": {"Port": 2, "port": 3}}], "tunnels": [{"connect": {"port": 4}},
      {"connect": {"port": 5}}]})",
                            cfg));
  // Keys that differ just in letter case are duplicates of each other, so USER overwrites user.
  EXPECT_EQ(cfg.User, "b");
  // A later array replaces the list; its elements start empty.
  ASSERT_TRUE(cfg.Tunnels && cfg.Tunnels->size() == 2);
  // Apart from the connect port this is a default tunnel, so the comparison fails if port 1 or
  // address "x" from the first array survives in the element at the same position.
  Tunnel first;
  first.Connect.Port = 4;
  EXPECT_EQ((*cfg.Tunnels)[0], first);

  // A later object decodes over the earlier one: fields it does not name stay.
  ASSERT_FALSE(DecodeConfig(R"({"tunnels": [{"listen": {"port": 1, "address": "x"},
      "listen": {"Port": 2, "port": 3}}]})",
                            cfg));
  // The address comes from the first listen object and the port from the second, where Port sets 2
  // and port then sets 3.
  EXPECT_EQ((*cfg.Tunnels)[0].Listen.Addr, "x");
  EXPECT_EQ((*cfg.Tunnels)[0].Listen.Port, 3);
}

TEST(DecodeConfig, FirstTypeErrorIsReportedAndLaterFieldsStillDecode) {
  Config cfg;
  // Three values have the wrong type: the number for user, the string for tls and the fraction for
  // timeout. The first in the text is the one reported. The second user key is valid and still
  // takes effect, though the error for the first one stands.
  Error err = DecodeConfig(R"({"user": 1, "group": "g", "tunnels": [{"connect": {"tls": "yes",
      "port": 80, "timeout": 1.5}}, {"listen": {"port": 2}}], "user": "later"})",
                           cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(cannot decode number 1 into "user": expected a string)");
  EXPECT_EQ(cfg.User, "later");
  EXPECT_EQ(cfg.Group, "g");
  ASSERT_TRUE(cfg.Tunnels && cfg.Tunnels->size() == 2);
  EXPECT_EQ((*cfg.Tunnels)[0].Connect.Port, 80);
  EXPECT_EQ((*cfg.Tunnels)[1].Listen.Port, 2);
}

// Many of these texts start with a valid user or tunnels value before they break, so a decoder
// that stored fields while still parsing would leave a trace in the record. The record starts with
// a user and a port of 7 to make such a change visible.
TEST(DecodeConfig, SyntaxErrorLeavesRecordUntouched) {
  Config before;
  before.User = "u";
  before.Tunnels.emplace(1);
  (*before.Tunnels)[0].Listen.Port = 7;
  // The fourth text has a wrongly typed port as well as a missing bracket, and the syntax error
  // has to win. Other rows cover a raw line break or a bad byte in a string, a lone surrogate
  // escape, a number too large for a double and a leading zero. The s suffix is needed where a NUL
  // is part of the text, since a plain literal would be cut off there.
  const std::string texts[] = {
      "",
      "   ",
      R"({"user": "x", "group": })",
      R"({"user": "x", "tunnels": [{"listen": {"port": "p"}}] )",
      R"({"user": "x"} {})",
      R"({"user": "x"},)",
      R"({"user": 'x'})",
      R"({"user": "x",})",
      R"({"user": "x" // comment
      })",
      "{\"user\": \"a\nb\"}",
      "{\"user\": \"\xff\"}",
      R"({"user": "\ud800"})",
      R"({"tunnels": [{"listen": {"port": 1e999}}]})",
      R"({"tunnels": [{"listen": {"port": 01}}]})",
      R"({"user": "x"})"s + '\0',
      R"({"user": "x"})"s + '\0' + "garbage",
      "{\"user\": \"x\0\"}"s,
  };
  for (const std::string& text : texts) {
    Config cfg = before;
    Error err = DecodeConfig(text, cfg);
    ASSERT_TRUE(err) << text;
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // check.
    EXPECT_EQ(err.Text().rfind("invalid JSON at byte ", 0), 0u) << err.Text();
    EXPECT_EQ(cfg, before) << text;
  }
  Config cfg;
  // The offending token may be part of a secret: the message never quotes it.
  Error secret = DecodeConfig("{\"passphrase-holder\": \"hunter2\x01\"}", cfg);
  EXPECT_EQ(secret.Text().find("hunter2"), std::string::npos) << secret.Text();
  // Bytes are counted from 1. The text is 13 bytes long, so byte 14 is the place just past its
  // end, where the next key was expected.
  EXPECT_EQ(DecodeConfig(R"({"user": "a",)", cfg).Text(),
            "invalid JSON at byte 14: syntax error while parsing object key - unexpected end of "
            "input; expected string literal");
}

TEST(DecodeConfig, DeepNestingIsHandledWithoutRecursion) {
  // At this depth a parser that calls itself for every bracket could run out of stack. The nest is
  // hidden under an unknown key, and the user key after it shows that the decoder finds its way
  // out again.
  const size_t depth = 200000;
  std::string deep =
      R"({"comment": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "user": "u"})";
  Config cfg;
  EXPECT_FALSE(DecodeConfig(deep, cfg));
  EXPECT_EQ(cfg.User, "u");
  // Broken input must be turned down without deep recursion as well. The brackets are never
  // closed, and the second text already fails at its second brace, where a key has to stand.
  EXPECT_TRUE(DecodeConfig(std::string(depth, '['), cfg));
  EXPECT_TRUE(DecodeConfig(std::string(depth, '{'), cfg));
}

TEST(DecodeDisplayConfig, IgnoresLoadedContents) {
  DisplayConfig cfg;
  // The keys cert_pem, key_pem and ca_pem are unknown to the display record, so their values are
  // not checked either: [7] and "x" would be type errors in a full configuration but pass here.
  ASSERT_FALSE(DecodeDisplayConfig(R"({"tunnels": [{"listen": {"certs": [{"cert": "c",
      "cert_pem": "P", "key_pem": "K", "passphrase": "pw"}], "ca": ["a"], "ca_pem": [7]},
      "connect": {"tls": true, "ca_pem": "x"}}]})",
                                   cfg));
  DisplayConfig want;
  want.Tunnels.emplace(1);
  (*want.Tunnels)[0].Listen.Certs = {{{"c", "", "pw"}}};
  (*want.Tunnels)[0].Listen.CACerts = {{"a"}};
  (*want.Tunnels)[0].Connect.ConnectTLS = true;
  EXPECT_EQ(cfg, want);
  // Fields that the display record does have are checked as strictly as in a full configuration,
  // with the same message.
  EXPECT_EQ(DecodeDisplayConfig(R"({"tunnels": [{"connect": {"port": "1"}}]})", cfg).Text(),
            R"(cannot decode string into "tunnels[0].connect.port": )" + std::string(kIntRange));
}

// The lists cover the three states an encoder must tell apart: filled, present but empty (the
// listen CACerts) and absent (the CADatas on both sides).
Config SmallConfig() {
  Config cfg;
  cfg.User = "u";
  Tunnel t;
  t.Listen.Addr = "0.0.0.0";
  t.Listen.Port = 443;
  t.Listen.Certs = {{{"c.pem", "k.pem", "C", "K", ""}}};
  t.Listen.CACerts.emplace();
  t.Connect.Addr = "::1";
  t.Connect.Port = -1;
  t.Connect.ConnectTLS = true;
  t.Connect.CACerts = {{"a", "b"}};
  cfg.Tunnels = {{t}};
  return cfg;
}

TEST(EncodeConfig, ExactBytesWithOneBlank) {
  // Fields left at their defaults are written too, in a fixed order. An empty list stays on one
  // line as [], an absent one becomes null, and the text ends at the closing brace without a line
  // break. The indent string is repeated once per level, so "cert" stands behind six blanks.
  EXPECT_EQ(EncodeConfig(SmallConfig(), " "), R"({
 "user": "u",
 "group": "",
 "tunnels": [
  {
   "listen": {
    "address": "0.0.0.0",
    "port": 443,
    "certs": [
     {
      "cert": "c.pem",
      "key": "k.pem",
      "cert_pem": "C",
      "key_pem": "K",
      "passphrase": ""
     }
    ],
    "client-auth": "",
    "client-verify": "",
    "ca": [],
    "ca_pem": null,
    "custom": ""
   },
   "connect": {
    "address": "::1",
    "port": -1,
    "timeout": 0,
    "tls": true,
    "server-name": "",
    "certs": null,
    "server-verify": "",
    "ca": [
     "a",
     "b"
    ],
    "ca_pem": null,
    "custom": ""
   }
  }
 ]
})");
}

TEST(EncodeConfig, ConfigTextIndentsByFourSpaces) {
  Config cfg;
  EXPECT_EQ(ConfigText(cfg),
            "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": null\n}");
  // An engaged list without elements turns null into [], the one difference between the two texts.
  cfg.Tunnels.emplace();
  EXPECT_EQ(ConfigText(cfg),
            "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": []\n}");
}

TEST(EncodeDisplayConfig, ExactBytesWithFourSpaces) {
  DisplayConfig cfg;
  cfg.Group = "g";
  DisplayTunnel t;
  t.Listen.Certs = {{{"c", "k", "***"}}};
  t.Connect.Timeout = 5;
  cfg.Tunnels = {{t}};
  // The pairs have no cert_pem or key_pem, and neither side has a ca_pem, because the display
  // record has no such fields.
  EXPECT_EQ(EncodeDisplayConfig(cfg, "    "), R"({
    "user": "",
    "group": "g",
    "tunnels": [
        {
            "listen": {
                "address": "",
                "port": 0,
                "certs": [
                    {
                        "cert": "c",
                        "key": "k",
                        "passphrase": "***"
                    }
                ],
                "client-auth": "",
                "client-verify": "",
                "ca": null,
                "custom": ""
            },
            "connect": {
                "address": "",
                "port": 0,
                "timeout": 5,
                "tls": false,
                "server-name": "",
                "certs": null,
                "server-verify": "",
                "ca": null,
                "custom": ""
            }
        }
    ]
})");
}

TEST(EncodeConfig, EscapesHtmlControlsSeparatorsAndInvalidUtf8) {
  struct Case {
    std::string text;
    const char* json;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"\x7f ~", "\"\x7f ~\""},
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      {"\u00e9 \u20ac \U0001F600 \uFFFD", "\"\u00e9 \u20ac \U0001F600 \uFFFD\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xe2\x80\xa8", R"("\ufffd\u2028")"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.User = c.text;
    // An empty indent drops the leading blanks but keeps the line breaks.
    EXPECT_EQ(EncodeConfig(cfg, ""),
              std::string("{\n\"user\": ") + c.json + ",\n\"group\": \"\",\n\"tunnels\": null\n}")
        << c.json;
  }
}

Config AwkwardConfig() {
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\r\nMIIB\"quoted\"\\back\\slash\n<&>\n-----END "
      "CERTIFICATE-----\n";
  // Quotes, a backslash, line breaks, control characters and an embedded NUL all have to survive
  // the round trip. The s suffix keeps the text after the NUL.
  const std::string pass = "p\"a\\s\ns\t//#{}[],:\x01\u2028\u00e9<>&\0end"s;
  Config cfg = SmallConfig();
  cfg.Group = "wheel";
  Tunnel& t = (*cfg.Tunnels)[0];
  t.Listen.Certs = {{{"/etc/c.pem", "k\\.pem", pem, pem + pem, pass}}};
  t.Listen.CADatas = {{{"ca.pem", pem}}};
  t.Listen.Custom = "min-version:1.2;alpn:h2,http/1.1";
  t.Listen.ClientAuth = " Require ";
  t.Connect.Timeout = 2147483647;
  // Both lists are present but empty, so a round trip that turned [] into null would make the
  // records differ.
  t.Connect.Certs.emplace();
  t.Connect.CADatas.emplace();
  cfg.Tunnels->push_back(Tunnel{});
  return cfg;
}

TEST(EncodeConfig, DecodingWhatWasEncodedGivesTheSameRecord) {
  const Config cfg = AwkwardConfig();
  // Indentation affects nothing but white space between tokens, so all three texts must decode to
  // the same record.
  for (const char* indent : {" ", "    ", ""}) {
    Config back;
    Error err = DecodeConfig(EncodeConfig(cfg, indent), back);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(back, cfg) << "indent '" << indent << "'";
  }
}

TEST(EncodeConfig, HandOffTextPassesThePreprocessor) {
  // The background process reads the hand-off text like any configuration file.
  const Config cfg = AwkwardConfig();
  std::string joined;
  // The passphrase and the alpn setting hold //, # or other punctuation inside strings. The
  // records come out equal only if the preprocessor leaves such characters alone.
  Error err = PreprocessJson(EncodeConfig(cfg, " "), "handoff.json", joined);
  ASSERT_FALSE(err) << err.Text();
  Config back;
  err = DecodeConfig(joined, back);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(back, cfg);
}

// Addresses and ports are joined as they stand. An IPv6 address gets no brackets, so ::1 with port
// 443 reads ::1:443; an empty address leaves just :0, and a negative port is printed with its
// sign.
TEST(TunnelName, ListenThenConnectAddressesUnchanged) {
  struct Case {
    const char* listen;
    int32_t listenPort;
    const char* connect;
    int32_t connectPort;
    const char* name;
  } cases[] = {
      {"0.0.0.0", 443, "10.0.0.5", 80, "<0.0.0.0:443 -> 10.0.0.5:80>"},
      {"::1", 443, "::1", 80, "<::1:443 -> ::1:80>"},
      {"", 0, "backend.example", -1, "<:0 -> backend.example:-1>"},
  };
  for (const auto& c : cases) {
    Tunnel t;
    t.Listen.Addr = c.listen;
    t.Listen.Port = c.listenPort;
    t.Connect.Addr = c.connect;
    t.Connect.Port = c.connectPort;
    EXPECT_EQ(TunnelName(t), c.name);
  }
}

}  // namespace
