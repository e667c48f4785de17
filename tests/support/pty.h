// Runs a program on a pseudo-terminal, as if started from a console: the terminal is its
// controlling terminal and its standard input, output and error. Everything it writes is kept
// in one transcript.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

class PtyChild {
 public:
  explicit PtyChild(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~PtyChild();  // SIGKILLs and reaps the child if still running
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads output until the transcript holds text count times (after from); false after limit.
  bool WaitFor(const std::string& text, int count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Types text on the terminal.
  void Type(const std::string& text) const;
  // Whether the terminal echoes what is typed right now.
  bool EchoOn() const;
  // Waits for the end; out holds the whole transcript. nullopt after the limit.
  std::optional<RunResult> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& Transcript() const { return transcript_; }

 private:
  int ReadSome(int timeoutMs);  // 1 read, 0 nothing within the time, -1 end of output
  pid_t pid_ = -1;
  int master_ = -1;
  std::string transcript_;
  std::optional<RunResult> result_;
};
