// The configuration preprocessor: turns a configuration text with whole-line comments ("#",
// "//"), include lines ("%file"), continued lines (ending in " \") and a per-line punctuation
// check into plain JSON, its lines joined without separators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

// Preprocesses text, the content of the file at path. path names the directory of relative
// includes and the file in the check messages, used as passed. On failure, out is untouched and
// the first error (from any include depth) is returned unchanged: a file status or read error,
// "<path> isn't a file", a check message, or a recursive include. The text read in all, every
// file counted each time it is included, is capped at kMaxFileSize: past it the error reads
// "read <included file>: configuration too large with its includes (over 16 MiB)" (EFBIG); and
// past 65536 includes in all, "Too many includes (over 65536) in line <n> of file <path>".
Error PreprocessJson(std::string_view text, const std::string& path, std::string& out);

// The line check: whether added may follow before (the output so far) given the first
// character of added and the last of before. Errors name lineNum and path.
Error checkJsonError(std::string_view before, std::string_view added, const std::string& path,
                     int32_t lineNum);

// Removes Unicode white space from both ends of text.
std::string_view TrimSpace(std::string_view text);
