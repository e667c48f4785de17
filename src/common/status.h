// Status lines: one line on standard error per message ("SUCCESS: ", "WARNING: ", "ABORTED: "),
// coloured with ANSI sequences unless mono is set, written with a single write(2) so lines from
// concurrent tasks never mix. An abort writes a newline to standard output and ends the process.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"

// Code 0 reports success, a non-zero code without abort warns, with abort the process ends with
// the code as its exit status (see AbortProcess). Write failures are ignored.
void OutputError(bool abort, int code, bool mono, std::string_view format, FmtArgs args = {});

// Prints nothing and returns false when err is absent; otherwise prints as OutputError with
// "Error: <text>." appended (the text is never formatted) and returns true, unless it aborts.
bool CheckError(const Error& err, bool abort, int code, bool mono, std::string_view format,
                FmtArgs args = {});

// The exact bytes of a status line, without writing them (exposed for tests).
std::string StatusLine(const Error* err, bool abort, int code, bool mono, std::string_view format,
                       FmtArgs args = {});

// Runs the abort hook, flushes stdio's standard output, writes a newline there and ends the
// process with _exit(code): no destructors or exit handlers run, so other threads are not raced.
[[noreturn]] void AbortProcess(int code);

// A step run by every abort before the process ends (nullptr for none). Set and cleared only
// by the main flow, before any other thread exists.
void SetAbortHook(void (*hook)());

// Writes all of text to a descriptor, ignoring failures (used for screens on standard output).
void WriteAll(int fd, std::string_view text);
inline void PrintOut(std::string_view text) {
  WriteAll(1, text);
}
