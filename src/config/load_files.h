// Certificate and key loading: completes globalConfig after it was read, in the launcher and
// foreground modes. Every certificate, key and CA file a tunnel names is resolved against the
// configuration file's directory, read into the configuration and proved usable; the pass
// phrase of an encrypted key is asked on the terminal (up to three times).
#pragma once

#include <string>
#include <string_view>

// Loads the files of every tunnel in order. Problems are warnings; a tunnel with any problem is
// processed to its end, then the process ends with exit code 2.
void loadFiles();

// A configured file name trimmed and, when relative, joined to the directory of configPath and
// cleaned; "" stays "" and an absolute name is kept as written.
std::string ResolveName(std::string_view name, std::string_view configPath);
