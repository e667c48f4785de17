// Runs the built binary (or any program) as a child process for end-to-end tests, with its
// standard streams captured and a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct RunOptions {
  std::string input;                                      // fed to standard input, then closed
  std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt unsets
  bool clearEnv = false;                                  // start from an empty environment
  std::string cwd;                                        // working directory, if not empty
  std::chrono::milliseconds timeout{20000};               // killed with SIGKILL after this
  bool stderrReaderGone = false;  // Child only: standard error is a pipe already without reader
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if any
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (looked up in PATH when it has no slash) and waits for it.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Runs the quillgate binary under test with args.
RunResult RunQuillgate(const std::vector<std::string>& args, const RunOptions& opts = {});

// A child left running: its output goes to files, read with Output/Errors.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Child();  // SIGKILLs and reaps the child if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Output() const;
  std::string Errors() const;
  // Waits until standard error (or output) contains text; false after the limit.
  bool WaitForErrors(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void Signal(int sig) const;
  // Waits for the child to end; nullopt after the limit.
  std::optional<RunResult> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  std::string dir_;
  std::optional<RunResult> result_;
};

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes text to a file below the directory (creating parents) and returns its full path.
  std::string Write(const std::string& name, const std::string& text, int mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// How often what occurs in text (overlapping occurrences count), as in a child's output.
size_t Count(const std::string& text, const std::string& what);
// The built program, or the one QUILLGATE_TEST_DAEMON names.
std::string BinaryPath();
