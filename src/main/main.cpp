#include <sys/resource.h>

#include "common/build.h"
#include "common/dirs.h"
#include "main/options.h"
#include "main/run_modes.h"

namespace {

// A daemon relaying many connections needs every descriptor the host allows it.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  programName = argc > 0 && argv[0] ? argv[0] : "";
  RegisterRevisions();
  raiseOpenFileLimit();
  ParseCommandLine(argc, argv);
  checkRunModes();
  runModes();
}
