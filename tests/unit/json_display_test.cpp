#include "common/json_display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Span(const std::string& color, const std::string& text) {
  return "\033[" + color + "m" + text + "\033[0m";
}
std::string Key(const std::string& key) {
  return "\033[34m" + key + "\033[31;1m: \033[0m";
}
const std::string kComma = Span("31;1", ",");
const std::string kNoComma = Span("31;1", "");
std::string Bracket(const std::string& text) {
  return Span("35;1", text);
}
std::string Str(const std::string& text) {
  return Span("38;5;33", text);
}
std::string Other(const std::string& text) {
  return Span("38;5;205", text);
}
std::string CloseComma(const std::string& bracket) {
  return "\033[35;1m" + bracket + "\033[31;1m,\033[0m\n";
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// Removes every ANSI select-graphic-rendition sequence.
std::string StripEscapes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033') {
      size_t end = text.find('m', i);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

struct FormCase {
  const char* name;
  std::string input;
  std::string color;  // ColorJSON(input, "", 120) without its final newline
  std::string plain;  // PlainJSON(input, 120)
};

std::vector<FormCase> FormCases() {
  const std::string x298(298, 'x');
  const std::string wrapped = "\"" + x298 + "\"";
  const std::string wrappedPlain = wrapped.substr(0, 104) + " \n" + std::string(15, ' ') +
                                   wrapped.substr(104, 103) + " \n" + std::string(15, ' ') +
                                   wrapped.substr(207);
  const std::string p19(19, ' ');
  return {
      {"empty text is one empty line", "", Other("") + kNoComma + "\n", "\n"},
      {"lone brackets", Lines({"{", "    [", "    ]", "}"}),
       Bracket("{") + "\n" + Bracket("    [") + "\n" + Bracket("    ]") + "\n" + Bracket("}") +
           "\n",
       "{\n    [\n    ]\n}\n"},
      {"scalars under keys",
       Lines({"    \"user\": \"root\",", "    \"port\": 443,", "    \"tls\": true,",
              "    \"x\": false,", "    \"tunnels\": null", "    \"n\": -1.5e3"}),
       Key("    \"user\"") + Str("\"root\"") + kComma + "\n" + Key("    \"port\"") + Other("443") +
           kComma + "\n" + Key("    \"tls\"") + Span("32", "true") + kComma + "\n" +
           Key("    \"x\"") + Span("32", "false") + kComma + "\n" + Key("    \"tunnels\"") +
           Span("38;5;209", "null") + kNoComma + "\n" + Key("    \"n\"") + Other("-1.5e3") +
           kNoComma + "\n",
       "    \"user\": \"root\",\n    \"port\": 443,\n    \"tls\": true,\n    \"x\": false,\n"
       "    \"tunnels\": null\n    \"n\": -1.5e3\n"},
      {"array of strings",
       Lines(
           {"    \"ca\": [", "        \"a.pem\",", "        \"b.pem\"", "    ],", "    \"k\": 1"}),
       Key("    \"ca\"") + Bracket("[") + "\n" + Str("        \"a.pem\"") + kComma + "\n" +
           Str("        \"b.pem\"") + kNoComma + "\n" + CloseComma("    ]") + Key("    \"k\"") +
           Other("1") + kNoComma + "\n",
       "    \"ca\": [\n        \"a.pem\",\n        \"b.pem\"\n    ],\n    \"k\": 1\n"},
      {"array of objects",
       Lines({"\"certs\": [", "    {", "        \"cert\": \"c\"", "    },", "    {",
              "        \"cert\": \"d\"", "    }", "],"}),
       Key("\"certs\"") + Bracket("[") + "\n" + Bracket("    {") + kNoComma + "\n" +
           Key("        \"cert\"") + Str("\"c\"") + kNoComma + "\n" + CloseComma("    }") +
           Bracket("    {") + "\n" + Key("        \"cert\"") + Str("\"d\"") + kNoComma + "\n" +
           Bracket("    }") + "\n" + CloseComma("]"),
       "\"certs\": [\n    {\n        \"cert\": \"c\"\n    },\n    {\n        \"cert\": \"d\"\n"
       "    }\n],\n"},
      {"empty list and object values; indented ones in an array are other values",
       Lines({"\"a\": [", "    [],", "    {}", "\"b\": [],", "\"c\": {}", "\"d\": {"}),
       Key("\"a\"") + Bracket("[") + "\n" + Other("    []") + kComma + "\n" + Other("    {}") +
           kNoComma + "\n" + Key("\"b\"") + Bracket("[]") + kComma + "\n" + Key("\"c\"") +
           Bracket("{}") + kNoComma + "\n" + Key("\"d\"") + Bracket("{") + "\n",
       "\"a\": [\n    [],\n    {}\n\"b\": [],\n\"c\": {}\n\"d\": {\n"},
      {"a value that is \"{\" within Unicode white space is a bracket",
       Lines({"\"k\": \xc2\xa0{\t", "\"j\": \xc2\xa0["}),
       Key("\"k\"") + Bracket("\xc2\xa0{\t") + kNoComma + "\n" + Key("\"j\"") + Other("\xc2\xa0[") +
           kNoComma + "\n",
       "\"k\": \xc2\xa0{\t\n\"j\": \xc2\xa0[\n"},
      {"comments outside and inside an array",
       Lines({"  // note: x", "# hash", "/", "\"a\": [", "    // in array"}),
       Span("37", "  // note: x") + "\n" + Span("37", "# hash") + "\n" + Other("/") + kNoComma +
           "\n" + Key("\"a\"") + Bracket("[") + "\n" + Other("    // in array") + kNoComma + "\n",
       "  // note: x\n# hash\n/\n\"a\": [\n    // in array\n"},
      {"closing line with blanks after the comma keeps them visible", Lines({"    ],  "}),
       "\033[35;1m    ]\033[31;1m,  \033[0m\n", "    ],  \n"},
      {"escaped newlines under a key split at the value column",
       Lines({"    \"passphrase\": \"a\\nb\\nc\","}),
       Key("    \"passphrase\"") + Str("\"a") + "\n" + Str(p19 + "b") + "\n" + Str(p19 + "c\"") +
           kComma + "\n",
       "    \"passphrase\": \"a\n" + p19 + "b\n" + p19 + "c\",\n"},
      {"escaped newline in an array element keeps its indentation",
       Lines({"\"ca\": [", "    \"x\\u003c\\ny\""}),
       Key("\"ca\"") + Bracket("[") + "\n" + Str("    \"x<") + "\n" + Str("     y\"") + kNoComma +
           "\n",
       "\"ca\": [\n    \"x<\n     y\"\n"},
      {"a real backslash before n also splits", Lines({"\"k\": \"a\\\\nb\""}),
       Key("\"k\"") + Str("\"a\\") + "\n" + Str("      b\"") + kNoComma + "\n",
       "\"k\": \"a\\\n      b\"\n"},
      {"300-byte string at column 14 wraps to 104, 103 and 93 bytes",
       Lines({"    \"abcdef\": " + wrapped + ","}),
       Key("    \"abcdef\"") + Str(wrappedPlain) + kComma + "\n",
       "    \"abcdef\": " + wrappedPlain + ",\n"},
      {"html escapes are undone in strings only",
       Lines({"\"a\\u0026b\": \"x\\u0026y\\u003c\\u003e\\u0041\","}),
       Key("\"a\\u0026b\"") + Str("\"x&y<>\\u0041\"") + kComma + "\n",
       "\"a\\u0026b\": \"x&y<>\\u0041\",\n"},
  };
}

TEST(JsonDisplay, ColouredAndPlainFormsByLineShape) {
  for (const FormCase& c : FormCases()) {
    EXPECT_EQ(ColorJSON(c.input, "", 120), c.color + "\n") << c.name;
    EXPECT_EQ(PlainJSON(c.input, 120), c.plain) << c.name;
  }
}

TEST(JsonDisplay, KeyColourIsTheCallersWhenGiven) {
  EXPECT_EQ(ColorJSON("\"k\": 1", "38;5;1", 120),
            "\033[38;5;1m\"k\"\033[31;1m: \033[0m" + Other("1") + kNoComma + "\n\n");
}

TEST(JsonDisplay, PlainFormIsColouredFormWithoutEscapesMinusOneNewline) {
  std::vector<std::string> inputs;
  for (const FormCase& c : FormCases()) inputs.push_back(c.input);
  inputs.push_back(Lines({"{",
                          "    \"user\": \"\",",
                          "    \"group\": \"a\\u0026b\",",
                          "    \"tunnels\": [",
                          "        {",
                          "            \"listen\": {",
                          "                \"address\": \"127.0.0.1\",",
                          "                \"port\": 8443,",
                          "                \"certs\": [",
                          "                    {",
                          "                        \"cert\": \"a.pem\",",
                          "                        \"passphrase\": \"***\"",
                          "                    }",
                          "                ],",
                          "                \"ca\": [],",
                          "                \"custom\": \"" + std::string(250, 'c') + "\"",
                          "            },",
                          "            \"connect\": {",
                          "                \"tls\": false",
                          "            }",
                          "        }",
                          "    ]",
                          "}"}));
  for (const std::string& in : inputs) {
    for (int width : {0, 7, 40, 120}) {
      std::string colored = StripEscapes(ColorJSON(in, "", width));
      ASSERT_FALSE(colored.empty());
      EXPECT_EQ(colored.substr(0, colored.size() - 1), PlainJSON(in, width)) << in;
      EXPECT_EQ(colored.back(), '\n');
    }
  }
}

struct WrapCase {
  const char* name;
  std::string text;
  int column;
  int width;
  std::string suffix;
  std::string expected;
};

TEST(MultiLines, BreaksByBytes) {
  const std::string s300(300, 's');
  const WrapCase cases[] = {
      {"width 0 is unchanged", s300, 14, 0, "", s300},
      {"short text is unchanged", "\"abc\"", 14, 120, "", "\"abc\""},
      {"exact room is one piece", std::string(104, 'a'), 14, 120, "", std::string(104, 'a')},
      {"300 bytes at column 14", s300, 14, 120, "",
       s300.substr(0, 104) + " \n" + std::string(15, ' ') + s300.substr(0, 103) + " \n" +
           std::string(15, ' ') + s300.substr(0, 93)},
      {"indent is capped at half the width", "abcdefghij", 50, 20, "|",
       "a |\n"
       "           bcdefgh |\n"
       "           ij"},
      {"newlines become escapes, each line starts a piece", "ab\ncd", 0, 120, "",
       "ab\\n \n"
       " cd"},
      {"trailing newline leaves no empty piece", "ab\n", 0, 120, "", "ab\\n \n"},
      {"suffix follows every broken line", "abcdef", 0, 6, "~",
       "abcd ~\n"
       " ef"},
      {"column beyond the width still takes a byte a piece", "abcdef", 10, 3, "",
       "a \n  b \n  c \n  d \n  e \n  f"},
      {"width 1 still ends", "abc", 0, 1, "", "a \n b \n c"},
      {"negative width is unchanged", "abc", 0, -5, "", "abc"},
      {"negative column counts as 0", "abcdef", -7, 6, "", "abcd \n ef"},
      {"bytes, not characters", "\xc3\xa9\xc3\xa9", 0, 5, "", "\xc3\xa9\xc3 \n \xa9"},
  };
  for (const WrapCase& c : cases)
    EXPECT_EQ(multiLines(c.text, c.column, c.width, c.suffix), c.expected) << c.name;
}

TEST(MultiLines, ExtremeColumnsAndWidthsEnd) {
  for (int width : {1, 2, 3, 6, 7, 120, 1000}) {
    for (int column : {-2147483647 - 1, -1, 0, 5, 118, 119, 2147483647}) {
      std::string out = multiLines("abcdefgh", column, width, "");
      EXPECT_NE(out.find('a'), std::string::npos);
      EXPECT_NE(out.find('h'), std::string::npos);
    }
  }
}

TEST(DecodeEscapeText, ReversesOnlyTheThreeEscapes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\u0026", "&"},
      {"a\\u003cb\\u003ec", "a<b>c"},
      {"\\u0026\\u0026", "&&"},
      {"\\u0041 \\u003C \\U0026 \\u002", "\\u0041 \\u003C \\U0026 \\u002"},
      {"\\u0026u0026", "&u0026"},
      {"\\\\u0026", "\\\\u0026"},
      {"\\\\\\u0026", "\\\\&"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeEscapeText(c.in), c.out) << c.in;
}

}  // namespace
