// The pass phrase prompt: writes a prompt, reads one line of standard input with the terminal's
// echo switched off (through /bin/stty) when standard input is a character device.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

// Writes prompt (if any) to descriptor out, reads one line from standard input and writes one
// newline to out before returning. line is the text read with Unicode white space trimmed from
// both ends; it is set in every outcome, also beside an error ("EOF" when the input ends before
// a newline). Bytes read beyond the line stay for the next call. An interrupt (SIGINT) while
// echo is off restores echo and returns the error "Interrupted".
Error GetPassword(std::string_view prompt, int out, std::string& line);

// Reads lines from one descriptor, keeping what it read beyond a line for the next one.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line including its newline, or the rest of the input with the error "EOF". A read
  // interrupted while *interrupted is set gives the error "Interrupted".
  Error ReadLine(std::string& line, const volatile int* interrupted = nullptr);

 private:
  int fd_;
  std::string buffer_;
};
