#include "config/read_config.h"

#include "common/status.h"
#include "main/options.h"

std::string configPath;

// Interim: replaced by the reading of the configuration file.
void readConfig() { OutputError(true, 3, options.mono, "Reading the configuration is not available in this build."); }

Error ReadConfigFile(const std::string&, Config&) { return Error("not available in this build"); }
