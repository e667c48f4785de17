// The version notice printed at the start of every run but the daemon's, and the usage screen
// of --help (always coloured; it lists the default configuration files).
#pragma once

#include <optional>
#include <string>

// Prints the version notice on standard output, plain when --mono is set.
void showVersion();

// Prints the usage screen on standard output, naming the executable's directory when program
// (the first command-line argument) leads to it.
void showUsage(const std::string& program);

// The bytes of the notice and the screen (execDir absent: the directory is unknown).
std::string VersionNotice(bool mono);
std::string UsageScreen(const std::optional<std::string>& execDir);
