// The run modes: after the options are parsed, exactly one of version, help, showcfg, daemon,
// foreground and the default launcher runs, in a fixed order of steps.
#pragma once

#include <string>

#include "common/options.h"

// True when more than one of --foreground, --daemon, --showcfg, --help and --version is set.
bool RunModesConflict(const Options& opts);

// Aborts with exit code 1 when the run-mode switches conflict; prints nothing otherwise.
void checkRunModes();

// Runs the mode the options select and ends the process (status 0 when the mode finishes).
// program is the first command-line argument, by which the executable is found again.
[[noreturn]] void runModes(const std::string& program);
