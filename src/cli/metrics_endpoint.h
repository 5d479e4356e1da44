// The run's opt-in metrics endpoint (Prometheus text format at /metrics).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace nolvo::cli {

class MetricsEndpoint {
 public:
  virtual ~MetricsEndpoint() = default;
  virtual int Port() const = 0;
  // Where a scraper reaches it: the address served, with the port it took (the one asked for may be 0).
  virtual std::string Address() const = 0;
};

// Serves the process's figures on addr ("127.0.0.1:9464", "[::1]:9464", "localhost:0"). An address beyond this
// machine is refused unless allow_remote: the figures name every device the node serves.
base::Result<std::unique_ptr<MetricsEndpoint>> StartMetrics(const std::string& addr, bool allow_remote);

// Whether host (without brackets) names this machine only.
bool IsLoopbackHost(const std::string& host);

}  // namespace nolvo::cli
