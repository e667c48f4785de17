// A stand-in for the system's getaddrinfo, preloaded into the daemon by the lookup tests: the
// name "slow-lookup.test" takes 2 s and then resolves to 127.0.0.1; every other name goes to
// the real resolver at once.
#include <dlfcn.h>
#include <netdb.h>
#include <time.h>

#include <cstring>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo Real() {
  static GetAddrInfo real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node && std::strcmp(node, "slow-lookup.test") == 0) {
    timespec pause = {2, 0};
    while (nanosleep(&pause, &pause) != 0) {
    }
    node = "127.0.0.1";
  }
  GetAddrInfo real = Real();
  return real ? real(node, service, hints, res) : EAI_SYSTEM;
}
