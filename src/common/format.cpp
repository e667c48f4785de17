/*
 * Builds message text in two layers. Format walks the format string and hands each verb with the
 * next argument to AppendArg, which calls Quote for quoted text. Quote goes through its input
 * character by character and leaves the escaping to one helper for single bytes and another for
 * longer sequences. A mismatch between verbs and arguments shows up in the output and is not
 * reported as a failure.
 */
#include "common/format.h"

#include <cstdio>

#include "common/utf8.h"

namespace {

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

// The bytes Go's quoting writes with a short escape.
constexpr struct {
  char c;
  const char* escape;
} kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}, {'\v', "\\v"},
};

// An ASCII byte, or a byte that starts no valid UTF-8 sequence.
void AppendQuotedByte(std::string& out, unsigned char c) {
  // Looked up before the printable range, because the double quote and the backslash lie inside
  // that range and would otherwise be written bare.
  for (const auto& e : kShortEscapes) {
    if (e.c == static_cast<char>(c)) {
      out += e.escape;
      return;
    }
  }
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
    return;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02x", c);
  out += hex;
}

// A character beyond ASCII, given as its bytes and its code point.
void AppendQuotedRune(std::string& out, std::string_view bytes, char32_t rune) {
  if (!IsUnprintable(rune)) {
    out.append(bytes);
    return;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, rune < 0x10000 ? "\\u%04x" : "\\U%08x",
                static_cast<unsigned>(rune));
  out += hex;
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
    char32_t rune = 0;
    size_t n = DecodeRune(text, i, rune);
    if (n > 1) {
      AppendQuotedRune(out, text.substr(i, n), rune);
      i += n;
    } else {
      // Steps exactly one byte, so the loop advances whatever length was decoded, and decoding
      // starts afresh at the next byte.
      AppendQuotedByte(out, static_cast<unsigned char>(text[i]));
      ++i;
    }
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
    // Skips flags only. A width is not understood: in "%5d" the 5 is taken as the verb.
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '+' || format[j] == '-' || format[j] == '#' ||
                                 format[j] == ' ' || format[j] == '0'))
      ++j;
    // A lone "%" at the end uses up no argument, so Format("50%", {3}) gives "50%!(NOVERB)%!(EXTRA
    // int=3)".
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    i = j;
    // Tested before the argument check, since "%%" needs no argument and must work when none are
    // left.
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
