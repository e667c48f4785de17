// The command-line option parser. It follows the rules of Go's flag package, whose messages and
// listing the program's users see: one or two dashes, "--" ends the options, parsing stops at
// the first non-option, switches take only "=value", other options also take the next argument.
// It never prints or exits: the caller writes Messages and ends the process as Status says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"

// One defined option: a switch (flag set) or an option with a text value (text set).
struct OptionSpec {
  std::string_view name;
  std::string_view help;
  bool Options::*flag = nullptr;
  std::string Options::*text = nullptr;
};

// The nine options in the order they are defined.
const std::vector<OptionSpec>& OptionSpecs();

enum class ParseStatus {
  kParsed,  // values hold the options; go on
  kHelp,    // "-h" asked for the listing: print Messages, exit 0
  kFailed,  // an error: print Messages (the error line, then the listing), exit 2
};

struct ParseResult {
  ParseStatus status = ParseStatus::kParsed;
  Options values;
  std::string messages;  // for standard error
  size_t rest = 0;       // index of the first argument left unparsed
};

// Parses args (the arguments after the program name); program is the name as invoked, shown
// in the listing.
ParseResult ParseOptions(std::string_view program, const std::vector<std::string>& args);

// The automatic option listing: "Usage of <program>:" and each option sorted by name.
std::string OptionListing(std::string_view program);
