// The process-wide option values, set once by the command-line parser before any run mode
// starts and only read afterwards.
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
