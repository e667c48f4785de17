// No secret leaves the program except through the hand-off file: every mode of the command line
// runs with known pass phrases (typed on a terminal, piped, written in the configuration) and
// known keys, with a private TMPDIR, and afterwards everything it wrote is searched: standard
// output and error (or the terminal's transcript), every file left in TMPDIR, and every file
// that appeared or changed in the configuration's directory. The secrets are searched for as
// pass phrases, as the base64 lines of the key files (encrypted and plain), and as the plain
// keys' DER in raw bytes and in hexadecimal, piece by piece.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/key_pair.h"
#include "common/legacy_pem.h"
#include "common/pem.h"
#include "support/net.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/tls_server.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Hostile(const std::string& name) {
  return std::string(QUILLGATE_FIXTURE_DIR) + "/hostile/" + name;
}

const std::string kTerminalPass = ReadFile(Hostile("terminal-pass.txt"));
const std::string kConfigPass = ReadFile(Hostile("config-pass.txt"));
// A pass phrase written as a JSON number, which the configuration refuses.
const std::string kNumericPass = "7340912265";

std::string Hex(std::string_view bytes, const char* digits) {
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Secret {
  std::string what;
  std::string bytes;
};

// Every form of every secret that could be printed or stored.
std::vector<Secret> AllSecrets() {
  std::vector<Secret> secrets = {{"the pass phrase typed at the prompt", kTerminalPass},
                                 {"the pass phrase of the configuration", kConfigPass},
                                 {"the numeric pass phrase", kNumericPass}};
  for (const char* key :
       {"secret.key", "secret-client.key", "secret-plain.key", "secret-client-plain.key"}) {
    std::string pem = ReadFile(Hostile(key));
    std::istringstream lines(pem);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n)
      if (line.size() >= 16 && !line.starts_with("-----") && line.find(':') == std::string::npos)
        secrets.push_back({std::string(key) + ", base64 line " + std::to_string(n), line});
    if (std::string_view(key).find("plain") == std::string_view::npos) continue;
    std::string_view rest = pem;
    std::optional<PemBlock> block = DecodePem(rest, rest);
    EXPECT_TRUE(block) << key;
    if (!block) continue;
    const std::string& der = block->Bytes;
    for (size_t at = 0; at + 16 <= der.size(); at += 16) {
      std::string piece = der.substr(at, 16), where = " at byte " + std::to_string(at);
      secrets.push_back({std::string(key) + ", DER" + where, piece});
      secrets.push_back(
          {std::string(key) + ", DER in hex" + where, Hex(piece, "0123456789abcdef")});
      secrets.push_back(
          {std::string(key) + ", DER in HEX" + where, Hex(piece, "0123456789ABCDEF")});
    }
  }
  return secrets;
}

// The secrets found in text, by name; `allowed` names those the output may hold by design.
std::vector<std::string> Leaks(const std::string& text, const std::set<std::string>& allowed = {}) {
  static const std::vector<Secret> secrets = AllSecrets();
  std::vector<std::string> found;
  for (const Secret& s : secrets)
    if (!allowed.count(s.what) && text.find(s.bytes) != std::string::npos) found.push_back(s.what);
  return found;
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "; ") + n;
  return out;
}

// One TLS round trip through a listener, not verifying it: it only has to be served.
bool TlsRoundTrip(int port) {
  Socket s = Connect(port);
  if (s.Get() < 0) return false;
  timeval limit{5, 0};
  setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), s.Get());
  char back[4] = {};
  bool ok = SSL_connect(ssl.get()) == 1 && SSL_write(ssl.get(), "ping", 4) == 4 &&
            SSL_read(ssl.get(), back, 4) == 4 && std::string_view(back, 4) == "ping";
  ERR_clear_error();
  return ok;
}

// Wrong pass phrases that the key's padding check rejects, so that each one asks again.
std::vector<std::string> WrongPhrases(size_t count) {
  std::string cert = ReadFile(Hostile("secret.pem")), key = ReadFile(Hostile("secret.key"));
  std::vector<std::string> out;
  for (int i = 0; out.size() < count && i < 50; ++i) {
    std::string phrase = "Wrong guess " + std::to_string(i) + " of a phrase";
    TlsKeyPair pair;
    Error err = X509KeyPair(cert, key, phrase, pair);
    if (err && err.Text() == kIncorrectPassword) out.push_back(phrase);
  }
  return out;
}

std::string PidIn(const std::string& output) {
  std::smatch m;
  return std::regex_search(output, m, std::regex("QuillGate PID: (\\d+)")) ? m[1].str() : "";
}

class Secrets : public testing::Test {
 protected:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // a launched daemon becomes this process's child
    conf_ = base_.Path() + "/conf";
    tmp_ = base_.Path() + "/tmp";
    fs::create_directories(conf_);
    fs::create_directories(base_.Path() + "/home");
    fs::create_directories(tmp_);
    chmod(tmp_.c_str(), 01777);
    for (const char* name :
         {"secret.pem", "secret.key", "secret-client.pem", "secret-client.key", "root.pem"})
      Put(name, ReadFile(Hostile(name)), 0600);
    if (geteuid() == 0) {
      passwd* nobody = getpwnam("nobody");
      ASSERT_NE(nobody, nullptr);
      runAs_ = RunAs{nobody->pw_name, nobody->pw_uid, nobody->pw_gid};
    }
    ASSERT_TRUE(backend_.Ready());
  }
  void TearDown() override {
    for (pid_t pid : daemons_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // A file in the configuration's directory that the search leaves alone while unchanged.
  std::string Put(const std::string& name, const std::string& text, int mode = 0644) {
    inputs_[conf_ + "/" + name] = text;
    return base_.Write("conf/" + name, text, mode);
  }

  // The tunnel: TLS with the key opened at the prompt, to a TLS backend that requires the
  // client certificate whose pass phrase is configured. With loaded pairs, as a hand-off
  // carries them, the CA goes with its text too.
  json Tunnel(int port, const json& listenPair, const json& connectPair) const {
    json t = {{"listen", {{"address", "127.0.0.1"}, {"port", port}, {"certs", {listenPair}}}},
              {"connect",
               {{"address", "127.0.0.1"},
                {"port", backend_.Port()},
                {"tls", true},
                {"timeout", 5},
                {"certs", {connectPair}},
                {"ca", {"root.pem"}}}}};
    if (connectPair.contains("key_pem"))
      t["connect"]["ca_pem"] = {
          {{"cert", conf_ + "/root.pem"}, {"cert_pem", ReadFile(Hostile("root.pem"))}}};
    return t;
  }
  static json FilePairs(bool listen) {
    if (listen) return {{"cert", "secret.pem"}, {"key", "secret.key"}};
    return {
        {"cert", "secret-client.pem"}, {"key", "secret-client.key"}, {"passphrase", kConfigPass}};
  }
  // A configuration as a launcher hands it over: the files' contents and the pass phrases.
  json LoadedPair(bool listen, const std::string& passphrase) const {
    std::string cert = listen ? "secret.pem" : "secret-client.pem";
    std::string key = listen ? "secret.key" : "secret-client.key";
    return {{"cert", conf_ + "/" + cert},
            {"key", conf_ + "/" + key},
            {"cert_pem", ReadFile(Hostile(cert))},
            {"key_pem", ReadFile(Hostile(key))},
            {"passphrase", passphrase}};
  }
  std::string Config(const std::string& name, int port, json listenPair, json connectPair) {
    json config = {{"tunnels", {Tunnel(port, listenPair, connectPair)}}};
    if (runAs_) config["user"] = runAs_->name;
    return Put(name, config.dump(1));
  }
  std::string GoodConfig(int port) {
    return Config("good.json", port, FilePairs(true), FilePairs(false));
  }
  // The hand-off file's text for the good configuration, as the launcher writes it.
  json HandOff(int port) const {
    return {{"tunnels",
             {Tunnel(port, LoadedPair(true, kTerminalPass), LoadedPair(false, kConfigPass))}}};
  }

  RunOptions Options(const std::string& input = "") const {
    RunOptions opts;
    opts.env["TMPDIR"] = tmp_;
    opts.env["HOME"] = base_.Path() + "/home";
    opts.cwd = conf_;
    opts.input = input;
    opts.timeout = 20s;
    return opts;
  }
  RunResult Run(const std::string& what, const std::vector<std::string>& args,
                const std::string& input = "") {
    RunResult r = RunQuillgate(args, Options(input));
    Record(what, r.out + r.err);
    return r;
  }
  // A run as the daemon's user (tests as root only), recorded like Run's.
  RunResult RunAsDaemonUser(const std::string& what, const std::vector<std::string>& args,
                            const std::string& input = "") {
    std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(runAs_->uid),
                                        "--regid=" + std::to_string(runAs_->gid), "--clear-groups",
                                        BinaryPath()};
    command.insert(command.end(), args.begin(), args.end());
    RunResult r = ::Run(command, Options(input));
    Record(what, r.out + r.err);
    return r;
  }
  void Record(const std::string& what, const std::string& text) {
    outputs_.push_back({what, text});
  }

  // Types the pass phrase at the prompt once the terminal no longer echoes.
  static bool Answer(PtyChild& child, const std::string& phrase, int prompt = 1) {
    if (!child.WaitFor("Enter secret.key pass phrase: ", prompt)) return false;
    for (int i = 0; i < 200 && child.EchoOn(); ++i) std::this_thread::sleep_for(10ms);
    if (child.EchoOn()) return false;
    child.Type(phrase + "\n");
    return true;
  }

  // The client certificate the backend saw last was the configured one: its key was opened.
  void ExpectBackendSawTheClientCertificate(size_t sessions) {
    auto seen = backend_.Sessions(sessions);
    ASSERT_EQ(seen.size(), sessions);
    EXPECT_EQ(seen.back().clientCertDer, CertificateDer(Hostile("secret-client.pem")));
  }

  // The launcher on a terminal, started by a shell as from a console: the shell stays the
  // terminal's session leader, so the launcher's exit hangs up nobody, and it prints the
  // launcher's exit status.
  std::unique_ptr<PtyChild> Launcher(const std::string& config, const RunOptions& opts) {
    return std::make_unique<PtyChild>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "\"$0\" \"$@\"; echo \"launcher exit $?\"; exec sleep 60",
                                 BinaryPath(), "--mono", "--show-pid", "--config", config},
        opts);
  }

  void KeepDaemon(const std::string& pid) {
    if (!pid.empty()) daemons_.push_back(std::stoi(pid));
  }
  // Stops a daemon this test launched with SIGTERM; its exit status.
  int StopDaemon(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::erase(daemons_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> FilesBelow(const std::string& dir) const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
    return files;
  }

  // The search, after the runs: outputs, TMPDIR, and what is new in the configuration's
  // directory. `allowed` holds per output the secrets it shows by design.
  void ExpectNoSecretAnywhere(const std::map<std::string, std::set<std::string>>& allowed = {}) {
    ASSERT_FALSE(outputs_.empty());
    for (const auto& [what, text] : outputs_) {
      auto it = allowed.find(what);
      std::vector<std::string> found =
          Leaks(text, it == allowed.end() ? std::set<std::string>{} : it->second);
      EXPECT_TRUE(found.empty()) << what << " shows " << Join(found) << ":\n" << text;
    }
    for (const std::string& file : FilesBelow(tmp_)) {
      std::vector<std::string> found = Leaks(ReadFile(file));
      ADD_FAILURE() << "left in TMPDIR: " << file
                    << (found.empty() ? "" : ", holding " + Join(found));
    }
    for (const std::string& file : FilesBelow(conf_)) {
      auto input = inputs_.find(file);
      std::string text = ReadFile(file);
      if (input != inputs_.end() && input->second == text) continue;
      std::vector<std::string> found = Leaks(text);
      EXPECT_TRUE(found.empty()) << file << " holds " << Join(found);
    }
  }

  TempDir base_;
  std::string conf_, tmp_;
  struct RunAs {
    std::string name;
    uid_t uid;
    gid_t gid;
  };
  std::optional<RunAs> runAs_;  // the daemon's user when the tests run as root
  TlsServer backend_{Hostile("backend.pem"), Hostile("backend.key"), ClientCertPolicy::kRequire};
  std::map<std::string, std::string> inputs_;
  std::vector<std::pair<std::string, std::string>> outputs_;
  std::vector<pid_t> daemons_;
};

TEST_F(Secrets, ScreensAndRefusedCommandLinesShowNone) {
  std::string config = GoodConfig(FreePort());
  std::string loaded = Config("loaded.json", FreePort(), LoadedPair(true, kTerminalPass),
                              LoadedPair(false, kConfigPass));
  const std::vector<std::vector<std::string>> runs = {
      {"--version", "--config", config},
      {"--version", "--mono", "--config", config},
      {"--help", "--config", config},
      {"-h", "--config", config},
      {"--hlp", "--config", config},
      {"--version", "--help", "--config", config},
      {"--showcfg", "--config", config},
      {"--showcfg", "--mono", "--config", config},
      {"--showcfg", "--mono", "--config", loaded},
  };
  for (const auto& args : runs) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    RunResult r = Run(what, args);
    EXPECT_FALSE(r.timedOut) << what;
  }
  // Shown to root by design, and refused to anyone else; the key material never.
  RunResult shown =
      Run("--showcfg --passphrase", {"--showcfg", "--passphrase", "--mono", "--config", loaded});
  if (geteuid() == 0) {
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find(kConfigPass), std::string::npos) << shown.out;
    RunResult refused = RunAsDaemonUser("--showcfg --passphrase by another user",
                                        {"--showcfg", "--passphrase", "--mono", "--config",
                                         base_.Write("public/loaded.json", ReadFile(loaded))});
    EXPECT_EQ(refused.status, 3) << refused.err;
  } else {
    EXPECT_EQ(shown.status, 3) << shown.err;
  }
  ExpectNoSecretAnywhere(
      {{"--showcfg --passphrase",
        {"the pass phrase typed at the prompt", "the pass phrase of the configuration"}}});
}

TEST_F(Secrets, ForegroundOnATerminalShowsNone) {
  int port = FreePort();
  PtyChild child({BinaryPath(), "--foreground", "--show-pid", "--config", GoodConfig(port)},
                 Options());
  ASSERT_TRUE(Answer(child, kTerminalPass)) << child.Transcript();
  ASSERT_TRUE(child.WaitFor("Start successfully.")) << child.Transcript();
  ASSERT_TRUE(WaitListening(port));
  EXPECT_TRUE(TlsRoundTrip(port)) << child.Transcript();
  ExpectBackendSawTheClientCertificate(1);
  kill(child.Pid(), SIGTERM);
  auto r = child.Wait();
  ASSERT_TRUE(r) << child.Transcript();
  EXPECT_EQ(r->status, 0) << r->out;
  Record("foreground on a terminal", r->out);
  ExpectNoSecretAnywhere();
}

TEST_F(Secrets, LauncherHandsThemOnlyToThePrivateHandOffFile) {
  int port = FreePort();
  auto launcher = Launcher(GoodConfig(port), Options());
  ASSERT_TRUE(Answer(*launcher, kTerminalPass)) << launcher->Transcript();
  ASSERT_TRUE(launcher->WaitFor("launcher exit ")) << launcher->Transcript();
  EXPECT_TRUE(launcher->WaitFor("launcher exit 0")) << launcher->Transcript();
  ASSERT_TRUE(launcher->WaitFor("Start successfully.")) << launcher->Transcript();
  std::string pid = PidIn(launcher->Transcript());
  ASSERT_NE(pid, "") << launcher->Transcript();
  KeepDaemon(pid);
  ASSERT_TRUE(WaitListening(port));
  EXPECT_TRUE(TlsRoundTrip(port)) << launcher->Transcript();
  ExpectBackendSawTheClientCertificate(1);
  EXPECT_TRUE(FilesBelow(tmp_).empty()) << "the daemon removes the hand-off file";
  EXPECT_EQ(StopDaemon(std::stoi(pid)), 0);
  Record("launcher and daemon on a terminal", launcher->Transcript());
  ExpectNoSecretAnywhere();
}

// A field of /proc/PID/stat, counted from 1 as in proc(5); the command name may hold blanks.
std::string StatField(pid_t pid, int field) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string value;
  for (int i = 3; i <= field && rest >> value; ++i) {
  }
  return value;
}

std::string Link(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// The run-as user's own processes must not reach into the daemon or through it: it is not
// dumpable (its /proc entries belong to root, so ptrace and /proc/PID/mem are refused), it has
// no controlling terminal (no keystrokes pushed into root's shell), and its messages still
// reach the terminal through the descriptors the launcher had. The launcher, while it asks,
// writes no core dump.
TEST_F(Secrets, TheDaemonLeavesTheTerminalAndCannotBeInspectedByItsUser) {
  if (!runAs_) GTEST_SKIP() << "the daemon runs as another user only when the tests run as root";
  int port = FreePort();
  PtyChild launcher({BinaryPath(), "--mono", "--show-pid", "--config", GoodConfig(port)},
                    Options());
  ASSERT_TRUE(launcher.WaitFor("Enter secret.key pass phrase: ")) << launcher.Transcript();
  std::string limits = ReadFile("/proc/" + std::to_string(launcher.Pid()) + "/limits");
  EXPECT_TRUE(std::regex_search(limits, std::regex("Max core file size +0 +0 "))) << limits;
  const std::string terminal = Link("/proc/" + std::to_string(launcher.Pid()) + "/fd/2");
  ASSERT_TRUE(Answer(launcher, kTerminalPass)) << launcher.Transcript();
  ASSERT_TRUE(launcher.WaitFor("Start successfully.")) << launcher.Transcript();
  std::string pidText = PidIn(launcher.Transcript());
  ASSERT_NE(pidText, "") << launcher.Transcript();
  KeepDaemon(pidText);
  pid_t pid = std::stoi(pidText);
  const std::string proc = "/proc/" + pidText;

  // The directory itself keeps the process's user (as ps reads it); what is in it does not.
  for (const char* entry : {"mem", "environ", "fd", "maps", "status"}) {
    struct stat st {};
    ASSERT_EQ(stat((proc + "/" + entry).c_str(), &st), 0) << entry;
    EXPECT_EQ(st.st_uid, 0u) << entry << ": the daemon is dumpable";
  }
  EXPECT_NE(ReadFile(proc + "/status").find("Uid:\t" + std::to_string(runAs_->uid) + "\t"),
            std::string::npos);
  EXPECT_EQ(StatField(pid, 7), "0") << "the daemon has a controlling terminal";
  EXPECT_EQ(StatField(pid, 6), pidText) << "the daemon leads no session of its own";
  // Its descriptors 0 to 2 are still the launcher's terminal, and its messages arrive there.
  ASSERT_NE(terminal, "");
  for (int fd : {0, 1, 2}) EXPECT_EQ(Link(proc + "/fd/" + std::to_string(fd)), terminal) << fd;
  ASSERT_TRUE(WaitListening(port));
  EXPECT_TRUE(TlsRoundTrip(port)) << launcher.Transcript();
  EXPECT_EQ(StopDaemon(pid), 0);
  Record("launcher and daemon on a terminal, inspected", launcher.Transcript());
  ExpectNoSecretAnywhere();
}

// The kinds of secret found in text: a pass phrase, or the key file a piece of it came from.
std::set<std::string> KindsOfSecretIn(const std::string& text) {
  std::set<std::string> kinds;
  for (const auto& f : Leaks(text)) kinds.insert(f.substr(0, f.find(',')));
  return kinds;
}

// A TMPDIR where the daemon's user may not remove files: the hand-off file stays, private to
// that user, and it is the one place that holds the secrets.
TEST_F(Secrets, AHandOffFileTheDaemonCannotRemoveIsTheOnePlaceThatHoldsThem) {
  if (!runAs_) GTEST_SKIP() << "the daemon runs as another user only when the tests run as root";
  std::string fixedTmp = base_.Path() + "/fixed-tmp";
  fs::create_directories(fixedTmp);
  chmod(fixedTmp.c_str(), 0755);
  RunOptions opts = Options();
  opts.env["TMPDIR"] = fixedTmp;
  auto launcher = Launcher(GoodConfig(FreePort()), opts);
  ASSERT_TRUE(Answer(*launcher, kTerminalPass)) << launcher->Transcript();
  ASSERT_TRUE(launcher->WaitFor("launcher exit 0")) << launcher->Transcript();
  ASSERT_TRUE(launcher->WaitFor("Start successfully.")) << launcher->Transcript();
  std::string pid = PidIn(launcher->Transcript());
  KeepDaemon(pid);
  EXPECT_NE(launcher->Transcript().find("WARNING: Failed to delete temporary configuration file "),
            std::string::npos)
      << launcher->Transcript();
  std::vector<std::string> left = FilesBelow(fixedTmp);
  ASSERT_EQ(left.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(left[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, runAs_->uid);
  // The search finds what the hand-off must carry: the pass phrases and the key files as read.
  std::string text = ReadFile(left[0]);
  EXPECT_EQ(KindsOfSecretIn(text), (std::set<std::string>{"the pass phrase typed at the prompt",
                                                          "the pass phrase of the configuration",
                                                          "secret.key", "secret-client.key"}))
      << Join(Leaks(text));
  fs::remove(left[0]);
  if (!pid.empty()) StopDaemon(std::stoi(pid));
  Record("launcher with a TMPDIR the daemon cannot clean", launcher->Transcript());
  ExpectNoSecretAnywhere();
}

// Three wrong answers on the terminal, in both modes that ask: exit 2, no hand-off file.
TEST_F(Secrets, WrongAnswersAtThePromptShowNone) {
  std::vector<std::string> wrong = WrongPhrases(3);
  ASSERT_EQ(wrong.size(), 3u);
  std::string config = GoodConfig(FreePort());
  for (const char* mode : {"--foreground", "--mono"}) {
    PtyChild child({BinaryPath(), mode, "--config", config}, Options());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Answer(child, wrong[i], i + 1)) << child.Transcript();
    auto r = child.Wait();
    ASSERT_TRUE(r) << child.Transcript();
    EXPECT_EQ(r->status, 2) << r->out;
    for (const auto& w : wrong) EXPECT_EQ(r->out.find(w), std::string::npos) << "echoed " << w;
    Record(std::string("three wrong answers, ") + mode, r->out);
  }
  ExpectNoSecretAnywhere();
}

// The right pass phrase piped in, then failures after it: a certificate that cannot be read, a
// port that is taken.
TEST_F(Secrets, FailuresAfterAPipedPassPhraseShowNone) {
  Socket held = Listen();
  std::string missingCert =
      Config("missing-cert.json", FreePort(), {{"cert", "nothere.pem"}, {"key", "secret.key"}},
             FilePairs(false));
  std::string portTaken =
      Config("port-taken.json", PortOf(held.Get()), FilePairs(true), FilePairs(false));
  EXPECT_EQ(Run("piped, certificate missing", {"--foreground", "--mono", "--config", missingCert},
                kTerminalPass + "\n")
                .status,
            2);
  EXPECT_EQ(Run("piped, port taken", {"--foreground", "--mono", "--config", portTaken},
                kTerminalPass + "\n")
                .status,
            4);
  ExpectNoSecretAnywhere();
}

// Key files the loading cannot read: one that is a directory, and (as another user) one
// readable by root only.
TEST_F(Secrets, UnreadableKeyFilesShowNone) {
  int port = FreePort();
  fs::create_directories(conf_ + "/key-dir");
  std::string keyDir =
      Config("key-dir.json", port, {{"cert", "secret.pem"}, {"key", "key-dir"}}, FilePairs(false));
  EXPECT_EQ(Run("key file a directory", {"--foreground", "--mono", "--config", keyDir},
                kTerminalPass + "\n")
                .status,
            2);
  if (runAs_) {
    RunResult r = RunAsDaemonUser("key files unreadable to the user",
                                  {"--foreground", "--mono", "--config", GoodConfig(port)},
                                  kTerminalPass + "\n");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  }
  ExpectNoSecretAnywhere();
}

// Configurations that do not decode, with the pass phrase where the error is.
TEST_F(Secrets, ConfigurationsThatDoNotDecodeShowNone) {
  const std::string tunnelsHead =
      R"({"tunnels": [{"listen": {"certs": [{"cert": "secret.pem", "key": "secret.key", "passphrase": )";
  const std::map<std::string, std::string> bad = {
      {"numeric pass phrase", tunnelsHead + kNumericPass + "}]}}]}"},
      {"bad escape in the pass phrase", tunnelsHead + "\"" + kConfigPass + "\\q\"}]}}]}"},
      {"unquoted pass phrase", tunnelsHead + kConfigPass + "}]}}]}"},
      {"pass phrase left open", tunnelsHead + "\"" + kConfigPass + "\n}]}}]}"},
      {"pass phrase in a list", tunnelsHead + "[\"" + kConfigPass + "\"]}]}}]}"},
  };
  for (const auto& [what, text] : bad) {
    std::string file = Put("bad.json", text);
    for (const char* mode : {"--foreground", "--showcfg", "--mono"}) {
      RunResult r = Run(what + ", " + mode, {mode, "--mono", "--config", file});
      EXPECT_EQ(r.status, 3) << what << ", " << mode << ": " << r.err;
    }
  }
  ExpectNoSecretAnywhere();
}

// Hand-off files the daemon refuses or cannot use: each is removed all the same.
TEST_F(Secrets, RefusedHandOffFilesShowNone) {
  std::vector<std::string> wrong = WrongPhrases(1);
  ASSERT_EQ(wrong.size(), 1u);
  json handoff = HandOff(FreePort());
  std::string text = handoff.dump(1);
  std::string keyPem = json(ReadFile(Hostile("secret.key"))).dump();
  size_t inKey = text.find(keyPem.substr(1, 40)) + 200;
  json wrongPass = handoff;
  wrongPass["tunnels"][0]["listen"]["certs"][0]["passphrase"] = wrong[0];
  const std::map<std::string, std::string> handoffs = {
      {"hand-off with a bad escape in the key", text.substr(0, inKey) + "\\q" + text.substr(inKey)},
      {"hand-off cut inside the key", text.substr(0, inKey)},
      {"hand-off with a wrong pass phrase", wrongPass.dump(1)},
  };
  for (const auto& [what, content] : handoffs) {
    std::string file =
        tmp_ + "/quillgate-" + std::to_string(std::hash<std::string>()(what) % 100000);
    base_.Write("tmp/" + fs::path(file).filename().string(), content, 0600);
    RunResult r = Run(what, {"--daemon", "--mono", "--config", file});
    EXPECT_NE(r.status, 0) << what << ": " << r.err;
    EXPECT_FALSE(fs::exists(file)) << what;
  }
  ExpectNoSecretAnywhere();
}

// The hand-off text the daemon serves from: the secrets reach the tunnels, and no output.
TEST_F(Secrets, DaemonServingAHandOffShowsNone) {
  int port = FreePort();
  std::string file = base_.Write("tmp/quillgate-12345", HandOff(port).dump(1), 0600);
  Child daemon({BinaryPath(), "--daemon", "--show-pid", "--config", file}, Options());
  ASSERT_TRUE(daemon.WaitForErrors("Start successfully.")) << daemon.Errors();
  ASSERT_TRUE(WaitListening(port));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(TlsRoundTrip(port));
  EXPECT_TRUE(TlsRoundTrip(port));
  ExpectBackendSawTheClientCertificate(2);
  daemon.Signal(SIGTERM);
  auto r = daemon.Wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  Record("daemon", r->out + r->err);
  ExpectNoSecretAnywhere();
}

}  // namespace
