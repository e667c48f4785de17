/*
 * Builds status lines, plain or coloured, writes them to standard error and can end the process
 * afterwards. OutputError and CheckError both get their text from StatusLine, send it through
 * WriteAll and then call AbortProcess when abort is set. The abort hook is the state shared
 * between calls; it has to be set before the abort that should run it.
 */
#include "common/status.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

struct Level {
  const char* word;
  const char* header;
  const char* body;
};

// Code 0 is tested first, so it reads as SUCCESS even with abort set; the callers still end the
// process then, with exit status 0.
Level PickLevel(bool abort, int code) {
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (abort) return {"ABORTED: ", "38;5;124", "38;5;9"};
  return {"WARNING: ", "38;5;166", "38;5;208"};
}

void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text because the replacement contains the placeholder
  // itself; resuming at pos would find it again and never end.
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Wraps the plain placeholders so each inserted value stands out from the body colour.
std::string ColourFormat(std::string_view format, const std::string& body) {
  std::string out(format);
  // Colours go into the format before the arguments do, so a "%d" inside an argument's value is
  // not coloured. Each replacement ends by switching back to the body colour.
  ReplaceAll(out, "%s", "\033[38;5;32m%s\033[" + body + "m");
  ReplaceAll(out, "%d", "\033[38;5;36m%d\033[" + body + "m");
  ReplaceAll(out, "%v", "\033[38;5;2m%v\033[" + body + "m");
  return out;
}

}  // namespace

std::string StatusLine(const Error* err, bool abort, int code, bool mono, std::string_view format,
                       FmtArgs args) {
  Level level = PickLevel(abort, code);
  std::string line;
  if (mono) {
    line = level.word;
    line += Format(format, args);
    if (err) line += "\n         Error: " + err->Text() + ".";
    line += '\n';
    return line;
  }
  line = "\033[";
  line += level.header;
  line += ";1m";
  line += level.word;
  line += "\033[0;";
  line += level.body;
  line += 'm';
  line += Format(ColourFormat(format, level.body), args);
  if (err)
    line += "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m" + err->Text() +
            "\033[38;5;196m.";
  line += "\033[0m\n";
  return line;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also gives up, so a descriptor that accepts nothing cannot keep the loop
    // spinning.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {
void (*abortHook)() = nullptr;
}  // namespace

void SetAbortHook(void (*hook)()) {
  abortHook = hook;
}

void AbortProcess(int code) {
  if (auto hook = abortHook) {
    // Cleared before the call, so a hook that itself aborts does not run a second time.
    abortHook = nullptr;
    hook();
  }
  // _exit does not flush stdio, so buffered output must go out here, ahead of the newline written
  // directly to the descriptor.
  std::fflush(stdout);
  WriteAll(1, "\n");
  ::_exit(code);
}

void OutputError(bool abort, int code, bool mono, std::string_view format, FmtArgs args) {
  // One write for the whole line: lines from concurrent tasks must not interleave.
  WriteAll(2, StatusLine(nullptr, abort, code, mono, format, args));
  if (abort) AbortProcess(code);
}

bool CheckError(const Error& err, bool abort, int code, bool mono, std::string_view format,
                FmtArgs args) {
  if (!err) return false;
  WriteAll(2, StatusLine(&err, abort, code, mono, format, args));
  if (abort) AbortProcess(code);
  return true;
}
