// printf-like formatting of the program's messages with the verbs they use:
// %s (text), %d (integer), %v (a value in its default form), %q (quoted text), %% (percent).
// Each verb may carry flags (as in "%+v"), which do not change the output here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

class FmtArg {
 public:
  FmtArg(std::string_view s) : value_(s) {}
  FmtArg(const std::string& s) : value_(std::string_view(s)) {}
  FmtArg(const char* s) : value_(std::string_view(s)) {}
  FmtArg(int v) : value_(static_cast<int64_t>(v)) {}
  FmtArg(long v) : value_(static_cast<int64_t>(v)) {}
  FmtArg(long long v) : value_(static_cast<int64_t>(v)) {}
  FmtArg(unsigned v) : value_(static_cast<int64_t>(v)) {}

  bool IsText() const { return std::holds_alternative<std::string_view>(value_); }
  std::string_view Text() const { return std::get<std::string_view>(value_); }
  int64_t Int() const { return std::get<int64_t>(value_); }

 private:
  std::variant<std::string_view, int64_t> value_;
};

using FmtArgs = std::initializer_list<FmtArg>;

// Formats `format` with `args` in order. A missing argument prints "%!v(MISSING)", an extra one
// is appended as "%!(EXTRA ...)", a verb of the wrong kind prints as "%!d(string=...)".
std::string Format(std::string_view format, FmtArgs args = {});

// Go-style quoting: double quotes, with \" \\ \n \t \r and the like, \uNNNN or \UNNNNNNNN for
// unprintable characters, and \xNN for ASCII controls and each byte that is not valid UTF-8.
std::string Quote(std::string_view text);
