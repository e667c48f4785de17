#include "common/pem.h"

#include <array>
#include <cstdint>

#include "common/preprocess.h"

namespace {

constexpr std::string_view kStart = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line ending and trailing blanks, and the text after the line ending.
std::string_view GetLine(std::string_view data, std::string_view& rest) {
  size_t i = data.find('\n');
  size_t next = i;
  if (i == std::string_view::npos) {
    i = next = data.size();
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  rest = data.substr(next);
  return line;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Reads the header lines after the BEGIN line; the first line without a colon ends them.
// False when the text ends inside the headers.
bool ReadHeaders(std::string_view& rest, PemBlock& block) {
  for (;;) {
    if (rest.empty()) return false;
    std::string_view next;
    std::string_view line = GetLine(rest, next);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    block.Headers[std::string(TrimSpace(line.substr(0, colon)))] =
        std::string(TrimSpace(line.substr(colon + 1)));
    rest = next;
  }
}

// Decodes the body that ends at the END line of block's type; rest moves past that line.
bool ReadBodyAndEnd(std::string_view& rest, PemBlock& block) {
  size_t endIndex = 0;
  size_t trailerIndex = 0;
  // Without headers the END line may follow the BEGIN line directly.
  if (block.Headers.empty() && rest.starts_with(kEnd.substr(1))) {
    trailerIndex = kEnd.size() - 1;
  } else {
    // A body that runs past a later BEGIN line holds its dashes and cannot decode, so the END
    // line is looked for only up to there: each candidate then scans just its own stretch of
    // the text, not all of it again (quadratic in the number of BEGIN lines).
    std::string_view stretch = rest.substr(0, rest.find(kStart.substr(1)));
    endIndex = stretch.find(kEnd);
    if (endIndex == std::string_view::npos) return false;
    trailerIndex = endIndex + kEnd.size();
  }
  std::string_view trailer = rest.substr(trailerIndex);
  size_t trailerLen = block.Type.size() + kDashes.size();
  if (trailer.size() < trailerLen) return false;
  std::string_view restOfLine = trailer.substr(trailerLen);
  trailer = trailer.substr(0, trailerLen);
  if (!trailer.starts_with(block.Type) || !trailer.ends_with(kDashes)) return false;
  std::string_view ignored;
  if (!GetLine(restOfLine, ignored).empty()) return false;

  std::string body;
  for (char c : rest.substr(0, endIndex))
    if (c != ' ' && c != '\t') body += c;
  if (!DecodeBase64(body, block.Bytes)) return false;
  GetLine(rest.substr(endIndex + kEnd.size() - 1), rest);
  return true;
}

}  // namespace

bool DecodeBase64(std::string_view text, std::string& out) {
  std::string result;
  result.reserve(text.size() / 4 * 3);
  std::array<int, 4> quantum{};
  size_t have = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (padding > 0 && c != '=') return false;  // only line breaks may follow the padding
    if (c == '=') {
      if (have < 2 || have + padding >= 4) return false;
      ++padding;
      continue;
    }
    int v = Base64Value(c);
    if (v < 0) return false;
    quantum[have++] = v;
    if (have == 4) {
      uint32_t bits = (uint32_t(quantum[0]) << 18) | (uint32_t(quantum[1]) << 12) |
                      (uint32_t(quantum[2]) << 6) | uint32_t(quantum[3]);
      result += static_cast<char>(bits >> 16);
      result += static_cast<char>(bits >> 8);
      result += static_cast<char>(bits);
      have = 0;
    }
  }
  if (padding > 0) {
    if (have + padding != 4) return false;
    uint32_t bits = (uint32_t(quantum[0]) << 18) | (uint32_t(quantum[1]) << 12) |
                    (have == 3 ? uint32_t(quantum[2]) << 6 : 0);
    result += static_cast<char>(bits >> 16);
    if (have == 3) result += static_cast<char>(bits >> 8);
  } else if (have != 0) {
    return false;
  }
  out = std::move(result);
  return true;
}

std::optional<PemBlock> DecodePem(std::string_view data, std::string_view& rest) {
  std::string_view cursor = data;
  for (;;) {
    if (cursor.starts_with(kStart.substr(1))) {
      cursor.remove_prefix(kStart.size() - 1);
    } else if (size_t at = cursor.find(kStart); at != std::string_view::npos) {
      cursor.remove_prefix(at + kStart.size());
    } else {
      rest = data;
      return std::nullopt;
    }

    std::string_view typeLine = GetLine(cursor, cursor);
    if (!typeLine.ends_with(kDashes)) continue;
    PemBlock block;
    block.Type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));
    if (!ReadHeaders(cursor, block)) {
      rest = data;
      return std::nullopt;
    }
    std::string_view afterBlock = cursor;
    if (!ReadBodyAndEnd(afterBlock, block)) continue;
    rest = afterBlock;
    return block;
  }
}
