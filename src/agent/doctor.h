// Doctor: the host's preflight. Each condition the agent run needs becomes one Check with a short advice text;
// nothing is started and nothing fails as a whole.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bridge/media_check.h"
#include "config/config.h"
#include "system/backend.h"
#include "system/device.h"
#include "system/exec.h"
#include "system/writer.h"
#include "system/simctl.h"

namespace nolvo::agent {

struct Check {
  std::string Name{};
  bool Pass = false;
  std::string Detail{};

  bool operator==(const Check&) const = default;
};

using DialFunc = std::function<base::Status(const std::string& network, const std::string& address,
                                            std::chrono::nanoseconds limit)>;
using PortProbe = std::function<bool(int port)>;
using MediaCheck = std::function<std::vector<bridge::MissingElement>()>;

struct DoctorInputs {
  base::ContextPtr Ctx{};
  config::Config Config{};
  system::Exec* Exec = nullptr;
  system::Lister* Simulators = nullptr;
  system::DeviceBackend* Backend = nullptr;  // may be unset: no physical-device checks
  DialFunc Dial{};                           // unset: dialTCP
  PortProbe Probe{};                         // unset: tcpFree
  int PortBase = 0;                          // 0: 8100
  std::string SimVideoPath{};                // the resolved helper, may be empty
  MediaCheck Media{};                        // unset: bridge::MissingMediaElements
  // A running agent (0: none) and the WDA port it gave each device it serves: its simulators' ports are its own,
  // not the base's guess, and busy because it serves them.
  int AgentPid = 0;
  std::map<std::string, int> AgentPorts{};
  // Where the running agent serves its metrics ("" when it serves none, or no agent runs).
  std::string AgentMetrics{};
  // The log files' folder ("" : the home) and their rotation.
  std::string LogDir{};
  system::RotationLimits Logs{};
};

std::vector<Check> Doctor(const DoctorInputs& in);

std::vector<Check> doctorSimPorts(const base::ContextPtr& ctx, system::Lister& sims, int base, const PortProbe& probe,
                                  int agentPid = 0, const std::map<std::string, int>& agentPorts = {});
std::vector<Check> doctorRealDevices(const base::ContextPtr& ctx, system::DeviceBackend* backend,
                                     const std::string& bundleID);
// host:port to dial for a gateway URL (443 for wss/https, else 80 when the URL names no port).
base::Result<std::string> gatewayDialAddr(const std::string& gatewayURL);
std::string deviceAdvice(const system::Preflight& p, const std::string& bundleID);
// The first 8 bytes and "…", or the whole key when it is 8 bytes or shorter.
std::string keyHint(const std::string& key);
// Opens a TCP connection to address (host:port) within limit and closes it at once.
base::Status dialTCP(const std::string& network, const std::string& address, std::chrono::nanoseconds limit);

}  // namespace nolvo::agent
