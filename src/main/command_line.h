// The program's command line: parsed once at start-up into the process-wide options.
#pragma once

// Parses the command line into options. On a parse error it prints the error and the option
// listing on standard error and exits with 2; "-h" prints the listing and exits with 0.
void ParseCommandLine(int argc, char** argv);
