#include "common/preprocess.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Length of the white-space rune that starts text, or 0. Invalid UTF-8 is no space: an overlong
// "\xc0\xa0" must not pass for one.
size_t LeadingSpace(std::string_view text) {
  char32_t rune = 0;
  size_t n = DecodeRune(text, 0, rune);
  return n > 0 && IsSpaceRune(rune) ? n : 0;
}

// Length of the white-space rune that ends text, or 0.
size_t TrailingSpace(std::string_view text) {
  for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    auto c = static_cast<unsigned char>(text[text.size() - n]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    return LeadingSpace(text.substr(text.size() - n)) == n ? n : 0;
  }
  return 0;
}

std::string_view RightTrim(std::string_view line) {
  size_t end = line.find_last_not_of("\n \r\t");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// The part of text from offset on; a line shorter than the column contributes nothing.
std::string_view From(std::string_view text, size_t offset) {
  return offset >= text.size() ? std::string_view() : text.substr(offset);
}

// The continuation column of a first continued line: after the third double quote when the
// line opens a member's text value, else after the first (an element of a list of texts).
size_t ContinuationColumn(std::string_view piece) {
  size_t q1 = piece.find('"');
  if (q1 == std::string_view::npos) return piece.size() + 1;
  size_t q2 = piece.find('"', q1 + 1);
  size_t q3 = q2 == std::string_view::npos ? q2 : piece.find('"', q2 + 1);
  if (q3 != std::string_view::npos) {
    std::string_view rest = piece.substr(q3 + 1);
    if (rest.empty() || rest.back() != '\\') return q3 + 1;
  }
  return q1 + 1;
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// One expansion: the files being preprocessed, outermost first (an include of any of them is a
// cycle), and how much text has been read so far, every file counted each time it is included.
// The per-file cap does not bound that: files that include the next one twice double the text
// at every step. Nor does the text bound the work when the files are all but empty.
struct Expansion {
  std::vector<FileId> chain;
  size_t readBytes = 0;
  int32_t includes = 0;
};

// Far above any real configuration; reached in well under a second.
constexpr int32_t kMaxIncludes = 65536;

Error Preprocess(std::string_view text, const std::string& path, Expansion& expansion,
                 std::string& out);

Error IncludeFile(std::string_view line, const std::string& path, int32_t lineNum,
                  Expansion& expansion, std::string& out) {
  if (++expansion.includes > kMaxIncludes)
    return Error(
        Format("Too many includes (over %d) in line %d of file %s", {kMaxIncludes, lineNum, path}));
  std::string_view name = line.substr(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string file = name.starts_with("/") ? std::string(name) : JoinPath(DirPath(path), name);
  struct stat st;
  std::string content;
  if (Error err = ReadFileNotDir(file, content, st)) return err;
  expansion.readBytes += content.size();
  if (expansion.readBytes > kMaxFileSize)
    return Error("read " + file + ": configuration too large with its includes (over 16 MiB)",
                 EFBIG);
  std::vector<FileId>& chain = expansion.chain;
  for (const FileId& id : chain)
    if (id == FileId{st.st_dev, st.st_ino})
      return Error(Format("Recursive include (%s) in line %d of file %s", {file, lineNum, path}));
  chain.push_back({st.st_dev, st.st_ino});
  std::string included;
  Error err = Preprocess(content, file, expansion, included);
  chain.pop_back();
  if (err) return err;
  out += included;
  return {};
}

Error Preprocess(std::string_view text, const std::string& path, Expansion& expansion,
                 std::string& out) {
  std::string result;
  long column = -1;  // the continuation column, or -1 when no continuation is open
  int32_t lineNum = 0;
  for (size_t start = 0; start <= text.size(); ++lineNum) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    int32_t num = lineNum + 1;

    std::string_view trimmed = TrimSpace(line);
    std::string_view right = RightTrim(line);
    if (column == -1 && (trimmed.starts_with("#") || trimmed.starts_with("//"))) continue;
    if (column == -1 && trimmed.starts_with("%")) {
      if (Error err = IncludeFile(trimmed, path, num, expansion, result)) return err;
      continue;
    }
    if (trimmed.size() >= 2 && trimmed.ends_with(" \\")) {
      std::string_view piece = right.ends_with(" \\") ? right.substr(0, right.size() - 2) : right;
      if (column == -1)
        column = static_cast<long>(ContinuationColumn(piece));
      else
        piece = From(piece, static_cast<size_t>(column));
      if (Error err = checkJsonError(result, piece, path, num)) return err;
      result += piece;
      continue;
    }
    if (column == -1) {
      if (Error err = checkJsonError(result, right, path, num)) return err;
      result += right;
    } else {
      result += From(right, static_cast<size_t>(column));  // the last line of a continuation
    }
    column = -1;
  }
  out = std::move(result);
  return {};
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool EndsWithFolded(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  text = text.substr(text.size() - word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The false/true test on the trimmed text before, given only its right-trimmed form: it holds
// when the trimmed text is longer than four bytes and ends in false or true. A "true" counts
// only when something other than white space stands before it.
bool EndsInBoolean(std::string_view right) {
  if (EndsWithFolded(right, "false")) return true;
  if (!EndsWithFolded(right, "true")) return false;
  std::string_view front = right.substr(0, right.size() - 4);
  while (size_t n = TrailingSpace(front)) front.remove_suffix(n);
  return !front.empty();
}

bool OneOf(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

Error checkJsonError(std::string_view before, std::string_view added, const std::string& path,
                     int32_t lineNum) {
  std::string_view text = TrimSpace(added);
  if (text.empty()) return {};
  // Only the end of the text before counts. Trimming its front as well would walk every white
  // space rune the output starts with, once per line: quadratic in the file's length.
  while (size_t n = TrailingSpace(before)) before.remove_suffix(n);
  bool empty = before.empty();
  char last = empty ? '\0' : before.back();
  auto fail = [&](const char* format) { return Error(Format(format, {lineNum, path})); };
  switch (text[0]) {
    case '"':
      if (empty || OneOf(last, ",:[{")) return {};
      return fail("Invalid quotatine mark (\") in line %d of file %s");
    case ',':
      if (empty || IsDigit(last) || OneOf(last, "\"]}") || EndsInBoolean(before)) return {};
      return fail("Invalid comma (,) in line %d of file %s");
    case ':':
      if (!empty && last == '"') return {};
      return fail("Invalid colon (:) in line %d of file %s");
    case '[':
    case '{':
      if (empty || OneOf(last, ",:[")) return {};
      return fail("Invalid left delimiter ({[) in line %d of file %s");
    case ']':
    case '}':
      if (empty || IsDigit(last) || OneOf(last, "\"[]{}") || EndsInBoolean(before)) return {};
      return fail("Invalid right delimiter (}]) in line %d of file %s");
    default:
      return {};
  }
}

Error PreprocessJson(std::string_view text, const std::string& path, std::string& out) {
  Expansion expansion;
  expansion.readBytes = text.size();
  // The top file is known by path only when it exists there; the display passes text it read.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) expansion.chain.push_back({st.st_dev, st.st_ino});
  return Preprocess(text, path, expansion, out);
}
