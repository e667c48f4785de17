/*
 * Decodes one UTF-8 sequence strictly, leaving rune unchanged on failure.
 */
#include "common/utf8.h"

size_t DecodeRune(std::string_view text, size_t i, char32_t& rune) {
  if (i >= text.size()) return 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = byte(0);
  size_t n = c < 0x80                 ? 1
             : c >= 0xc2 && c <= 0xdf ? 2
             : (c & 0xf0) == 0xe0     ? 3
             : c >= 0xf0 && c <= 0xf4 ? 4
                                      : 0;
  if (n == 0 || i + n > text.size()) return 0;
  // The mask keeps the lead byte's payload bits: for n = 3, 0x7f >> 3 is 0x0f, so 0xe2 gives 2.
  char32_t decoded = n == 1 ? c : c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
    decoded = decoded << 6 | (byte(k) & 0x3f);
  }
  // Indexed by length; E0 80 80 decodes to 0, below 0x800, and is rejected as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (decoded < kMin[n] || decoded > 0x10ffff || (decoded >= 0xd800 && decoded <= 0xdfff)) return 0;
  rune = decoded;
  return n;
}
