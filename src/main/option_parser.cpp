/*
 * Turns the argument list into option values, driven by one table that gives each option its name,
 * help text and the Options member it fills. Parser walks the arguments in order, looks each name
 * up in that table and writes through the member pointer, so a repeated option keeps its last
 * value. A non-option, "--", "-h" or an error ends the walk early, and the last two return the
 * listing built from the same table.
 */
#include "main/option_parser.h"

#include <algorithm>

#include "common/format.h"

const std::vector<OptionSpec>& OptionSpecs() {
  // Each row sets just one member pointer: ParseOne takes a row without flag as a text option and
  // writes through text, which must then be set.
  static const std::vector<OptionSpec> specs = {
      {"foreground", "Running in the foreground, don't create fork process.", &Options::foreground},
      {"daemon", "Create fork process with configured user and group (internal used).",
       &Options::daemon},
      {"show-pid", "Show process ID.", &Options::showPid},
      {"showcfg", "Show current configuration.", &Options::showcfg},
      {"passphrase", "Whether to display pass phrase when displaying configuration.",
       &Options::passphrase},
      {"help", "Display the usage.", &Options::help},
      {"version", "Display version information.", &Options::version},
      {"mono", "Disable to colorize the output.", &Options::mono},
      {"config", "Specify a configuration file.", nullptr, &Options::config},
  };
  return specs;
}

std::string OptionListing(std::string_view program) {
  // Pointers are sorted, so the shared table keeps its definition order; the order is by bytes,
  // which puts "show-pid" before "showcfg".
  std::vector<const OptionSpec*> sorted;
  for (const auto& option : OptionSpecs()) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const OptionSpec* option : sorted) {
    out += "  -";
    out += option->name;
    if (option->text) out += " string";
    out += "\n    \t";
    out += option->help;
    out += '\n';
  }
  return out;
}

namespace {

bool ParseBool(std::string_view text, bool& value) {
  static const std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma assigns value and then returns true, so a recognised "false" still counts as
  // success.
  if (std::find(std::begin(yes), std::end(yes), text) != std::end(yes)) return value = true, true;
  if (std::find(std::begin(no), std::end(no), text) != std::end(no)) return value = false, true;
  return false;
}

const OptionSpec* FindSpec(std::string_view name) {
  for (const auto& option : OptionSpecs())
    if (option.name == name) return &option;
  return nullptr;
}

class Parser {
 public:
  Parser(std::string_view program, const std::vector<std::string>& args)
      : program_(program), args_(args) {}

  ParseResult Run() {
    while (result_.status == ParseStatus::kParsed && ParseOne()) {
    }
    // A non-option stays unconsumed, and so does an argument with bad syntax; "--" is already
    // counted as consumed.
    result_.rest = next_;
    return std::move(result_);
  }

 private:
  // Handles the next argument; false when parsing ends (no option left, or an error).
  bool ParseOne() {
    if (next_ >= args_.size()) return false;
    std::string_view arg = args_[next_];
    if (arg.size() < 2 || arg[0] != '-') return false;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next_;  // "--" ends the options and is consumed
        return false;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Fail(Format("bad flag syntax: %s", {arg}));
    ++next_;
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=': "-config=a=b" gives "a=b", and "-config=" gives an empty value
    // without taking the next argument.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionSpec* option = FindSpec(name);
    if (!option) {
      // "-h" is not in the table and ends up here; "-help" is, so it only sets its switch.
      if (name == "help" || name == "h") {
        result_.status = ParseStatus::kHelp;
        result_.messages = OptionListing(program_);
        return false;
      }
      return Fail(Format("flag provided but not defined: -%s", {name}));
    }
    // A switch never takes the next argument: in "-mono false" the word "false" is a non-option
    // and ends parsing.
    if (option->flag) return SetSwitch(*option, hasValue, value);
    if (!hasValue) {
      if (next_ >= args_.size()) return Fail(Format("flag needs an argument: -%s", {name}));
      // next_ is already past the option, so this takes whatever follows, even text that starts
      // with a dash.
      value = args_[next_++];
    }
    result_.values.*(option->text) = std::string(value);
    return true;
  }

  bool SetSwitch(const OptionSpec& option, bool hasValue, std::string_view value) {
    bool on = true;
    if (hasValue && !ParseBool(value, on))
      return Fail(
          Format("invalid boolean value %q for -%s: %v", {value, option.name, "parse error"}));
    result_.values.*(option.flag) = on;
    return true;
  }

  bool Fail(const std::string& line) {
    result_.status = ParseStatus::kFailed;
    result_.messages = line + "\n" + OptionListing(program_);
    return false;
  }

  std::string_view program_;
  const std::vector<std::string>& args_;
  size_t next_ = 0;
  ParseResult result_;
};

}  // namespace

ParseResult ParseOptions(std::string_view program, const std::vector<std::string>& args) {
  return Parser(program, args).Run();
}
