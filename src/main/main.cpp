#include "common/build.h"
#include "common/dirs.h"
#include "main/options.h"
#include "main/run_modes.h"

int main(int argc, char** argv) {
  programName = argc > 0 && argv[0] ? argv[0] : "";
  RegisterRevisions();
  ParseCommandLine(argc, argv);
  checkRunModes();
  runModes();
}
