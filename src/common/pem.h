// PEM block decoding (RFC 7468 text with the RFC 1421 headers of legacy encrypted keys): a
// BEGIN line, optional "Name: value" header lines, a base64 body and the matching END line.
// Text outside well-formed blocks is skipped; a malformed candidate is skipped as well.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

struct PemBlock {
  std::string Type;                            // the label of the BEGIN line
  std::map<std::string, std::string> Headers;  // a repeated name keeps its last value
  std::string Bytes;                           // the decoded body
};

// Finds the first well-formed block in data. On success rest is the text after the block's END
// line; when there is none, nullopt is returned and rest is data itself.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view& rest);

// Standard base64 with padding; CR and LF are ignored. False on malformed input.
bool DecodeBase64(std::string_view text, std::string& out);
