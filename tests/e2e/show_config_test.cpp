// --showcfg as users meet it: the built binary on real files, its exact output and status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json_display.h"
#include "common/status.h"
#include "support/process.h"
#include "support/screens.h"

namespace {

// Runs the built binary with --showcfg and compares its output, and in most tests its exit status,
// with expected text built by hand. One two-file configuration feeds most tests: EncodedMain
// renders the record it should decode to, with a list of pass phrases that is either masked or
// clear, and the tests then adapt that text to the plain or coloured display. The ShowConfig
// fixture writes the files into a temporary directory and runs the program there. ShowConfigAsUser
// repeats runs without root's rights, because showing pass phrases in the clear depends on the
// caller's user.
const std::string kLongName(200, 's');

// Comments, an include inside the tunnel list, keys in another case and order, unrecognised
// keys, loaded-content keys written by hand and pass phrases of several shapes.
const std::string kMainFile = R"(// The tunnels of this host
# hash comment
{
  "USER": "nobody",
  "note": "an unrecognised key",
  "tunnels": [
    {
      "connect": {"port": 8080, "address": "127.0.0.1"},
      "listen": {
        "address": "127.0.0.1",
        "Port": 8443,
        "certs": [
          {"cert": "a.pem", "key": "a.key", "cert_pem": "SECRET-CERT", "key_pem": "SECRET-KEY", "passphrase": "abc"},
          {"cert": "b.pem", "passphrase": " ab "},
          {"passphrase": "   "},
          {"passphrase": ""},
          {"passphrase": "äö"}
        ],
        "ca": ["ca<1>&.pem"],
        "ca_pem": [{"cert": "ca.pem", "cert_pem": "SECRET-CA"}]
      }
    },
%more.json
  ]
}
)";

// The value of the %more.json line in kMainFile: a bare object without brackets or a trailing
// comma, since it lands as the last element of the tunnel list. It is built from kLongName, so it
// must stay below that constant to be initialised after it. Inside the raw string, \n is a
// backslash and an n, which JSON decodes to a line break.
const std::string kIncludedFile = R"(    {
      "listen": {"address": "::1", "port": 9443},
      "connect": {"address": "backend.example", "port": 443, "tls": true, "timeout": 5,
        "server-name": ")" + kLongName +
                                  R"(",
        "custom": "min-version:1.2;\nalpn:h2",
        "certs": [{"cert": "c.pem", "key": "c.key", "passphrase": "xyz"}]}
    }
)";

// The encoder's text for kMainFile with the given pass phrases (HTML-safe escapes included).
std::string EncodedMain(const std::vector<std::string>& p) {
  // Expects six pass phrases in p: 0 to 4 go to the listen side's pairs in file order, 5 to the
  // included tunnel's pair. They are pasted in without escaping, so a quote, a backslash or one of
  // the HTML-escaped characters would make the expected text wrong.
  std::string pairs;
  // A cert or key absent from the file is still written, as an empty string, so the last three
  // pairs have two empty names.
  const char* files[][2] = {{"a.pem", "a.key"}, {"b.pem", ""}, {"", ""}, {"", ""}, {"", ""}};
  // The comma follows the first four pairs but not the fifth, as JSON requires.
  for (size_t i = 0; i < 5; ++i) {
    pairs += "                    {\n                        \"cert\": \"" +
             std::string(files[i][0]) + "\",\n                        \"key\": \"" + files[i][1] +
             "\",\n                        \"passphrase\": \"" + p[i] +
             "\"\n                    }" + (i < 4 ? ",\n" : "\n");
  }
  // The fields come in the record's order, not the file's: listen precedes connect although
  // kMainFile has them reversed. Fields the file leaves out appear with zero values, while note
  // and the *_pem keys have no line at all.
  return "{\n"
         "    \"user\": \"nobody\",\n"
         "    \"group\": \"\",\n"
         "    \"tunnels\": [\n"
         "        {\n"
         "            \"listen\": {\n"
         "                \"address\": \"127.0.0.1\",\n"
         "                \"port\": 8443,\n"
         "                \"certs\": [\n" +
         pairs +
         "                ],\n"
         "                \"client-auth\": \"\",\n"
         "                \"client-verify\": \"\",\n"
         "                \"ca\": [\n"
         "                    \"ca\\u003c1\\u003e\\u0026.pem\"\n"
         "                ],\n"
         "                \"custom\": \"\"\n"
         "            },\n"
         "            \"connect\": {\n"
         "                \"address\": \"127.0.0.1\",\n"
         "                \"port\": 8080,\n"
         "                \"timeout\": 0,\n"
         "                \"tls\": false,\n"
         "                \"server-name\": \"\",\n"
         "                \"certs\": [],\n"
         "                \"server-verify\": \"\",\n"
         "                \"ca\": [],\n"
         "                \"custom\": \"\"\n"
         "            }\n"
         "        },\n"
         "        {\n"
         "            \"listen\": {\n"
         "                \"address\": \"::1\",\n"
         "                \"port\": 9443,\n"
         "                \"certs\": [],\n"
         "                \"client-auth\": \"\",\n"
         "                \"client-verify\": \"\",\n"
         "                \"ca\": [],\n"
         "                \"custom\": \"\"\n"
         "            },\n"
         "            \"connect\": {\n"
         "                \"address\": \"backend.example\",\n"
         "                \"port\": 443,\n"
         "                \"timeout\": 5,\n"
         "                \"tls\": true,\n"
         "                \"server-name\": \"" +
         kLongName +
         "\",\n"
         "                \"certs\": [\n"
         "                    {\n"
         "                        \"cert\": \"c.pem\",\n"
         "                        \"key\": \"c.key\",\n"
         "                        \"passphrase\": \"" +
         p[5] +
         "\"\n"
         "                    }\n"
         "                ],\n"
         "                \"server-verify\": \"\",\n"
         "                \"ca\": [],\n"
         "                \"custom\": \"min-version:1.2;\\nalpn:h2\"\n"
         "            }\n"
         "        }\n"
         "    ]\n"
         "}";
}

// One asterisk per byte, not per character: the two letters of "äö" take four bytes in UTF-8 and
// give "****". Blanks are masked like other bytes, and an empty phrase stays empty, so a reader
// can still tell that none is set. The entries match kClear index by index.
const std::vector<std::string> kMasked = {"***", "****", "***", "", "****", "***"};
const std::vector<std::string> kClear = {"abc", " ab ", "   ", "", "äö", "xyz"};

const char kRootMessage[] = "Displaying pass phrases requires running as root.";

// The path is expected exactly as given to --config: a relative name stays relative. In colour,
// the label is bold and the path uses a palette colour, each reset before the next part.
std::string Header(const std::string& path, bool mono) {
  if (mono) return "Configuration file: " + path + "\n";
  return "\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + path + "\033[0m\n";
}

class ShowConfig : public testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("main.json", kMainFile);
    dir_.Write("more.json", kIncludedFile);
  }

  RunOptions Opts() const {
    // Running inside the temporary directory lets tests pass bare names such as main.json, and
    // pointing HOME there keeps the user's real home out of the run.
    RunOptions opts;
    opts.env["HOME"] = dir_.Path();
    opts.cwd = dir_.Path();
    return opts;
  }

  RunResult Quillgate(const std::vector<std::string>& args) const {
    return RunQuillgate(args, Opts());
  }

  // What every run prints before its mode: the version notice and one newline.
  static std::string Lead(bool mono) { return ExpectedVersionNotice(mono) + "\n"; }

  // The test framework builds a new fixture for each test, so files written by one test are not
  // seen by another.
  TempDir dir_;
};

TEST_F(ShowConfig, MonoShowsTheDecodedRecordMaskedAndWrapped) {
  RunResult r = Quillgate({"--showcfg", "--mono", "--config", "main.json"});
  std::string p27(27, ' '), p32(32, ' ');
  std::string shown = EncodedMain(kMasked);
  // The plain display differs from the encoding only in the undone escapes and broken strings.
  shown.replace(shown.find("ca\\u003c1\\u003e\\u0026.pem"), 25, "ca<1>&.pem");
  const std::string quoted = "\"" + kLongName + "\"";
  // The value is 202 characters with its quotes and is cut into 87, 86 and 29. Indentation and key
  // take 31 columns, so the first piece ends at column 118 and its trailing blank at 119, within
  // the width of 120. Continuation lines are indented by 32, under the first character after the
  // opening quote, and 32 + 86 gives 118 again.
  shown.replace(shown.find(quoted), quoted.size(),
                quoted.substr(0, 87) + " \n" + p32 + quoted.substr(87, 86) + " \n" + p32 +
                    quoted.substr(173));
  // A line break inside a value is shown as a real one. The next line is indented by 27: 16 for
  // the nesting, 10 for the key with its colon and blank, and 1 for the opening quote.
  shown.replace(shown.find("min-version:1.2;\\nalpn:h2"), 25,
                "min-version:1.2;\n" + p27 + "alpn:h2");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Lead(true) + Header("main.json", true) + shown + "\n" + "\n");
  // The equality above already implies these two checks; when it fails, they tell whether loaded
  // file contents or an unrecognised key got into the display.
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.out.find("note"), std::string::npos);
}

TEST_F(ShowConfig, ColouredIsTheFormatterOutputWrittenAsReturned) {
  RunResult r = Quillgate({"--showcfg", "--config", dir_.Path() + "/main.json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The formatter gets the encoder's text with its escapes intact, unlike the hand-edited text of
  // the mono test. The expectation calls ColorJSON itself, so this test pins what surrounds the
  // colouring and the width of 120, not the colouring rules.
  EXPECT_EQ(r.out, Lead(false) + Header(dir_.Path() + "/main.json", false) +
                       ColorJSON(EncodedMain(kMasked), "", 120) + "\n");
}

TEST_F(ShowConfig, SmallFilesShowAbsentAndEmptyLists) {
  // A missing tunnel list shows as null and an empty one as [], but within a tunnel even explicit
  // null lists show as []. The last case also has no connect object, which is still displayed in
  // full with zero values.
  const struct {
    const char* name;
    const char* file;
    const char* shown;
  } cases[] = {
      {"no tunnels", "{}",
       "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": null\n}"},
      {"null file", "null",
       "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": null\n}"},
      {"empty tunnel list", "{\"tunnels\": []}",
       "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": []\n}"},
      {"explicit null lists become present",
       "{\"tunnels\": [{\"listen\": {\"certs\": null, \"ca\": null}}]}",
       "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": [\n        {\n"
       "            \"listen\": {\n                \"address\": \"\",\n                \"port\": "
       "0,\n"
       "                \"certs\": [],\n                \"client-auth\": \"\",\n"
       "                \"client-verify\": \"\",\n                \"ca\": [],\n"
       "                \"custom\": \"\"\n            },\n            \"connect\": {\n"
       "                \"address\": \"\",\n                \"port\": 0,\n"
       "                \"timeout\": 0,\n                \"tls\": false,\n"
       "                \"server-name\": \"\",\n                \"certs\": [],\n"
       "                \"server-verify\": \"\",\n                \"ca\": [],\n"
       "                \"custom\": \"\"\n            }\n        }\n    ]\n}"},
  };
  for (const auto& c : cases) {
    dir_.Write("small.json", c.file);
    // Puts --mono first and joins the file name with an equals sign, so these option forms are
    // covered as well.
    RunResult r = Quillgate({"--mono", "--showcfg", "--config=small.json"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, Lead(true) + Header("small.json", true) + c.shown + "\n\n") << c.name;
  }
}

TEST_F(ShowConfig, PassphraseOptionAsRootShowsThemInTheClear) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to show pass phrases";
  RunResult r = Quillgate({"--showcfg", "--mono", "--passphrase", "--config", "main.json"});
  EXPECT_EQ(r.status, 0);
  // PlainJSON makes the expected layout here, so this test is about the clear pass phrases; the
  // masked mono test spells the wrapping out by hand.
  std::string shown = PlainJSON(EncodedMain(kClear), 120);
  EXPECT_EQ(r.out, Lead(true) + Header("main.json", true) + shown + "\n");
  // The blanks around the phrase must survive, as they are part of it.
  EXPECT_NE(r.out.find("\"passphrase\": \" ab \""), std::string::npos);
}

// Runs the binary as an unprivileged user: directly when the tests are not root, else through
// setpriv with a copy of the binary where that user can reach it.
class ShowConfigAsUser : public ShowConfig {
 protected:
  void SetUp() override {
    ShowConfig::SetUp();
    // Leaves binary_ empty, which Wrap takes as the sign to run the built binary directly.
    if (getuid() != 0) return;
    binary_ = bin_.Path() + "/quillgate";
    std::error_code ec;
    std::filesystem::copy_file(BinaryPath(), binary_, ec);
    if (ec || chmod(binary_.c_str(), 0755) != 0) GTEST_SKIP() << "cannot copy the binary";
    // A trial run, so that a missing setpriv or a copy the user cannot execute skips the test
    // instead of looking like a wrong exit status. The :: is needed because testing::Test has a
    // member named Run that hides the helper.
    RunResult probe = ::Run(Wrap({"--version"}), Opts());
    if (probe.status != 0 || probe.out.find("QuillGate") == std::string::npos)
      GTEST_SKIP() << "cannot run as another user with setpriv: " << probe.err;
  }

  std::vector<std::string> Wrap(std::vector<std::string> args) const {
    if (binary_.empty()) {
      args.insert(args.begin(), BinaryPath());
      return args;
    }
    // The numeric ids need no account of that name on the host. Clearing the supplementary groups
    // keeps the child from retaining root's group rights.
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  RunResult AsUser(const std::vector<std::string>& args) const { return ::Run(Wrap(args), Opts()); }

  TempDir bin_;
  std::string binary_;
};

TEST_F(ShowConfigAsUser, PassphraseOptionAbortsBeforeAnyDisplay) {
  for (bool mono : {true, false}) {
    std::vector<std::string> args = {"--showcfg", "--passphrase", "--config", "main.json"};
    if (mono) args.push_back("--mono");
    RunResult r = AsUser(args);
    EXPECT_EQ(r.status, 3);
    // Only the version notice and an empty line reach standard output: the refusal comes before
    // even the header with the file's path, and its message goes to standard error.
    EXPECT_EQ(r.out, Lead(mono) + "\n");
    EXPECT_EQ(r.err, StatusLine(nullptr, true, 3, mono, kRootMessage));
  }
}

TEST_F(ShowConfigAsUser, PassphraseOptionDependsOnNonEmptyPassPhrases) {
  const struct {
    const char* passphrase;
    int status;
  } cases[] = {
      {"", 0},
      // A pass phrase of blanks is still what the key is decrypted with, so it is a secret.
      {"   ", 3},
      {"x", 3},
  };
  // The single phrase decides the outcome: with an empty one there is nothing to protect and the
  // display is allowed, while three blanks are refused just like "x".
  for (const auto& c : cases) {
    dir_.Write("one.json",
               std::string("{\"tunnels\": [{\"listen\": {\"certs\": [{\"passphrase\": \"") +
                   c.passphrase + "\"}]}}]}");
    RunResult r = AsUser({"--showcfg", "--passphrase", "--mono", "--config", "one.json"});
    EXPECT_EQ(r.status, c.status) << Quote(c.passphrase);
    if (c.status == 0)
      EXPECT_NE(r.out.find("\"passphrase\": \"\""), std::string::npos);
    else
      EXPECT_EQ(r.err, StatusLine(nullptr, true, 3, true, kRootMessage));
  }
  // Without the option the user sees the display, masked.
  RunResult r = AsUser({"--showcfg", "--mono", "--config", "main.json"});
  EXPECT_EQ(r.status, 0);
  // Four asterisks are the mask of " ab " and "äö"; the phrase "abc" must not appear anywhere in
  // the output.
  EXPECT_NE(r.out.find("\"passphrase\": \"****\""), std::string::npos);
  EXPECT_EQ(r.out.find("abc"), std::string::npos);
}

}  // namespace
