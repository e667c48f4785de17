// The configuration preprocessor on arbitrary texts. Includes resolve inside a scratch
// directory made at start-up with a few files to splice in (nested, continued, failing, a
// directory and include cycles); inputs whose include lines could leave it are skipped.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "common/preprocess.h"
#include "fuzz_check.h"

namespace {

std::string scratch;

void writeFile(const std::string& name, std::string_view text) {
  std::ofstream(scratch + "/" + name, std::ios::binary) << text;
}

// An include line that is absolute or climbs could read any file of the machine.
bool leavesScratch(std::string_view text) {
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("%")) continue;
    std::string_view name = TrimSpace(line.substr(1));
    if (name.starts_with("/") || line.substr(1).starts_with("/") ||
        line.find("..") != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillgate-fuzz-XXXXXX";
  if (!mkdtemp(dir.data())) abort();
  scratch = dir;
  mkdir((scratch + "/sub").c_str(), 0700);
  mkdir((scratch + "/dir").c_str(), 0700);
  writeFile("main.json", "{\n}\n");
  writeFile("common.json",
            "    \"user\": \"nobody\",\n    # a comment\n    \"group\": \"nogroup\",\n");
  writeFile("long.json",
            "    \"custom\": \"minVersion: tls1.2; \\\n                maxVersion: tls1.3\"\n");
  writeFile("sub/inner.json", "%../common.json\n    \"tunnels\": [\n    ]\n");
  writeFile("bad.json", ": 1\n");
  writeFile("self.json", "%self.json\n");
  writeFile("a.json", "%b.json\n");
  writeFile("b.json", "%sub/../a.json\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (leavesScratch(text)) return -1;  // not added to the corpus
  std::string out = "untouched";
  Error err = PreprocessJson(text, scratch + "/main.json", out);
  if (err) {
    FUZZ_CHECK(out == "untouched");
    FUZZ_CHECK(!err.Text().empty());
  } else {
    // Lines are joined without separators, at every include depth.
    FUZZ_CHECK(out.find('\n') == std::string::npos);
  }
  return 0;
}
