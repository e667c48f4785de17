// Textual path handling and whole-file reading, as the configuration needs them: paths are
// cleaned lexically (no symbolic links are resolved) and files are read whole, then closed.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

// Collapses repeated slashes and resolves "." and ".." lexically; "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; "" when both are empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// Everything before the last "/", cleaned; "." when there is no slash.
std::string DirPath(std::string_view path);

// The path cleaned when absolute, else joined to the working directory and cleaned. Fails only
// when the working directory cannot be determined.
Error AbsPath(std::string_view path, std::string& abs);

// The most ReadWholeFile reads: far above any real configuration, certificate or key file,
// so that an endless file such as /dev/zero fails instead of exhausting memory.
constexpr size_t kMaxFileSize = 16 << 20;

// Reads the whole file at path into text with plain reads (pipes work). Errors read
// "open <path>: ...", "read <path>: ..." with text holding what was read before it, or, past
// kMaxFileSize, "read <path>: file too large (over 16 MiB)" (EFBIG) with text empty.
Error ReadWholeFile(const std::string& path, std::string& text);

// Queries the status of path into st, then reads the file whole as ReadWholeFile does. Fails
// with the status error ("stat <path>: ...", keeping its errno), "<path> isn't a file" for a
// directory, or the read error.
Error ReadFileNotDir(const std::string& path, std::string& text, struct stat& st);

// An error from a failed system call without a path: "<op>: <cause>", keeping errnum.
Error SysError(int errnum, const std::string& op);
