/*
 * Start draws ports, writes a configuration for them and launches the daemon, and repeats this
 * with new ports when a tunnel does not come up.
 */
#include "support/serving_daemon.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/net.h"

std::string OneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If this call fails, the set stays empty and the fallback "0" is returned.
  sched_getaffinity(0, sizeof set, &set);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
  return "0";
}

std::vector<int> FreePorts(size_t count) {
  std::vector<int> ports;
  while (ports.size() < count)
    if (int port = FreePort(); std::find(ports.begin(), ports.end(), port) == ports.end())
      ports.push_back(port);
  return ports;
}

bool ServingDaemon::Start(size_t count, const Tunnels& tunnels,
                          const std::vector<std::string>& prefix) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ports_ = FreePorts(count);
    nlohmann::json config = {{"tunnels", tunnels(ports_)}};
    std::vector<std::string> argv = prefix;
    // QUILLGATE_TEST_DAEMON, when set, wins over a binary given to UseBinary.
    for (std::string arg : {binary_.empty() || std::getenv("QUILLGATE_TEST_DAEMON") ? BinaryPath() : binary_, std::string("--foreground"), std::string("--mono"),
                            std::string("--config"), dir_.Write("quillgate.json", config.dump())})
      argv.push_back(arg);
    child_ = std::make_unique<Child>(argv);
    // Only trouble with the ports leads to another attempt; a daemon that never reports its start
    // ends the loop at once.
    if (!child_->WaitForErrors("Start successfully.")) return false;
    if (std::all_of(ports_.begin(), ports_.end(), WaitListening) &&
        child_->Errors().find("Failed to start tunnel") == std::string::npos)
      return true;
  }
  return false;
}
