// Finding and reading the configuration file: --config, else ~/quillgate.json, quillgate.json
// beside the executable, /etc/quillgate/config.json.
#pragma once

#include <string>

#include "common/error.h"
#include "config/records.h"

// The path of the configuration file read, as typed with --config or as the candidate was formed.
extern std::string configPath;

// Reads the configuration into globalConfig and sets configPath, or aborts with a status line.
void readConfig();

// Reads, preprocesses and decodes the file at path over cfg.
Error ReadConfigFile(const std::string& path, Config& cfg);
