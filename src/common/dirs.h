// The home directory and the directory of the running executable, for the configuration search
// and the usage screen.
#pragma once

#include <string>

#include "common/error.h"

// HOME when set and not empty; else the home field of "getent passwd <uid>" (possibly empty);
// else the output of sh -c "cd && pwd". Fails when a command fails, or with "Blank output when
// reading home directory." when sh prints nothing.
Error HomeDir(std::string& dir);

// The absolute directory of the running executable, given program, the first command-line
// argument as it was invoked: program itself when it holds a "/" (made absolute against the
// working directory), else its match in PATH; a match found only through a relative PATH entry
// is refused. Symbolic links are not resolved.
// Fails with the lookup's error ("exec: ..."), the working directory's, or when the program was
// started without a name (program is empty).
Error ExecDir(const std::string& program, std::string& dir);

// The absolute path of the running executable itself, found and failing the same way.
Error ExecPath(const std::string& program, std::string& path);
