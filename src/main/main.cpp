#include "common/build.h"
#include "common/dirs.h"
#include "main/options.h"
#include "main/run_modes.h"
#include "main/tls/cipher_suites.h"

int main(int argc, char** argv) {
  programName = argc > 0 && argv[0] ? argv[0] : "";
  RegisterRevisions();
  cipherSuiteNames();  // built before any thread may read it
  ParseCommandLine(argc, argv);
  checkRunModes();
  runModes();
}
