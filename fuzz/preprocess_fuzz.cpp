// The configuration preprocessor on arbitrary texts. Includes resolve inside a scratch
// directory made at start-up with a few files to splice in (nested, continued, failing, a
// directory and include cycles); inputs whose include lines could leave it are skipped.
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/preprocess.h"
#include "fuzz_check.h"

namespace {

std::string scratch;

void WriteFile(const std::string& name, std::string_view text) {
  std::ofstream(scratch + "/" + name, std::ios::binary) << text;
}

// An include line that is absolute or climbs could read any file of the machine.
bool LeavesScratch(std::string_view text) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("%")) continue;
    std::string_view name = TrimSpace(line.substr(1));
    if (name.starts_with("/") || line.substr(1).starts_with("/") ||
        line.find("..") != std::string_view::npos)
      return true;
  }
  return false;
}

// The algorithm as the format describes it, written plainly (and slowly) for inputs without
// include lines: the real preprocessor must give the same text or the same error.
std::optional<std::string> ReferenceCheck(std::string_view before, std::string_view added,
                                          int lineNum) {
  std::string_view text = TrimSpace(added);
  if (text.empty()) return std::nullopt;
  std::string b(TrimSpace(before));
  char last = b.empty() ? '\0' : b.back();
  std::string tail = b.size() > 4 ? b.substr(b.size() - 5) : "";
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool boolean = tail.ends_with("false") || tail.ends_with("true");
  bool digit = last >= '0' && last <= '9';
  auto in = [&](const char* set) { return last != '\0' && std::strchr(set, last) != nullptr; };
  const char* message = nullptr;
  switch (text[0]) {
    case '"':
      if (!(b.empty() || in(",:[{"))) message = "Invalid quotatine mark (\") in line %d of file %s";
      break;
    case ',':
      if (!(b.empty() || digit || in("\"]}") || boolean))
        message = "Invalid comma (,) in line %d of file %s";
      break;
    case ':':
      if (b.empty() || last != '"') message = "Invalid colon (:) in line %d of file %s";
      break;
    case '[':
    case '{':
      if (!(b.empty() || in(",:["))) message = "Invalid left delimiter ({[) in line %d of file %s";
      break;
    case ']':
    case '}':
      if (!(b.empty() || digit || in("\"[]{}") || boolean))
        message = "Invalid right delimiter (}]) in line %d of file %s";
      break;
  }
  if (!message) return std::nullopt;
  char buf[256];
  std::snprintf(buf, sizeof buf, message, lineNum, "f.json");
  return std::string(buf);
}

std::string RightTrim(std::string_view line) {
  while (!line.empty() && std::strchr("\n \r\t", line.back()) && line.back() != '\0')
    line.remove_suffix(1);
  return std::string(line);
}

std::string From(const std::string& text, size_t column) {
  return column >= text.size() ? std::string() : text.substr(column);
}

// The continuation column of a first continued line, from the text split at its first three
// quotes: after the third when four parts come out and the last does not end in a backslash,
// else after the first.
long ReferenceColumn(const std::string& piece) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (parts.size() < 3) {
    size_t q = piece.find('"', from);
    if (q == std::string::npos) break;
    parts.push_back(piece.substr(from, q - from));
    from = q + 1;
  }
  parts.push_back(piece.substr(from));
  if (parts.size() == 4 && (parts[3].empty() || !parts[3].ends_with("\\")))
    return static_cast<long>(parts[0].size() + parts[1].size() + parts[2].size() + 3);
  return static_cast<long>(parts[0].size() + 1);
}

// The error text, or the output prefixed by "ok:".
std::string Reference(std::string_view text) {
  std::string out;
  long column = -1;
  int lineNum = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNum;
    std::string_view trimmed = TrimSpace(line);
    std::string right = RightTrim(line);
    if (column == -1 && (trimmed.starts_with("#") || trimmed.starts_with("//"))) continue;
    if (trimmed.size() >= 2 && trimmed.ends_with(" \\")) {
      std::string piece = right.ends_with(" \\") ? right.substr(0, right.size() - 2) : right;
      if (column == -1) {
        column = ReferenceColumn(piece);
      } else {
        piece = From(piece, static_cast<size_t>(column));
      }
      if (auto err = ReferenceCheck(out, piece, lineNum)) return *err;
      out += piece;
      continue;
    }
    if (column == -1) {
      if (auto err = ReferenceCheck(out, right, lineNum)) return *err;
      out += right;
    } else {
      out += From(right, static_cast<size_t>(column));
    }
    column = -1;
  }
  return "ok:" + out;
}

bool HasIncludeLine(std::string_view text) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (TrimSpace(text.substr(start, end - start)).starts_with("%")) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillgate-fuzz-XXXXXX";
  if (!mkdtemp(dir.data())) abort();
  scratch = dir;
  mkdir((scratch + "/sub").c_str(), 0700);
  mkdir((scratch + "/dir").c_str(), 0700);
  WriteFile("main.json", "{\n}\n");
  WriteFile("common.json",
            "    \"user\": \"nobody\",\n    # a comment\n    \"group\": \"nogroup\",\n");
  WriteFile("long.json",
            "    \"custom\": \"minVersion: tls1.2; \\\n                maxVersion: tls1.3\"\n");
  WriteFile("sub/inner.json", "%../common.json\n    \"tunnels\": [\n    ]\n");
  WriteFile("bad.json", ": 1\n");
  WriteFile("self.json", "%self.json\n");
  WriteFile("a.json", "%b.json\n");
  WriteFile("b.json", "%sub/../a.json\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (LeavesScratch(text)) return -1;  // not added to the corpus
  std::string out = "untouched";
  Error err = PreprocessJson(text, scratch + "/main.json", out);
  if (err) {
    FUZZ_CHECK(out == "untouched");
    FUZZ_CHECK(!err.Text().empty());
  } else {
    // Lines are joined without separators, at every include depth.
    FUZZ_CHECK(out.find('\n') == std::string::npos);
  }
  if (!HasIncludeLine(text)) {
    std::string plain;
    Error got = PreprocessJson(text, "f.json", plain);
    std::string want = Reference(text);
    if ((got ? got.Text() : "ok:" + plain) != want) {
      std::fprintf(stderr, "preprocessor: %s\nreference:    %s\n",
                   (got ? got.Text() : "ok:" + plain).c_str(), want.c_str());
      FUZZ_CHECK(!"the preprocessor and the reference differ");
    }
  }
  return 0;
}
