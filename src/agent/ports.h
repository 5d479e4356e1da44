// PortAllocator hands out local TCP ports for the devices' WDA runners from a window of 512 ports above a base,
// lowest free first, skipping ports that another program holds.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/error.h"

namespace nolvo::agent {

inline constexpr int kPortWindow = 512;

class PortAllocator {
 public:
  explicit PortAllocator(int base) : base_(base) {}
  PortAllocator(const PortAllocator&) = delete;
  PortAllocator& operator=(const PortAllocator&) = delete;

  // Whether a port is free right now; unset means tcpFree. Set before the first Acquire.
  std::function<bool(int port)> Probe;

  // The lowest port of the window that is neither handed out nor busy.
  // Failure: "port allocator: no free port in [%d, %d)".
  base::Result<int> Acquire();
  // Releasing a port that is not handed out does nothing.
  void Release(int port);

  int base() const { return base_; }

 private:
  std::mutex mu_;  // guards used_ and serialises whole acquisitions (the probe runs under it)
  const int base_;
  std::set<int> used_;
};

std::shared_ptr<PortAllocator> NewPortAllocator(int base);

// True when a TCP listener can be opened on 127.0.0.1:port right now.
bool tcpFree(int port);

}  // namespace nolvo::agent
