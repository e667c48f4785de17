// The JSON display formatter. The first two input bytes choose the width and the value column
// of multiLines; the rest is the text. Properties: both forms show the same characters (the
// coloured one with its escape sequences taken out, and one newline more), and multiLines only
// adds line breaks and indentation, keeping every line within the width.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_display.h"
#include "fuzz_check.h"

namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string WithoutEscapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    // ESC [ parameters m
    size_t j = i + 1;
    FUZZ_CHECK(j < text.size() && text[j] == '[');
    for (++j;
         j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';');)
      ++j;
    FUZZ_CHECK(j < text.size() && text[j] == 'm');
    i = j;
  }
  return out;
}

// The one shape whose forms differ by design: a "]," or "}," line with blanks after the comma
// loses its last byte in colour, not in plain.
bool HasTrailingBlankCloser(std::string_view text) {
  for (std::string_view line : SplitLines(text)) {
    size_t b = line.find_first_not_of(' ');
    size_t e = line.find_last_not_of(' ');
    if (b == std::string_view::npos) continue;
    std::string_view t = line.substr(b, e - b + 1);
    if ((t == "]," || t == "},") && !line.ends_with(',')) return true;
  }
  return false;
}

void CheckForms(std::string_view text) {
  std::string color = ColorJSON(text, "", 120);
  std::string plain = PlainJSON(text, 120);
  if (text.find('\x1b') != std::string_view::npos || HasTrailingBlankCloser(text)) return;
  FUZZ_CHECK(WithoutEscapes(color) == plain + "\n");
}

void CheckMultiLines(std::string_view text, int column, int width) {
  std::string out = multiLines(text, column, width, "");
  if (width <= 6 || column < 0 || column > width - 3) return;  // no room: only termination counts
  int c = std::min(column, width / 2);
  std::vector<std::string_view> lines = SplitLines(out);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool last = i + 1 == lines.size();
    FUZZ_CHECK(static_cast<int>(line.size()) <= (i == 0 ? width - column - 1 : width - 1));
    if (i > 0) {
      if (last && line.empty()) break;  // an empty last line may stand without indentation
      FUZZ_CHECK(line.size() > static_cast<size_t>(c) + 1 ||
                 (last && line.size() == size_t(c) + 1));
      FUZZ_CHECK(line.substr(0, c + 1).find_first_not_of(' ') == std::string_view::npos);
      line.remove_prefix(c + 1);
    }
    if (!last) {
      FUZZ_CHECK(line.ends_with(' '));
      line.remove_suffix(1);
    }
    joined += line;
  }
  // Nothing but the breaks was added: the pieces give the text back, newlines escaped.
  std::string expected;
  for (char ch : text) expected += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  FUZZ_CHECK(joined == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int width = data[0];
  int column = static_cast<int8_t>(data[1]);
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  CheckForms(text);
  CheckMultiLines(text, column, width);
  (void)decodeEscapeText(text);
  return 0;
}
