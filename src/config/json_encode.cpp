// Encoding of the configuration records, written by hand because its bytes are fixed: field
// order, every field, null for an absent list, HTML-safe escapes and one member per line.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/format.h"
#include "config/json_codec.h"
#include "config/record_fields.h"

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there starts none
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t Utf8Length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) -> unsigned {
    return i + k < text.size() ? (unsigned char)text[i + k] : 0;
  };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  unsigned b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void AppendUnicodeEscape(std::string& out, unsigned code) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";  // each stray byte on its own
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && (unsigned char)text[i + 1] == 0x80 &&
        ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9)) {
      AppendUnicodeEscape(out, (unsigned char)text[i + 2] == 0xA8 ? 0x2028 : 0x2029);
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
std::string String(const Config& cfg) {
  return EncodeConfig(cfg, "    ");
}

std::string Name(const Tunnel& tunnel) {
  return Format("<%s:%d -> %s:%d>",
                {tunnel.Listen.Addr, tunnel.Listen.Port, tunnel.Connect.Addr, tunnel.Connect.Port});
}
