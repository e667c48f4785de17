// Certificate and key loading through the binary in --foreground mode: names resolved against
// the configuration's directory, pass phrases from the configuration, from piped input and from
// a real terminal, and every failure reported before the exit with code 2.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/key_pair.h"
#include "common/legacy_pem.h"
#include "support/process.h"
#include "support/pty.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Searched for in captured output to prove it is not echoed. Prompts contain "pass phrase: " with
// a colon, so they can't match this string by accident; a value that is part of a prompt would
// break those checks.
constexpr const char* kPass = "pass phrase 1";
// Closes the expected error output of failed loads in the tests that compare the whole text, so
// every byte matters, the newline included.
const std::string kFailed = "ABORTED: Failed read certiticate or private key files.\n";

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(QUILLGATE_FIXTURE_DIR) + "/" + name);
}

// Wrong pass phrases that the key's padding check rejects (about one in 256 would pass it and
// fail later, which would end the prompts early).
std::vector<std::string> WrongPhrases(const std::string& cert, const std::string& key, size_t n) {
  // May return fewer than n phrases, because it stops after 50 candidates. Callers therefore
  // assert the size before they index the result.
  std::vector<std::string> out;
  for (int i = 0; out.size() < n && i < 50; ++i) {
    std::string phrase = "wrong " + std::to_string(i);
    TlsKeyPair pair;
    Error err = X509KeyPair(Fixture(cert), Fixture(key), phrase, pair);
    // Only the exact incorrect-password error qualifies. A phrase that decrypts to garbage with
    // valid padding gives some other error, is skipped, and the next number is tried.
    if (err && err.Text() == kIncorrectPassword) out.push_back(phrase);
  }
  return out;
}

// A listening socket held by the test: a tunnel on its port cannot start, so a run that gets
// past loading ends soon instead of serving.
class HeldPort {
 public:
  // The zeroed address leaves the port at 0, so bind lets the kernel choose a free one and
  // getsockname reads the choice back. The calls must run in this order, and the || chain stops at
  // the first that fails. A constructor can't use the ASSERT macros, so a failure is recorded with
  // ADD_FAILURE and the test continues.
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot hold a port";
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// port. The port stays held until the test body has finished, which is what keeps the tunnels from
// starting.
class LoadFiles : public testing::Test {
 protected:
  // Copies a fixture into the temporary directory under name and returns its path.
  std::string Put(const std::string& fixture, const std::string& name) {
    return dir_.Write(name, Fixture(fixture));
  }

  // An empty pass leaves the passphrase key out altogether, which is how a test makes an encrypted
  // key lead to a prompt. File names go in exactly as given, surrounding blanks included, since
  // several tests depend on them.
  json Pair(const std::string& cert, const std::string& key, const std::string& pass = "") {
    json p = {{"cert", cert}, {"key", key}};
    if (!pass.empty()) p["passphrase"] = pass;
    return p;
  }

  // A tunnel listening on the held port; listen holds extra keys of the listen side.
  json Tunnel(json listen, json connect = json::object()) {
    // Both objects are taken by value, so the caller's json is unchanged and any address or port
    // it held is overwritten here. Port 1 on the connect side needs no server, because the
    // listener can't start and nothing gets forwarded.
    listen["address"] = "127.0.0.1";
    listen["port"] = port_.Port();
    connect["address"] = "127.0.0.1";
    connect["port"] = 1;
    return {{"listen", listen}, {"connect", connect}};
  }

  std::string Name() const {
    return "<127.0.0.1:" + std::to_string(port_.Port()) + " -> 127.0.0.1:1>";
  }

  // A name such as "conf/cfg.json" also moves the directory that relative file names start from.
  // Calling it again with the default name replaces the earlier configuration, as the table-driven
  // tests do for each case.
  std::string WriteConfig(const std::vector<json>& tunnels, const std::string& name = "cfg.json") {
    json config = json::object();
    config["tunnels"] = tunnels;
    return dir_.Write(name, config.dump());
  }

  // The default working directory is "/", so a relative name looked up there instead of beside the
  // configuration would not be found and the test would fail. Input is empty unless given, so a
  // prompt meets the end of input at once. A run still going after 10 seconds is stopped and
  // counts as timed out.
  RunResult Run(const std::string& config, const std::string& input = "",
                const std::string& cwd = "/") {
    RunOptions opts;
    opts.env["HOME"] = dir_.Path();
    opts.input = input;
    opts.cwd = cwd;
    opts.timeout = 10s;
    return RunQuillgate({"--foreground", "--mono", "--config", config}, opts);
  }

  // On a terminal, normal and error output arrive as one transcript, and each newline shows up as
  // "\r\n". Expected texts in the terminal tests are written that way.
  PtyChild RunOnTerminal(const std::string& config) {
    RunOptions opts;
    opts.env["HOME"] = dir_.Path();
    return PtyChild({BinaryPath(), "--foreground", "--mono", "--config", config}, opts);
  }

  // Loading passed: none of its messages, and the run went on to later steps, which end it
  // with another status (the held port keeps the tunnel from starting) or leave it running.
  static void ExpectLoaded(const RunResult& r) {
    // Status 2 is kept for loading failures. Any other positive status passes, and so does a
    // timeout; a status of 0 without a timeout does not, since the held port should have made the
    // run fail.
    EXPECT_NE(r.status, 2) << r.err;
    EXPECT_TRUE(r.status > 0 || r.timedOut) << r.err;
    // Fragments rather than whole messages, so that one entry covers several: "Failed to read "
    // matches the certificate, key and CA warnings of both sides. Unknown policy words are not
    // covered, so the policy test looks for them itself.
    for (const char* text :
         {"Failed to read ", "Failed to load ", "Falied to load ", "file is required",
          "private file is required", "CA certificate is required", "Failed read certiticate"})
      EXPECT_EQ(r.err.find(text), std::string::npos) << r.err;
  }

  TempDir dir_;
  HeldPort port_;
};

TEST_F(LoadFiles, RelativeAbsoluteAndParentNamesResolveAgainstTheConfigDirectory) {
  Put("rsa.pem", "conf/certs/rsa.pem");
  Put("rsa.key", "keys/rsa.key");
  std::string ca = Put("ca.pem", "abs/ca.pem");
  std::string doubled = dir_.Path() + "//abs/ca.pem";
  // The base is conf/, so "../keys/rsa.key" leads to keys/rsa.key and "./certs/../../abs/ca.pem"
  // to abs/ca.pem. The blanks around the certificate name and the policy word must be ignored.
  // Since client certificates are required, the CA list has to load too.
  json t = Tunnel({{"certs", {Pair(" certs/rsa.pem ", "../keys/rsa.key")}},
                   {"ca", {doubled, "./certs/../../abs/ca.pem"}},
                   {"client-auth", " Required "}});
  std::string config = WriteConfig({t}, "conf/cfg.json");
  ExpectLoaded(Run(config));                                 // absolute configuration path
  ExpectLoaded(Run("conf/cfg.json", "", dir_.Path()));       // relative to the working directory
  ExpectLoaded(Run("cfg.json", "", dir_.Path() + "/conf"));  // a bare file name
  // Relative names never resolve against the working directory.
  RunResult r = Run("../conf/cfg.json", "", dir_.Path() + "/keys");
  // The working directory is keys/, which has no certs/ below it, so resolving there would report
  // a missing certificate.
  ExpectLoaded(r);
}

TEST_F(LoadFiles, EncryptedKeyOpensWithThePassPhraseOfTheConfiguration) {
  Put("rsa.pem", "rsa.pem");
  Put("rsa-aes128.key", "rsa.key");
  Put("ec.pem", "ec.pem");
  Put("ec-aes256.key", "ec.key");
  // One encrypted key on each side, with different key types and ciphers. The connect side needs
  // "tls": true, as its files are otherwise skipped and its pass phrase would go untested.
  json t = Tunnel({{"certs", {Pair("rsa.pem", "rsa.key", kPass)}}},
                  {{"tls", true}, {"certs", {Pair("ec.pem", "ec.key", kPass)}}});
  RunResult r = Run(WriteConfig({t}));
  ExpectLoaded(r);
  // No prompt was printed, so both phrases came from the configuration.
  EXPECT_EQ(r.err.find("pass phrase"), std::string::npos);
}

TEST_F(LoadFiles, PipedPassPhrasesReachThePromptsInOrder) {
  Put("rsa.pem", "rsa.pem");
  Put("rsa-des.key", "a.key");
  Put("rsa-des3.key", "b.key");
  // The phrase must fail the padding check, or the first key would not be asked for a second time
  // and the later answers would shift.
  auto wrong = WrongPhrases("rsa.pem", "rsa-des.key", 1);
  ASSERT_EQ(wrong.size(), 1u);
  json t = Tunnel({{"certs", {Pair("rsa.pem", "a.key"), Pair("rsa.pem", "b.key")}}});
  // Three lines for two keys: a.key uses up the wrong phrase and the first right one, b.key the
  // last. Reading ahead at one prompt must not lose the lines meant for the next.
  RunResult r = Run(WriteConfig({t}), wrong[0] + "\n" + kPass + "\n" + kPass + "\n");
  ExpectLoaded(r);
  // Position 0 means that the prompts come first, with no warning before or between them.
  EXPECT_EQ(r.err.find("Enter a.key pass phrase: \nEnter a.key pass phrase: \n"
                       "Enter b.key pass phrase: \n"),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find(kPass), std::string::npos);
}

TEST_F(LoadFiles, InputAtItsEndGivesThreeFailedPromptsThenTheAbort) {
  Put("rsa.pem", "rsa.pem");
  Put("rsa-aes192.key", "k.key");
  // The leading blank is deliberate: the file is found as k.key, yet the prompt shows the name as
  // configured, hence the two spaces in the expected text.
  json t = Tunnel({{"certs", {Pair("rsa.pem", " k.key")}}});
  RunResult r = Run(WriteConfig({t}));
  EXPECT_EQ(r.status, 2);
  std::string prompt = "Enter  k.key pass phrase: \n";
  EXPECT_EQ(r.err, prompt + prompt + prompt +
                       "WARNING: Failed to load server certificate: rsa.pem.\n"
                       "         Error: x509: decryption password incorrect.\n" +
                       kFailed);
}

TEST_F(LoadFiles, TerminalPromptReadsThePassPhraseWithEchoOff) {
  Put("rsa.pem", "rsa.pem");
  Put("rsa-aes256.key", "rsa.key");
  std::string config = WriteConfig({Tunnel({{"certs", {Pair("rsa.pem", "rsa.key")}}})});
  PtyChild child = RunOnTerminal(config);
  ASSERT_TRUE(child.WaitFor("Enter rsa.key pass phrase: ")) << child.Transcript();
  // The prompt can appear before echo is switched off, and a phrase typed in that gap would be
  // echoed. The loop waits up to 2 seconds, 200 steps of 10 ms.
  for (int i = 0; i < 200 && child.EchoOn(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child.EchoOn());
  child.Type(std::string(kPass) + "\n");
  auto r = child.Wait();
  ASSERT_TRUE(r) << child.Transcript();
  // The transcript takes the place of the error output that ExpectLoaded searches. The run is
  // marked as not timed out, so it must have ended with a positive status other than 2.
  ExpectLoaded(RunResult{r->status, 0, false, "", r->out});
  EXPECT_EQ(r->out.find(kPass), std::string::npos) << "the pass phrase was echoed";
  // The first and last match are the same only if there is a single prompt; WaitFor has already
  // shown that there is one.
  EXPECT_EQ(r->out.find("pass phrase: "), r->out.rfind("pass phrase: ")) << "asked twice";
  EXPECT_TRUE(child.EchoOn());
}

TEST_F(LoadFiles, ThreeWrongAnswersOnTheTerminalEndWithExitTwo) {
  Put("rsa.pem", "rsa.pem");
  Put("rsa-des3.key", "rsa.key");
  auto wrong = WrongPhrases("rsa.pem", "rsa-des3.key", 3);
  ASSERT_EQ(wrong.size(), 3u);
  PtyChild child = RunOnTerminal(WriteConfig({Tunnel({{"certs", {Pair("rsa.pem", "rsa.key")}}})}));
  for (int i = 0; i < 3; ++i) {
    // The transcript keeps earlier prompts, so the count rises with each round; waiting for just
    // one would succeed at once on the second and third rounds.
    ASSERT_TRUE(child.WaitFor("Enter rsa.key pass phrase: ", i + 1)) << child.Transcript();
    for (int k = 0; k < 200 && child.EchoOn(); ++k) std::this_thread::sleep_for(10ms);
    child.Type(wrong[i] + "\n");
  }
  auto r = child.Wait();
  ASSERT_TRUE(r) << child.Transcript();
  EXPECT_EQ(r->status, 2);
  EXPECT_NE(r->out.find("WARNING: Failed to load server certificate: rsa.pem.\r\n"
                        "         Error: x509: decryption password incorrect.\r\n"),
            std::string::npos)
      << r->out;
  for (const auto& w : wrong) EXPECT_EQ(r->out.find(w), std::string::npos);
}

TEST_F(LoadFiles, InterruptAtThePromptRestoresEchoAndStopsAsking) {
  Put("rsa.pem", "rsa.pem");
  Put("rsa-aes128.key", "rsa.key");
  Put("rsa-aes256.key", "second.key");
  PtyChild child = RunOnTerminal(WriteConfig(
      {Tunnel({{"certs", {Pair("rsa.pem", "rsa.key"), Pair("rsa.pem", "second.key")}}})}));
  ASSERT_TRUE(child.WaitFor("Enter rsa.key pass phrase: ")) << child.Transcript();
  for (int i = 0; i < 200 && child.EchoOn(); ++i) std::this_thread::sleep_for(10ms);
  // Fatal on purpose: if echo had not been off, the check at the end that it is on again would
  // prove nothing.
  ASSERT_FALSE(child.EchoOn());
  // Byte 3 is Ctrl-C. The run must turn it into an ordinary loading failure with status 2 instead
  // of dying from the signal, and must not go on to ask for second.key.
  child.Type("\x03");
  auto r = child.Wait();
  ASSERT_TRUE(r) << child.Transcript();
  EXPECT_EQ(r->status, 2) << r->out;
  EXPECT_NE(r->out.find("WARNING: Failed to load server certificate: rsa.pem.\r\n"
                        "         Error: Interrupted.\r\n"),
            std::string::npos)
      << r->out;
  EXPECT_EQ(r->out.find("second.key pass phrase"), std::string::npos) << r->out;
  EXPECT_TRUE(child.EchoOn());
}

TEST_F(LoadFiles, EveryProblemIsReportedBeforeTheAbort) {
  std::string dir = dir_.Path();
  Put("rsa.pem", "rsa.pem");
  Put("rsa.key", "rsa.key");
  Put("text.txt", "text.txt");
  Put("ca.pem", "ca.pem");
  std::filesystem::create_directories(dir + "/adir");
  struct Case {
    const char* name;
    json tunnel;
    std::string expected;
  };
  const std::string n = Name();
  // Expected texts list the warnings in order. A file that can't be read doesn't stop its pair:
  // loading goes on with empty content, which adds the "failed to find any PEM data" warning. Read
  // warnings show the resolved path, load warnings the configured name, so the blank name " "
  // leaves two spaces before the full stop. A blank CA entry stays an empty path and isn't joined
  // to the directory. In the CA case rsa.pem passes and only text.txt is reported.
  const Case cases[] = {
      {"missing certificate file", Tunnel({{"certs", {Pair("missing.pem", "rsa.key")}}}),
       "WARNING: Failed to read server certificate file: " + dir +
           "/missing.pem.\n"
           "         Error: open " +
           dir +
           "/missing.pem: no such file or directory.\n"
           "WARNING: Failed to load server certificate: missing.pem.\n"
           "         Error: tls: failed to find any PEM data in certificate input.\n"},
      {"key name is a directory", Tunnel({{"certs", {Pair("rsa.pem", "adir")}}}),
       "WARNING: Failed to read server private key file: " + dir +
           "/adir.\n"
           "         Error: read " +
           dir +
           "/adir: is a directory.\n"
           "WARNING: Failed to load server certificate: rsa.pem.\n"
           "         Error: tls: failed to find any PEM data in key input.\n"},
      {"blank names", Tunnel({{"certs", {Pair(" ", "")}}}),
       "WARNING: The server certificate file is required: 0:" + n +
           " - 0.\n"
           "WARNING: The server private file is required: 0:" +
           n +
           " - 0.\n"
           "WARNING: Failed to load server certificate:  .\n"
           "         Error: tls: failed to find any PEM data in certificate input.\n"},
      {"CA file without a certificate", Tunnel({{"ca", {"rsa.pem", "text.txt"}}}),
       "WARNING: Falied to load CA certificate file: " + dir + "/text.txt.\n"},
      {"blank CA entry", Tunnel({{"ca", {""}}}),
       "WARNING: Failed to read CA certificate file: .\n"
       "         Error: open : no such file or directory.\n"},
      {"CA required for client certificates",
       Tunnel({{"certs", {Pair("rsa.pem", "rsa.key")}}, {"client-auth", " Optional"}}),
       "WARNING: The CA certificate is required to validate client certificates: 0:" + n + ".\n"},
      {"client side problems, after the server side's",
       Tunnel({{"ca", {"text.txt"}}},
              {{"tls", true}, {"certs", {Pair("rsa.pem", "nokey")}}, {"ca", {"none.pem"}}}),
       "WARNING: Falied to load CA certificate file: " + dir +
           "/text.txt.\n"
           "WARNING: Failed to read client private key file: " +
           dir +
           "/nokey.\n"
           "         Error: open " +
           dir +
           "/nokey: no such file or directory.\n"
           "WARNING: Failed to load client certificate: rsa.pem.\n"
           "         Error: tls: failed to find any PEM data in key input.\n"
           "WARNING: Failed to read CA certificate file: " +
           dir +
           "/none.pem.\n"
           "         Error: open " +
           dir + "/none.pem: no such file or directory.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(WriteConfig({c.tunnel}));
    EXPECT_EQ(r.status, 2);
    // Comparing the whole output also catches extra, repeated or reordered warnings.
    EXPECT_EQ(r.err, c.expected + kFailed);
  }
}

// A misspelt policy word fails the tunnel, as a missing CA does: it must never leave a
// listener that asks for no certificate or pins none. Words of the tables start, in any case.
TEST_F(LoadFiles, PolicyWordsOutsideTheTablesAreRefused) {
  Put("rsa.pem", "rsa.pem");
  Put("rsa.key", "rsa.key");
  Put("ca.pem", "ca.pem");
  const std::string n = Name();
  const std::string authList = " (no, request, any, optional or required): 0:" + n + ".\n";
  const std::string verifyList = " (cert, or empty for none): 0:" + n + ".\n";
  // Words are trimmed, lowercased and then matched whole, so "require" is refused although
  // "required" exists. The warning shows the word in that form: " Mandatory " becomes "mandatory".
  // Control characters are escaped, so the ESC in "ne\033[2J" is printed as \x1b and can't act on
  // a terminal. Both words are checked even if the first is refused, client-auth being reported
  // first.
  struct {
    const char* clientAuth;
    const char* clientVerify;
    std::string expected;  // "" when the tunnel starts
  } cases[] = {
      {"require", "cert", "WARNING: Unknown client-auth policy \"require\"" + authList},
      {" Mandatory ", "", "WARNING: Unknown client-auth policy \"mandatory\"" + authList},
      {"yes", "", "WARNING: Unknown client-auth policy \"yes\"" + authList},
      {"required", "certs", "WARNING: Unknown client-verify policy \"certs\"" + verifyList},
      {"request", "any", "WARNING: Unknown client-verify policy \"any\"" + verifyList},
      {"ne\033[2J", "yes",
       "WARNING: Unknown client-auth policy \"ne\\x1b[2j\"" + authList +
           "WARNING: Unknown client-verify policy \"yes\"" + verifyList},
      {"", "", ""},
      {" \t", "  ", ""},
      {"NO", "", ""},
      {" Request", "Cert ", ""},
      {"ANY", "", ""},
      {"optional\n", "CERT", ""},
      {" REQUIRED ", " cert", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("client-auth \"") + c.clientAuth + "\", client-verify \"" +
                 c.clientVerify + "\"");
    // A CA is supplied in every case, so "optional" and "required" don't fail for lack of one and
    // the policy words alone decide the result.
    json listen = {{"certs", {Pair("rsa.pem", "rsa.key")}},
                   {"client-auth", c.clientAuth},
                   {"client-verify", c.clientVerify},
                   {"ca", {"ca.pem"}}};
    RunResult r = Run(WriteConfig({Tunnel(listen)}));
    if (c.expected.empty()) {
      ExpectLoaded(r);
      EXPECT_EQ(r.err.find("Unknown"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, c.expected + kFailed);
    }
  }
}

TEST_F(LoadFiles, OnlyTheFirstFailingTunnelIsReported) {
  Put("rsa.pem", "rsa.pem");
  Put("rsa.key", "rsa.key");
  // Loads without a CA, because "request" doesn't call for one, unlike "optional" and "required".
  // Placed first, it shows that a tunnel that passes doesn't end the checks.
  json good = Tunnel({{"certs", {Pair("rsa.pem", "rsa.key")}}, {"client-auth", "request"}});
  json first = Tunnel({{"ca", {"first.pem"}}});
  json second = Tunnel({{"ca", {"second.pem"}}});
  RunResult r = Run(WriteConfig({good, first, second}));
  EXPECT_EQ(r.status, 2);
  // Within one tunnel all problems are listed, but the next tunnel is not examined after a
  // failure: second.pem is missing too and must not appear.
  EXPECT_EQ(r.err, "WARNING: Failed to read CA certificate file: " + dir_.Path() +
                       "/first.pem.\n         Error: open " + dir_.Path() +
                       "/first.pem: no such file or directory.\n" + kFailed);
}

TEST_F(LoadFiles, PlainBackendFilesAreNotRead) {
  Put("rsa.pem", "rsa.pem");
  Put("rsa.key", "rsa.key");
  // Each name on the connect side would cause a warning if used: two files that don't exist and a
  // blank key. With "tls" false, none of them may be looked at.
  json t = Tunnel({{"certs", {Pair("rsa.pem", "rsa.key")}}},
                  {{"tls", false}, {"certs", {Pair("nothere.pem", "")}}, {"ca", {"no.pem"}}});
  ExpectLoaded(Run(WriteConfig({t})));
}

}  // namespace
