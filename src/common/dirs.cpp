/*
 * Finds the home directory and the program's own location by trying sources in a fixed order,
 * handing the result back through a reference and any failure as an Error. HomeDir goes from the
 * environment to getent to the shell, while ExecDir takes the directory part of what ExecPath
 * finds.
 */
#include "common/dirs.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/command.h"
#include "common/paths.h"

namespace {

std::string_view TrimOutput(std::string_view text) {
  size_t first = text.find_first_not_of("\n\r\t ");
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of("\n\r\t ");
  return text.substr(first, last - first + 1);
}

// The sixth field of "name:password:uid:gid:gecos:home:shell", when the line has one.
bool HomeField(std::string_view line, std::string& home) {
  // For "ann:x:1000:1000::/home/ann:/bin/sh" the sixth field is "/home/ann". Empty fields count,
  // and a line that stops after the home field is accepted.
  std::vector<std::string_view> fields;
  while (fields.size() < 6) {
    size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  if (fields.size() < 6) return false;
  home = std::string(fields[5]);
  return true;
}

}  // namespace

Error HomeDir(std::string& dir) {
  const char* home = std::getenv("HOME");
  if (home && *home) {
    dir = home;
    return {};
  }
  std::string out;
  bool notFound = false;
  Error err = RunOutput({"getent", "passwd", std::to_string(::getuid())}, out, &notFound);
  // Only a missing getent moves on to the shell; one that ran and failed ends the search with its
  // error.
  if (err && !notFound) return err;
  if (!err) {
    std::string_view entry = TrimOutput(out);
    if (!entry.empty() && HomeField(entry, dir)) return {};
  }
  out.clear();
  if (Error shErr = RunOutput({"sh", "-c", "cd && pwd"}, out)) return shErr;
  std::string_view found = TrimOutput(out);
  if (found.empty()) return Error("Blank output when reading home directory.");
  dir = std::string(found);
  return {};
}

Error ExecPath(const std::string& program, std::string& path) {
  // Started with an empty argument list there is no name to look up.
  if (program.empty()) return Error("the program was started without a name");
  LookPathResult look = LookPath(program);
  if (look.err) return look.err;
  return AbsPath(look.found, path);
}

Error ExecDir(const std::string& program, std::string& dir) {
  std::string path;
  if (Error err = ExecPath(program, path)) return err;
  dir = DirPath(path);
  return {};
}
