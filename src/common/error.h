// Errors as values: absent, or a message text plus the platform's errno where one was given.
// Operations that can fail return one (alone or beside their result) and never print.
#pragma once

#include <string>
#include <utility>

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int errnum = 0)
      : present_(true), text_(std::move(text)), errno_(errnum) {}

  // An error from a failed system call: "<op> <path>: <strerror>", keeping errnum for callers
  // that tell causes apart.
  static Error FromErrno(int errnum, const std::string& op, const std::string& path);

  explicit operator bool() const { return present_; }
  const std::string& Text() const { return text_; }
  int Errno() const { return errno_; }

 private:
  bool present_ = false;
  std::string text_;
  int errno_ = 0;
};
