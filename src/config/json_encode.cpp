// Encoding of the configuration records, written by hand because its bytes are fixed: field
// order, every field, null for an absent list, HTML-safe escapes and one member per line.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/utf8.h"
#include "config/json_codec.h"
#include "config/record_fields.h"

namespace {

void AppendUnicodeEscape(std::string& out, unsigned code) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// How each ASCII byte is written: as itself (nullptr), as \u00XX (""), or by its short escape.
// Controls and the HTML-sensitive <, > and & are escaped, so the text is safe inside HTML.
constexpr std::array<const char*, 0x80> kAsciiEscapes = [] {
  std::array<const char*, 0x80> table{};
  for (size_t c = 0; c < 0x20; ++c) table[c] = "";
  table['<'] = table['>'] = table['&'] = "";
  table['"'] = "\\\"";
  table['\\'] = "\\\\";
  table['\n'] = "\\n";
  table['\r'] = "\\r";
  table['\t'] = "\\t";
  return table;
}();

void AppendAscii(std::string& out, unsigned char c) {
  const char* escape = kAsciiEscapes[c];
  if (escape == nullptr)
    out += static_cast<char>(c);
  else if (*escape == '\0')
    AppendUnicodeEscape(out, c);
  else
    out += escape;
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    char32_t rune = 0;
    size_t n = c < 0x80 ? 1 : DecodeRune(text, i, rune);
    if (n == 1) {
      AppendAscii(out, c);
    } else if (n == 0) {
      out += "\\ufffd";  // each stray byte on its own
      n = 1;
    } else if (rune == 0x2028 || rune == 0x2029) {
      AppendUnicodeEscape(out, rune);  // they end lines in JavaScript
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

class Writer {
 public:
  explicit Writer(std::string_view indent) : indent_(indent) {}

  std::string Take() { return std::move(out_); }

  void Value(const std::string& text) { AppendString(out_, text); }
  void Value(int32_t number) { out_ += std::to_string(number); }
  void Value(bool flag) { out_ += flag ? "true" : "false"; }

  template <typename T>
  void Value(const List<T>& list) {
    if (!list) {
      out_ += "null";
      return;
    }
    if (list->empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    ++depth_;
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out_ += ',';
      Newline();
      Value((*list)[i]);
    }
    --depth_;
    Newline();
    out_ += ']';
  }

  template <Record T>
  void Value(const T& record) {
    out_ += '{';
    ++depth_;
    bool first = true;
    RecordFields<T>::Visit(record, [&](const char* key, const auto& field) {
      if (!first) out_ += ',';
      first = false;
      Newline();
      AppendString(out_, key);
      out_ += ": ";
      Value(field);
    });
    --depth_;
    if (!first) Newline();
    out_ += '}';
  }

 private:
  void Newline() {
    out_ += '\n';
    for (int i = 0; i < depth_; ++i) out_ += indent_;
  }

  std::string_view indent_;
  std::string out_;
  int depth_ = 0;
};

template <Record T>
std::string EncodeRecord(const T& record, std::string_view indent) {
  Writer writer(indent);
  writer.Value(record);
  return writer.Take();
}

}  // namespace

std::string EncodeConfig(const Config& cfg, std::string_view indent) {
  return EncodeRecord(cfg, indent);
}

std::string EncodeDisplayConfig(const DisplayConfig& cfg, std::string_view indent) {
  return EncodeRecord(cfg, indent);
}

// Encoding a record cannot fail here (no cycles, no unencodable kinds), so the spare
// field-by-field text form is never needed.
std::string ConfigText(const Config& cfg) {
  return EncodeConfig(cfg, "    ");
}

std::string TunnelName(const Tunnel& tunnel) {
  return Format("<%s:%d -> %s:%d>",
                {tunnel.Listen.Addr, tunnel.Listen.Port, tunnel.Connect.Addr, tunnel.Connect.Port});
}
