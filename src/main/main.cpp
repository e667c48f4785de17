#include <string>

#include "common/build.h"
#include "main/command_line.h"
#include "main/run_modes.h"
#include "tls/cipher_suites.h"

int main(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "";
  RegisterRevisions();
  cipherSuiteNames();  // built before any thread may read it
  ParseCommandLine(argc, argv);
  checkRunModes();
  runModes(program);
}
