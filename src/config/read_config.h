// Finding and reading the configuration file: --config, else quillgate.json in the home
// directory, quillgate.json beside the executable, /etc/quillgate/config.json.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/json_codec.h"
#include "config/records.h"

// The path of the configuration file read, as typed with --config or as the candidate was formed.
extern std::string configPath;

// Reads the configuration into globalConfig and sets configPath, or aborts with a status line.
// program is the first command-line argument, by which the search finds the executable.
void readConfig(const std::string& program);

// Launcher and foreground modes: a warning for each unknown key of the file read that
// resembles a key valid where it stands. Nothing else changes: the run goes on.
void warnNearMissKeys();

// Reads, preprocesses and decodes the file at path over cfg (not cleared first). Errors are the
// file status or read error unchanged, "<path> isn't a file", the preprocessor's or the decoder's.
// With nearMisses, the decoder's near-miss keys are added to it.
Error ReadConfigFile(const std::string& path, Config& cfg,
                     std::vector<NearMissKey>* nearMisses = nullptr);

// Where the search looks; the defaults are the real lookups for the executable program.
struct ConfigSources {
  std::function<Error(std::string&)> homeDir;
  std::function<Error(std::string&)> execDir;
  std::string systemFile = "/etc/quillgate/config.json";
};
ConfigSources DefaultConfigSources(const std::string& program);

// A status line still to be printed: format with one optional %s argument and an error.
struct ConfigMessage {
  std::string format;
  std::string arg;
  Error err;
};

// What reading the configuration came to, before anything is printed: the path read (the
// future configPath) or the abort, and the warnings to print first.
struct ConfigOutcome {
  std::string path;
  int exitCode = 0;  // 0 when a file was read, else the abort's exit code
  ConfigMessage abort;
  std::vector<ConfigMessage> warnings;
  std::vector<NearMissKey> nearMisses;  // of the file read
};

// readConfig without printing: reads the file named by option (the --config value) or the
// first existing candidate of sources into cfg.
ConfigOutcome findAndReadConfig(const std::string& option, const ConfigSources& sources,
                                Config& cfg);

// Whether err says the file does not exist (ENOENT), as the search skips such candidates.
bool IsMissingFile(const Error& err);
