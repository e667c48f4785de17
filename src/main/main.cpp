#include "common/build.h"
#include "common/status.h"
#include "main/options.h"

int main(int, char**) {
  RegisterRevisions();
  OutputError(true, 1, options.mono, "This build does not run yet.");
}
