#include "common/format.h"

#include <cstdio>

namespace {

// Decodes the UTF-8 sequence starting at text[i] into rune; returns its length, or 0 when the
// bytes there are not valid UTF-8 (truncated, overlong, a surrogate half, beyond U+10FFFF).
size_t DecodeRune(std::string_view text, size_t i, char32_t& rune) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = byte(0);
  size_t n = c < 0x80                 ? 1
             : c >= 0xc2 && c <= 0xdf ? 2
             : (c & 0xf0) == 0xe0     ? 3
             : c >= 0xf0 && c <= 0xf4 ? 4
                                      : 0;
  if (n == 0 || i + n > text.size()) return 0;
  rune = n == 1 ? c : c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
    rune = rune << 6 | (byte(k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[n] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return n;
}

// Characters beyond ASCII that Go's quoting escapes: controls, spaces and separators, format
// characters, private use and the noncharacters U+FFFE and U+FFFF. Unassigned code points are
// not tracked and pass through.
bool IsUnprintable(char32_t r) {
  static constexpr struct {
    char32_t first, last;
  } kRanges[] = {
      {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},      {0x61c, 0x61c},
      {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},      {0x8e2, 0x8e2},
      {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},    {0x2028, 0x202f},
      {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},    {0xe000, 0xf8ff},
      {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff},    {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a},
      {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
  };
  for (const auto& range : kRanges)
    if (r >= range.first && r <= range.last) return true;
  return false;
}

void AppendArg(std::string& out, char verb, const FmtArg& arg) {
  if (verb == 'q' && arg.IsText()) {
    out += Quote(arg.Text());
  } else if ((verb == 's' || verb == 'v') && arg.IsText()) {
    out += arg.Text();
  } else if ((verb == 'd' || verb == 'v') && !arg.IsText()) {
    out += std::to_string(arg.Int());
  } else if (arg.IsText()) {
    out += "%!";
    out += verb;
    out += "(string=";
    out += arg.Text();
    out += ')';
  } else {
    out += "%!";
    out += verb;
    out += "(int=" + std::to_string(arg.Int()) + ")";
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    char32_t rune = 0;
    size_t n = DecodeRune(text, i, rune);
    if (n > 1) {
      if (IsUnprintable(rune)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, rune < 0x10000 ? "\\u%04x" : "\\U%08x",
                      static_cast<unsigned>(rune));
        out += hex;
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string Format(std::string_view format, FmtArgs args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '+' || format[j] == '-' || format[j] == '#' ||
                                 format[j] == ' ' || format[j] == '0'))
      ++j;
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    if (verb == '%') {
      out += '%';
    } else if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else {
      AppendArg(out, verb, *next++);
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += next->IsText() ? "string=" + std::string(next->Text())
                            : "int=" + std::to_string(next->Int());
    }
    out += ')';
  }
  return out;
}
