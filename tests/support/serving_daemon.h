// The built binary serving tunnels in the foreground for end-to-end tests, on listen ports
// picked here: a port found free a moment ago may be taken by a test running alongside before
// the daemon binds it, and then the daemon is started again on other ports.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

// The first CPU this process may run on, for taskset: a daemon pinned there has exactly one
// worker.
std::string OneCpu();

// Ports that were free a moment ago and differ from each other.
std::vector<int> FreePorts(size_t count);

class ServingDaemon {
 public:
  // Makes the tunnel list for the ports given.
  using Tunnels = std::function<std::vector<nlohmann::json>(const std::vector<int>& ports)>;
  // Starts the daemon with `count` listen ports; true once it serves on all of them (at most
  // three starts, each waited for up to 10 s). `prefix` runs it through another program that
  // execs it, such as taskset.
  bool Start(size_t count, const Tunnels& tunnels, const std::vector<std::string>& prefix = {});
  // Serves with another build of the program (the short-limits one, say) from then on.
  void UseBinary(std::string binary) { binary_ = std::move(binary); }
  int Port(size_t i) const { return ports_.at(i); }
  Child& Proc() { return *child_; }

 private:
  TempDir dir_;
  std::string binary_;
  std::vector<int> ports_;
  std::unique_ptr<Child> child_;
};
