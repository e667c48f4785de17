// JSON decoding into Config and its display form, and the round trips the hand-off relies on:
// whatever decodes encodes to a text that decodes back to the same record, and that text
// passes the preprocessor unless the list of tunnels is absent (its null then closes the object).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/preprocess.h"
#include "config/json_codec.h"
#include "fuzz_check.h"

namespace {

// A syntax error anywhere fails the decoding before anything is written.
void SyntaxErrorsTouchNothing(std::string_view text) {
  if (nlohmann::json::accept(text)) return;
  Config cfg;
  cfg.User = "before";
  cfg.Tunnels.emplace();
  Config untouched = cfg;
  FUZZ_CHECK(static_cast<bool>(DecodeConfig(text, cfg)));
  FUZZ_CHECK(cfg == untouched);
}

void RoundTripConfig(std::string_view text) {
  Config cfg;
  if (DecodeConfig(text, cfg)) return;
  for (std::string_view indent : {"", " ", "    "}) {
    std::string encoded = EncodeConfig(cfg, indent);
    Config back;
    FUZZ_CHECK(!DecodeConfig(encoded, back));
    FUZZ_CHECK(back == cfg);
  }
  // The hand-off file: one blank per level, read back through the preprocessor.
  std::string handoff = EncodeConfig(cfg, " ");
  std::string plain;
  Error err = PreprocessJson(handoff, "handoff.json", plain);
  FUZZ_CHECK(static_cast<bool>(err) == !cfg.Tunnels);
  if (err) return;
  Config back;
  FUZZ_CHECK(!DecodeConfig(plain, back));
  FUZZ_CHECK(back == cfg);
}

void RoundTripDisplay(std::string_view text) {
  DisplayConfig cfg;
  if (DecodeDisplayConfig(text, cfg)) return;
  std::string encoded = EncodeDisplayConfig(cfg, "    ");
  DisplayConfig back;
  FUZZ_CHECK(!DecodeDisplayConfig(encoded, back));
  FUZZ_CHECK(back == cfg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SyntaxErrorsTouchNothing(text);
  RoundTripConfig(text);
  RoundTripDisplay(text);
  (void)ConfigText(Config{});
  return 0;
}
