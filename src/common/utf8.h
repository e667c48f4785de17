// UTF-8 decoding, one rule for every place that reads text by character: quoting in messages,
// the JSON encoder and the preprocessor's white space.
#pragma once

#include <cstddef>
#include <string_view>

// Decodes the UTF-8 sequence starting at text[i] into rune; returns its length, or 0 when the
// bytes there are not valid UTF-8 (truncated, overlong, a surrogate half, beyond U+10FFFF).
size_t DecodeRune(std::string_view text, size_t i, char32_t& rune);
