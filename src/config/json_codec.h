// JSON form of the configuration records. Decoding checks the whole text's syntax first,
// matches keys without regard to case, ignores unknown keys and reports the first type error;
// encoding writes every field in order, HTML-safe, absent lists as null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/records.h"

// An unknown key that resembles a key valid where it stands (see IsNearMiss): the place as
// "tunnels[0].listen" ("" for the top level), the key as written, and the valid key.
struct NearMissKey {
  std::string place;
  std::string key;
  std::string resembles;
};

// Decodes text over cfg (not cleared first). A syntax error anywhere leaves cfg untouched and
// is returned; otherwise values of the wrong kind are skipped, the rest is still decoded and
// the first such error is returned. With nearMisses, the near misses among the unknown keys
// are added to it in text order.
Error DecodeConfig(std::string_view text, Config& cfg,
                   std::vector<NearMissKey>* nearMisses = nullptr);
Error DecodeDisplayConfig(std::string_view text, DisplayConfig& cfg);

// Encodes with one indentation unit per level (no prefix, no final newline). Cannot fail.
std::string EncodeConfig(const Config& cfg, std::string_view indent);
std::string EncodeDisplayConfig(const DisplayConfig& cfg, std::string_view indent);

// The configuration's text form: the encoding indented by four spaces.
std::string ConfigText(const Config& cfg);

// The tunnel's name in status messages: "<listenAddr:listenPort -> connectAddr:connectPort>".
std::string TunnelName(const Tunnel& tunnel);
