// The process-wide option values, set once by the option parser before any run mode starts
// and only read afterwards.
#pragma once

#include <string>

struct Options {
  bool foreground = false;
  bool daemon = false;
  bool showPid = false;
  bool showcfg = false;
  bool passphrase = false;
  bool help = false;
  bool version = false;
  bool mono = false;
  std::string config;
};

extern Options options;

// Parses the command line into options. On a parse error it prints the error and the option
// listing on standard error and exits with 2; "-h" prints the listing and exits with 0.
void ParseCommandLine(int argc, char** argv);
