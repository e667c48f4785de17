#include "support/serving_daemon.h"

#include <algorithm>
#include <string>

#include "support/net.h"

std::vector<int> FreePorts(size_t count) {
  std::vector<int> ports;
  while (ports.size() < count)
    if (int port = FreePort(); std::find(ports.begin(), ports.end(), port) == ports.end())
      ports.push_back(port);
  return ports;
}

bool ServingDaemon::Start(size_t count, const Tunnels& tunnels) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ports_ = FreePorts(count);
    nlohmann::json config = {{"tunnels", tunnels(ports_)}};
    child_ = std::make_unique<Child>(
        std::vector<std::string>{BinaryPath(), "--foreground", "--mono", "--config",
                                 dir_.Write("quillgate.json", config.dump())});
    if (!child_->WaitForErrors("Start successfully.")) return false;
    if (std::all_of(ports_.begin(), ports_.end(), WaitListening) &&
        child_->Errors().find("Failed to start tunnel") == std::string::npos)
      return true;
  }
  return false;
}
