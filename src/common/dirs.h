// The home directory and the directory of the running executable.
#pragma once

#include <string>

#include "common/error.h"

// HOME, else the home field of "getent passwd <uid>", else the output of sh -c "cd && pwd".
Error HomeDir(std::string& dir);

// The absolute directory of the running executable, from the first argument and PATH.
Error ExecDir(std::string& dir);

// The first command-line argument as the program was invoked; set by main.
extern std::string programName;
