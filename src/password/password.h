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
// echo is off restores echo and returns the error kInterrupted.
Error GetPassword(std::string_view prompt, int out, std::string& line);

// The text of the error that means the user interrupted the prompt.
inline constexpr std::string_view kInterrupted = "Interrupted";

// Whether err says the prompt was interrupted.
bool IsInterrupted(const Error& err);
