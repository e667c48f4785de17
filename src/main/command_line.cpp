/*
 * Collects the arguments after the program name, parses them, then stores the options or ends the
 * process.
 */
#include "main/command_line.h"

#include <unistd.h>

#include <vector>

#include "common/options.h"
#include "common/status.h"
#include "main/option_parser.h"

void ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // argc may be 0, and a string must not be built from null.
  std::string program = argc > 0 && argv[0] ? argv[0] : "";
  ParseResult result = ParseOptions(program, args);
  if (result.status == ParseStatus::kParsed) {
    options = std::move(result.values);
    return;
  }
  WriteAll(2, result.messages);
  ::_exit(result.status == ParseStatus::kHelp ? 0 : 2);
}
