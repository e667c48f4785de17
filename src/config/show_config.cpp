/*
 * Reads the configuration file, preprocesses it, decodes it into the display form and prints that
 * as formatted JSON under a header line. Each loading step must succeed before the next one runs.
 * Pass phrases are handled through pointers into the decoded record, so masking them changes what
 * is encoded afterwards.
 */
#include "config/show_config.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "common/json_display.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/preprocess.h"
#include "common/status.h"
#include "config/json_codec.h"
#include "config/read_config.h"
#include "config/records.h"

namespace {

constexpr int kDisplayWidth = 120;

// Every pass phrase of the display, both sides of every tunnel.
std::vector<std::string*> Passphrases(DisplayConfig& cfg) {
  // The pointers lead into the vectors of cfg, so those lists must not grow or be replaced while
  // the result is in use.
  std::vector<std::string*> all;
  if (!cfg.Tunnels) return all;
  for (DisplayTunnel& t : *cfg.Tunnels) {
    for (List<DisplayCertKeyPair>* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
      if (!*certs) continue;
      for (DisplayCertKeyPair& pair : **certs) all.push_back(&pair.Passphrase);
    }
  }
  return all;
}

// An absent list would be encoded as null; filled in here, it shows as []. An absent tunnel list
// is left as it is.
void MakeListsPresent(DisplayConfig& cfg) {
  if (!cfg.Tunnels) return;
  for (DisplayTunnel& t : *cfg.Tunnels) {
    if (!t.Listen.Certs) t.Listen.Certs.emplace();
    if (!t.Listen.CACerts) t.Listen.CACerts.emplace();
    if (!t.Connect.Certs) t.Connect.Certs.emplace();
    if (!t.Connect.CACerts) t.Connect.CACerts.emplace();
  }
}

// Every non-empty pass phrase counts as a secret, blanks included: the key decoder uses a
// pass phrase of blanks as it stands, so it is masked like any other.
bool AnySecret(const std::vector<std::string*>& phrases) {
  for (const std::string* p : phrases)
    if (!p->empty()) return true;
  return false;
}

// Keeps the length in bytes: "abc" becomes "***", and an empty phrase stays empty.
void Mask(const std::vector<std::string*>& phrases) {
  for (std::string* p : phrases) *p = std::string(p->size(), '*');
}

std::string Header() {
  if (options.mono) return "Configuration file: " + configPath + "\n";
  return "\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + configPath + "\033[0m\n";
}

}  // namespace

void showConfig() {
  DisplayConfig cfg;
  std::string text;
  CheckError(ReadWholeFile(configPath, text), true, 3, options.mono,
             "Failed to read configuration file: %s.", {configPath});
  std::string json;
  CheckError(PreprocessJson(text, configPath, json), true, 3, options.mono,
             "Failed to preprocess configuration file: %s.", {configPath});
  CheckError(DecodeDisplayConfig(json, cfg), true, 3, options.mono,
             "Failed to parse configuration file: %s.", {configPath});

  MakeListsPresent(cfg);
  std::vector<std::string*> phrases = Passphrases(cfg);
  // Masking needs no privilege. With the option given, only a non-empty phrase calls for root, so
  // a configuration without phrases can be shown to any user.
  if (!options.passphrase) {
    Mask(phrases);
  } else if (AnySecret(phrases) && getuid() != 0) {
    OutputError(true, 3, options.mono, "Displaying pass phrases requires running as root.");
  }

  std::string encoded = EncodeDisplayConfig(cfg, "    ");
  PrintOut(Header());
  PrintOut(options.mono ? PlainJSON(encoded, kDisplayWidth)
                        : ColorJSON(encoded, "", kDisplayWidth));
}
