#include "common/dirs.h"

std::string programName;

// Interim: replaced by the real lookups.
Error HomeDir(std::string&) { return Error("not available in this build"); }
Error ExecDir(std::string&) { return Error("not available in this build"); }
