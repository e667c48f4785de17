/*
 * Turns JSON-like text, already laid out one item per line, into a display form with or without
 * terminal colours. Paint splits the text, PaintLine sorts each line by its shape alone without
 * parsing JSON, and PaintValue picks a value's colour and breaks up long strings. Both forms take
 * the same path through Painter, so layout must not depend on colour. LineState carries over
 * between lines, so they have to be painted in order.
 */
#include "common/json_display.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/preprocess.h"

namespace {

// Parameters that Open puts between ESC [ and m; 38;5;N picks entry N of the 256-colour palette.
constexpr std::string_view kBracketColor = "35;1";
constexpr std::string_view kPunctColor = "31;1";
constexpr std::string_view kCommentColor = "37";
constexpr std::string_view kBoolColor = "32";
constexpr std::string_view kNullColor = "38;5;209";
constexpr std::string_view kStringColor = "38;5;33";
constexpr std::string_view kOtherColor = "38;5;205";
constexpr std::string_view kDefaultKeyColor = "34";

// Only the character " ": line shapes are told apart by blanks, not by other white space.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Gives at least one part: "a\n" split at the newline yields "a" and an empty part. The parts are
// views into text, which must outlive them, and sep must not be empty, since it would be found at
// 0 without end.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  parts.push_back(text);
  return parts;
}

// Writes the spans of one form: with colour off a span is just its text, which is what keeps
// the two forms' visible characters identical.
class Painter {
 public:
  explicit Painter(bool color) : color_(color) {}

  void Span(std::string_view color, std::string_view text) {
    Open(color);
    out_ += text;
    Close();
  }

  // Two colours in one sequence with a single reset, as key lines and "]," lines are written.
  void Pair(std::string_view color1, std::string_view text1, std::string_view color2,
            std::string_view text2) {
    Open(color1);
    out_ += text1;
    Open(color2);
    out_ += text2;
    Close();
  }

  void Newline() { out_ += '\n'; }
  std::string Take() { return std::move(out_); }

 private:
  void Open(std::string_view color) {
    if (!color_) return;
    out_ += '\033';
    out_ += '[';
    out_ += color;
    out_ += 'm';
  }
  void Close() {
    if (color_) out_ += "\033[0m";
  }

  bool color_;
  std::string out_;
};

// What a line needs from those before it. valueColumn keeps the position of the last key line's
// value, and later lines without a key wrap by it too.
struct LineState {
  bool inArray = false;
  int valueColumn = 0;
};

bool IsComment(std::string_view trimmed) {
  return (trimmed.size() >= 2 && trimmed.substr(0, 2) == "//") ||
         (!trimmed.empty() && trimmed[0] == '#');
}

// Moves a trailing comma of v into the comma part; reports whether there was one.
bool SplitComma(std::string_view& v, std::string_view& comma) {
  if (v.empty() || v.back() != ',') return false;
  v.remove_suffix(1);
  comma = ",";
  return true;
}

// A string holding escaped newlines, one display line per part, continuation parts aligned
// one column after the opening quote.
void PaintSplitString(Painter& p, std::string_view line, std::string_view v) {
  // For the line "a": "x\ny" the value starts at 5, so column is 6 and y lands under x. A real
  // line break replaces the escaped one.
  size_t column = line.find(TrimSpace(v)) + 1;
  std::vector<std::string_view> parts = Split(v, "\\n");
  std::string indent(column, ' ');
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string text = i == 0 ? decodeEscapeText(parts[i]) : indent + decodeEscapeText(parts[i]);
    p.Span(kStringColor, text);
    if (i + 1 < parts.size()) p.Newline();
  }
}

void PaintValue(Painter& p, const LineState& state, std::string_view line, std::string_view v,
                std::string_view comma, int width) {
  if (v == "true" || v == "false") {
    p.Span(kBoolColor, v);
  } else if (v == "null") {
    p.Span(kNullColor, v);
  } else if (TrimBlanks(v).substr(0, 1) == "\"") {
    if (v.find("\\n") != std::string_view::npos) {
      PaintSplitString(p, line, v);
    } else {
      p.Span(kStringColor, multiLines(decodeEscapeText(v), state.valueColumn, width, ""));
    }
  } else if (v == "[]" || v == "{}" || TrimSpace(v) == "{") {
    // An object opening as an array element arrives here with its indentation, because array lines
    // skip PaintWholeLine; hence the trimmed comparison.
    p.Span(kBracketColor, v);
  } else {
    p.Span(kOtherColor, v);
  }
  p.Span(kPunctColor, comma);
  p.Newline();
}

// A comment or a line of brackets alone, painted whole; false for any other line.
bool PaintWholeLine(Painter& p, std::string_view line) {
  std::string_view trimmed = TrimBlanks(line);
  if (IsComment(trimmed)) {
    p.Span(kCommentColor, line);
  } else if (trimmed == "{" || trimmed == "[" || trimmed == "}" || trimmed == "]") {
    p.Span(kBracketColor, line);
  } else if (trimmed == "]," || trimmed == "},") {
    // The comma part runs from the comma to the line's end, so blanks after it stay visible
    // once and the plain form's characters match.
    size_t at = line.rfind(',');
    p.Pair(kBracketColor, line.substr(0, at), kPunctColor, line.substr(at));
  } else {
    return false;
  }
  p.Newline();
  return true;
}

void PaintLine(Painter& p, LineState& state, std::string_view line, std::string_view keyColor,
               int width) {
  std::string_view comma;
  if (state.inArray) {
    std::string_view v = line;
    // The last element has no comma and ends array mode, so the closing bracket on the next line
    // reaches PaintWholeLine. A lone "{" ends it as well, and the object's own lines are then read
    // as key lines.
    if (!SplitComma(v, comma)) state.inArray = false;
    PaintValue(p, state, line, v, comma, width);
    return;
  }
  if (PaintWholeLine(p, line)) return;
  size_t sep = line.find(": ");
  if (sep == std::string_view::npos) {
    std::string_view v = line;
    SplitComma(v, comma);
    PaintValue(p, state, line, v, comma, width);
    return;
  }
  std::string_view key = line.substr(0, sep);
  std::string_view rest = line.substr(sep + 2);
  p.Pair(keyColor.empty() ? kDefaultKeyColor : keyColor, key, kPunctColor, ": ");
  // The key still has its indentation: four blanks and "ab" in quotes make 8, so the value starts
  // at column 10. The cap keeps the cast within int.
  state.valueColumn = static_cast<int>(std::min<size_t>(key.size() + 2, 1 << 30));
  if (rest == "{" || rest == "[") {
    p.Span(kBracketColor, rest);
    p.Newline();
    if (rest == "[") state.inArray = true;
    return;
  }
  SplitComma(rest, comma);
  PaintValue(p, state, line, rest, comma, width);
}

std::string Paint(std::string_view text, bool color, std::string_view keyColor, int width) {
  Painter p(color);
  LineState state;
  for (std::string_view line : Split(text, "\n")) PaintLine(p, state, line, keyColor, width);
  // Each painted line has already ended itself, so the coloured form closes with one extra line
  // break.
  if (color) p.Newline();
  return p.Take();
}

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColor, int width) {
  return Paint(text, true, keyColor, width);
}

std::string PlainJSON(std::string_view text, int width) {
  return Paint(text, false, "", width);
}

// Cuts text into pieces that fit width, the first one starting at column and the others indented
// below it. With column 2, width 8 and no suffix, "abcdefghij" gets a first room of 4 and later
// rooms of 3, giving "abcd", "efg" and "hij", the last two after three blanks.
std::string multiLines(std::string_view text, int column, int width, std::string_view suffix) {
  if (width <= 0) return std::string(text);
  // 64-bit room arithmetic: a column near INT_MAX must not overflow.
  int64_t indent = std::max<int64_t>(0, std::min(column, width / 2));
  // Indentation stops at half the width so that later pieces keep room under a long key: width 80
  // and column 70 leave 8 for the first piece and 37 for the others. The minimum of 1 makes the
  // loop below advance at any width.
  size_t firstRoom =
      static_cast<size_t>(std::max<int64_t>(1, int64_t{width} - std::max(column, 0) - 2));
  size_t otherRoom = static_cast<size_t>(std::max<int64_t>(1, int64_t{width} - indent - 3));
  std::string pad(static_cast<size_t>(indent) + 1, ' ');

  std::vector<std::string_view> lines = Split(text, "\n");
  std::string out;
  bool firstPiece = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool last = i + 1 == lines.size();
    std::string line(lines[i]);
    // A real newline is shown as a visible \n and also forces a break after it.
    if (!last) line += "\\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t room = firstPiece ? firstRoom : otherRoom;
      if (!firstPiece) out += pad;
      firstPiece = false;
      size_t take = std::min(room, rest.size());
      out += rest.substr(0, take);
      rest.remove_prefix(take);
      if (!rest.empty() || !last) {
        out += ' ';
        out += suffix;
        out += '\n';
      }
    }
  }
  return out;
}

std::string decodeEscapeText(std::string_view text) {
  static constexpr struct {
    std::string_view seq;
    char ch;
  } kEscapes[] = {{"\\u0026", '&'}, {"\\u003c", '<'}, {"\\u003e", '>'}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    // Copied as a pair, so that an escaped backslash followed by the plain text u0026 is not
    // mistaken for an escape.
    if (text.substr(i, 2) == "\\\\") {
      out += "\\\\";
      i += 2;
      continue;
    }
    bool replaced = false;
    for (const auto& e : kEscapes) {
      if (text.substr(i, e.seq.size()) == e.seq) {
        out += e.ch;
        i += e.seq.size();
        replaced = true;
        break;
      }
    }
    // Other escapes stay as written: the backslash goes out now and the character after it on the
    // next turn.
    if (!replaced) out += text[i++];
  }
  return out;
}
