#include "config/show_config.h"

#include "common/status.h"
#include "main/options.h"

// Interim: replaced by the configuration display.
void showConfig() { OutputError(true, 3, options.mono, "Showing the configuration is not available in this build."); }
