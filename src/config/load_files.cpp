/*
 * Completes the tunnels of globalConfig in place: policy words are lower-cased and checked, file
 * names become resolved paths, and file contents are stored beside them. LoadTunnel handles the
 * listening side, then the connecting side if it uses TLS. Its TunnelRun goes through the steps
 * and collects failure, so several problems can be reported before the one fatal message at the
 * end. Relative names are resolved against configPath, so readConfig has to run first.
 */
#include "config/load_files.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "common/key_pair.h"
#include "common/legacy_pem.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/preprocess.h"
#include "common/status.h"
#include "config/json_codec.h"
#include "config/read_config.h"
#include "config/records.h"
#include "password/password.h"

namespace {

// Fills the exit-code argument of the messages that do not end the process; ending it is left to
// the last call in LoadTunnel.
constexpr int kWarn = -1;
// DecodePair tries a key up to four times: with the configured pass phrase, then after each of
// three prompts.
constexpr int kMaxPrompts = 3;

// The wording of the messages that differ between the two sides.
struct SideWords {
  // The two tables below fill these by position, so the order matters. The "required" formats take
  // tunnel number, tunnel name and pair index; the others take one file name.
  const char* certRequired;
  const char* certUnreadable;
  const char* keyRequired;
  const char* keyUnreadable;
  const char* loadFailed;
};

constexpr SideWords kServer = {
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr SideWords kClient = {
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

// What one tunnel's processing carries along.
struct TunnelRun {
  // Zero-based index in the tunnel list.
  int number;
  std::string name;
  // Only ever set, so a later step that succeeds cannot hide an earlier problem.
  bool failed = false;
};

// Set once a prompt was interrupted: the user asked to stop, so no further prompt is shown.
bool promptInterrupted = false;

// " Required " becomes "required". The cast to unsigned char is needed because tolower is
// undefined for negative char values.
std::string Normalise(std::string_view keyword) {
  std::string out(TrimSpace(keyword));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Resolves and reads one file of a pair into name and pem (steps 1 and 2 of a pair).
void LoadPairFile(TunnelRun& run, size_t pairNum, const char* requiredFmt,
                  const char* unreadableFmt, std::string& name, std::string& pem) {
  // A blank name stays blank here, which is how a missing entry is noticed; name and pem then keep
  // their old values.
  std::string resolved = ResolveName(name, configPath);
  if (resolved.empty()) {
    OutputError(false, kWarn, options.mono, requiredFmt,
                {run.number, run.name, static_cast<long long>(pairNum)});
    run.failed = true;
    return;
  }
  std::string text;
  // A failed read does not return: name and pem are still assigned below, and LoadPair goes on to
  // decode, which may add a second message.
  if (CheckError(ReadWholeFile(resolved, text), false, kWarn, options.mono, unreadableFmt,
                 {resolved}))
    run.failed = true;
  name = resolved;
  pem = std::move(text);
}

// Decodes the pair, asking for a new pass phrase while the current one does not open the key.
Error DecodePair(const CertKeyPair& pair, std::string& passphrase, const std::string& keyName) {
  // Dropped on return: decoding only proves that certificate, key and pass phrase work together.
  TlsKeyPair decoded;
  for (int prompts = 0;; ++prompts) {
    Error err = X509KeyPair(pair.CertPem, pair.KeyPem, passphrase, decoded);
    // With a wrong configured phrase and three wrong answers, prompts runs 0, 1, 2, 3 and the
    // fourth failure is returned. After an interruption, later pairs still get their first attempt
    // but no prompt.
    if (!IsIncorrectPassword(err) || prompts == kMaxPrompts || promptInterrupted) return err;
    std::string line;
    Error promptErr = GetPassword(Format("Enter %s pass phrase: ", {keyName}), STDERR_FILENO, line);
    if (IsInterrupted(promptErr)) {
      promptInterrupted = true;
      return promptErr;
    }
    // A prompt that failed for another reason keeps the old phrase and still counts, so the loop
    // ends.
    if (!promptErr) passphrase = line;
  }
}

void LoadPair(TunnelRun& run, size_t pairNum, const SideWords& words, CertKeyPair& pair) {
  // LoadPairFile overwrites both names with resolved paths; these copies let the prompt and the
  // load message show them as configured.
  const std::string configuredCert = pair.CertFile;
  const std::string configuredKey = pair.KeyFile;
  LoadPairFile(run, pairNum, words.certRequired, words.certUnreadable, pair.CertFile, pair.CertPem);
  LoadPairFile(run, pairNum, words.keyRequired, words.keyUnreadable, pair.KeyFile, pair.KeyPem);
  // The phrase is passed by reference to the pair's own member, so one typed at the prompt stays
  // in the configuration.
  Error err = DecodePair(pair, pair.Passphrase, configuredKey);
  if (CheckError(err, false, kWarn, options.mono, words.loadFailed, {configuredCert}))
    run.failed = true;
}

void LoadPairs(TunnelRun& run, const SideWords& words, List<CertKeyPair>& certs) {
  if (!certs) return;
  for (size_t j = 0; j < certs->size(); ++j) LoadPair(run, j, words, (*certs)[j]);
}

void LoadCAs(TunnelRun& run, List<std::string>& cas, List<CertItem>& datas) {
  std::vector<CertItem> loaded;
  std::vector<std::string> none;
  // Both branches are lvalues, so entry refers to the string in the configured list and the
  // resolved path is stored there. An absent list loops over none.
  for (std::string& entry : cas ? *cas : none) {
    entry = ResolveName(entry, configPath);
    std::string text;
    if (CheckError(ReadWholeFile(entry, text), false, kWarn, options.mono,
                   "Failed to read CA certificate file: %s.", {entry})) {
      run.failed = true;
      continue;
    }
    // A readable file without any certificate counts as a failure too.
    if (CertificatesFromPem(text).empty()) {
      OutputError(false, kWarn, options.mono, "Falied to load CA certificate file: %s.", {entry});
      run.failed = true;
      continue;
    }
    loaded.push_back(CertItem{entry, std::move(text)});
  }
  // Failed entries are left out, so positions may differ from cas: if the second of three fails,
  // datas holds two items. Each item carries its path for that reason.
  datas = std::move(loaded);
}

// A misspelt policy word would ask for no client certificate, or turn pinning off: a word
// outside the tables fails the tunnel instead. An empty word keeps its meaning (no policy), and
// server-verify needs no check, since an unknown word there verifies as usual.
void CheckPolicyWords(TunnelRun& run, const TCPListen& listen) {
  // Compared exactly, so LoadTunnel has to normalise the words before this check.
  static constexpr std::string_view kAuthWords[] = {"no", "request", "any", "optional", "required"};
  const std::string& auth = listen.ClientAuth;
  if (!auth.empty() &&
      std::find(std::begin(kAuthWords), std::end(kAuthWords), auth) == std::end(kAuthWords)) {
    OutputError(false, kWarn, options.mono,
                "Unknown client-auth policy %q (no, request, any, optional or required): %d:%s.",
                {auth, run.number, run.name});
    run.failed = true;
  }
  const std::string& verify = listen.ClientVerify;
  if (!verify.empty() && verify != "cert") {
    OutputError(false, kWarn, options.mono,
                "Unknown client-verify policy %q (cert, or empty for none): %d:%s.",
                {verify, run.number, run.name});
    run.failed = true;
  }
}

void LoadTunnel(int number, Tunnel& t) {
  TunnelRun run{number, TunnelName(t)};
  t.Listen.ClientAuth = Normalise(t.Listen.ClientAuth);
  t.Listen.ClientVerify = Normalise(t.Listen.ClientVerify);
  t.Connect.ServerVerify = Normalise(t.Connect.ServerVerify);
  CheckPolicyWords(run, t.Listen);

  const std::string& auth = t.Listen.ClientAuth;
  bool hasPairs = t.Listen.Certs && !t.Listen.Certs->empty();
  bool noCA = !t.Listen.CACerts || t.Listen.CACerts->empty();
  // Looks at the configured names, before anything is read. "no", "request" and an empty word pass
  // without a CA, as does a listener without certificate pairs.
  if (hasPairs && noCA && (auth == "any" || auth == "optional" || auth == "required")) {
    OutputError(false, kWarn, options.mono,
                "The CA certificate is required to validate client certificates: %d:%s.",
                {run.number, run.name});
    run.failed = true;
  }
  LoadPairs(run, kServer, t.Listen.Certs);
  LoadCAs(run, t.Listen.CACerts, t.Listen.CADatas);
  if (t.Connect.ConnectTLS) {
    LoadPairs(run, kClient, t.Connect.Certs);
    LoadCAs(run, t.Connect.CACerts, t.Connect.CADatas);
  }
  // The fatal flag is true only here. If tunnel 1 of three fails, tunnel 2 is not processed.
  if (run.failed)
    OutputError(true, 2, options.mono, "Failed read certiticate or private key files.");
}

}  // namespace

std::string ResolveName(std::string_view name, std::string_view cfgPath) {
  std::string_view trimmed = TrimSpace(name);
  // The empty test comes first because front() on an empty view is undefined. With
  // "/etc/quillgate/config.json", the name "certs/a.pem" becomes "/etc/quillgate/certs/a.pem".
  if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
  return JoinPath(DirPath(cfgPath), trimmed);
}

void loadFiles() {
  if (!globalConfig.Tunnels) return;
  auto& tunnels = *globalConfig.Tunnels;
  for (size_t i = 0; i < tunnels.size(); ++i) LoadTunnel(static_cast<int>(i), tunnels[i]);
}
