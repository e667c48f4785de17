/*
 * Finds one configuration file, decodes it and keeps its path and near-miss keys for later steps.
 * findAndReadConfig gathers the result in a ConfigOutcome without printing; readConfig prints it,
 * ends the process on an abort and otherwise sets the shared state. warnNearMissKeys reports what
 * readConfig kept, so it has to come after it.
 */
#include "config/read_config.h"

#include <sys/stat.h>

#include "common/dirs.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/preprocess.h"
#include "common/status.h"
#include "config/json_codec.h"

std::string configPath;

namespace {

constexpr const char kReadFailed[] = "Failed to read configuration file: %s.";

std::vector<NearMissKey> nearMissKeys;

// Starts from a fresh outcome, so callers that have collected warnings must put them back.
ConfigOutcome Abort(int code, std::string format, std::string arg, Error err = {}) {
  ConfigOutcome out;
  out.exitCode = code;
  out.abort = {std::move(format), std::move(arg), std::move(err)};
  return out;
}

ConfigOutcome ReadNamed(const std::string& option, Config& cfg) {
  std::string abs;
  if (Error err = AbsPath(option, abs))
    return Abort(1, "Cannot get the absolute path to configuration file: %s.", option, err);
  ConfigOutcome out;
  if (Error err = ReadConfigFile(abs, cfg, &out.nearMisses)) return Abort(3, kReadFailed, abs, err);
  out.path = option;  // as typed: the display shows it so
  return out;
}

// Reads one candidate: true when the search ends here (read, or failed other than missing).
bool TryCandidate(const std::string& path, Config& cfg, ConfigOutcome& out) {
  // A missing candidate fails before DecodeConfig is reached, so cfg is unchanged for the next
  // one.
  Error err = ReadConfigFile(path, cfg, &out.nearMisses);
  if (err && IsMissingFile(err)) return false;
  if (err) {
    // Moved aside because the assignment from Abort replaces the whole outcome.
    std::vector<ConfigMessage> warnings = std::move(out.warnings);
    out = Abort(3, kReadFailed, path, err);
    out.warnings = std::move(warnings);
  } else {
    out.path = path;
  }
  return true;
}

}  // namespace

bool IsMissingFile(const Error& err) {
  return err && err.Errno() == ENOENT;
}

Error ReadConfigFile(const std::string& path, Config& cfg, std::vector<NearMissKey>* nearMisses) {
  struct stat st;
  std::string text;
  if (Error err = ReadFileNotDir(path, text, st)) return err;
  std::string json;
  if (Error err = PreprocessJson(text, path, json)) return err;
  return DecodeConfig(json, cfg, nearMisses);
}

ConfigSources DefaultConfigSources(const std::string& program) {
  ConfigSources sources;
  sources.homeDir = HomeDir;
  // program is captured by value because the function outlives this call.
  sources.execDir = [program](std::string& dir) { return ExecDir(program, dir); };
  return sources;
}

ConfigOutcome findAndReadConfig(const std::string& option, const ConfigSources& sources,
                                Config& cfg) {
  if (!option.empty()) return ReadNamed(option, cfg);
  ConfigOutcome out;
  struct Lookup {
    // A reference avoids copying the function; sources outlives the loop.
    const std::function<Error(std::string&)>& dir;
    const char* warning;
  };
  for (const Lookup& lookup : {Lookup{sources.homeDir, "Failed to fetch home path."},
                               Lookup{sources.execDir, "Failed to fetch executable path."}}) {
    std::string dir;
    if (Error err = lookup.dir(dir)) {
      // A failed directory lookup costs only that candidate; the search goes on.
      out.warnings.push_back({lookup.warning, "", err});
      continue;
    }
    if (TryCandidate(JoinPath(dir, "quillgate.json"), cfg, out)) return out;
  }
  if (TryCandidate(sources.systemFile, cfg, out)) return out;
  std::vector<ConfigMessage> warnings = std::move(out.warnings);
  // Exit code 2 means no candidate exists, 3 that a file could not be read or decoded, 1 that the
  // path given by option could not be made absolute.
  out = Abort(2, "Cannot find configuration file.", "");
  out.warnings = std::move(warnings);
  return out;
}

void readConfig(const std::string& program) {
  ConfigOutcome out =
      findAndReadConfig(options.config, DefaultConfigSources(program), globalConfig);
  for (const ConfigMessage& w : out.warnings) CheckError(w.err, false, -1, options.mono, w.format);
  if (out.exitCode != 0) {
    const ConfigMessage& m = out.abort;
    // An abort without an error is the "cannot find" case, whose format takes no argument.
    // CheckError below handles those that carry one.
    if (!m.err) OutputError(true, out.exitCode, options.mono, m.format);
    CheckError(m.err, true, out.exitCode, options.mono, m.format, {m.arg});
  }
  // Reached only after a successful read. A path typed as "conf/a.json" stays relative, and
  // ResolveName then joins names to "conf".
  configPath = out.path;
  nearMissKeys = std::move(out.nearMisses);
}

void warnNearMissKeys() {
  for (const NearMissKey& k : nearMissKeys) {
    std::string place = k.place.empty() ? "the top level" : k.place;
    OutputError(false, -1, options.mono, "Unknown key %q at %s: did you mean %q?",
                {k.key, place, k.resembles});
  }
}
