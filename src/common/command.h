// Finding and running external commands: the executable search in PATH and running a command
// with an argument list (no shell) to collect its standard output.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

// Finds the executable for name: a name with "/" must itself name an executable file that is
// not a directory; a bare name is searched in PATH (an empty entry is the current directory)
// and a match found only through a relative directory is refused. found is the path as formed.
// A bare name found in no PATH directory fails with notFoundInPath set.
struct LookPathResult {
  std::string found;
  Error err;
  bool notFoundInPath = false;
};
LookPathResult LookPath(const std::string& name);

// Runs argv (argv[0] looked up with LookPath) with standard input and standard error on
// /dev/null, collects standard output into out and waits. A non-zero exit status or a signal
// is an error ("exit status N", "signal: <name>"). notFound is set when argv[0] is not in PATH.
Error RunOutput(const std::vector<std::string>& argv, std::string& out, bool* notFound = nullptr);
