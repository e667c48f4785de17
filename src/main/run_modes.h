// The run modes: after the options are parsed, exactly one of version, help, showcfg, daemon,
// foreground and the default launcher runs, in a fixed order of steps.
#pragma once

#include "main/options.h"

// True when more than one of --foreground, --daemon, --showcfg, --help and --version is set.
bool RunModesConflict(const Options& opts);

// Aborts with exit code 1 when the run-mode switches conflict; prints nothing otherwise.
void checkRunModes();

// Runs the mode the options select and ends the process (status 0 when the mode finishes).
[[noreturn]] void runModes();

// The steps of the modes, each ending the process itself when it fails.
void runDaemonMode();
void runLauncherOrForeground();
