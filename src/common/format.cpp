#include "common/format.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the byte starts none.
size_t Utf8Length(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
  return n;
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
    size_t n = Utf8Length(text, i);
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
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
      out += next->IsText() ? "string=" + std::string(next->Text()) : "int=" + std::to_string(next->Int());
    }
    out += ')';
  }
  return out;
}
