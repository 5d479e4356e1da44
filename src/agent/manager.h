// Manager turns the host's changing set of devices into running device agents: it discovers the devices that can
// be served at a fixed interval, starts one agent per new device and tears down the agents of devices that left.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "system/device.h"
#include "system/simctl.h"

namespace nolvo::agent {

// What the manager needs of an agent; DeviceAgent is the real one.
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  // Serves the device until ctx ends or the agent ends by itself; called once, on a thread of its own.
  virtual base::Status Run(const base::ContextPtr& ctx) = 0;
  // Asks a running agent to wind down; neither cancels nor waits. Called from another thread than Run.
  virtual void GracefulStop() = 0;
  virtual std::string UDID() const = 0;
};

// What ReadyDevices gives: a scan can fail and still name some devices, and those are used.
struct ReadyDevicesResult {
  std::vector<system::Device> Devices{};
  std::optional<base::Error> Err{};
};

// Physical devices that are ready to serve, already in Device form.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual ReadyDevicesResult ReadyDevices(const base::ContextPtr& ctx) = 0;
};

using AgentFactory = std::function<base::Result<std::shared_ptr<AgentRunner>>(const system::Device&)>;

struct ManagerParams {
  std::shared_ptr<system::Lister> Simctl{};  // lists all simulators
  AgentFactory NewAgent{};
  std::shared_ptr<DeviceSource> Devices{};  // unset: simulators only
  std::chrono::nanoseconds PollEvery{};        // zero or less: 10 s
  std::chrono::nanoseconds DiscoverTimeout{};  // zero or less: 30 s
  // Told when an agent ends on its own with an error; called on that agent's thread.
  std::function<void(const std::string& udid, const base::Error& err)> OnAgentExit{};
};

inline constexpr std::chrono::seconds kDefaultPollEvery{10};
inline constexpr std::chrono::seconds kDefaultDiscoverTimeout{30};
inline constexpr std::chrono::seconds kDefaultStopTimeout{15};

class Manager {
 public:
  explicit Manager(ManagerParams p);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Blocks until ctx ends, then stops every agent and returns ctx's error. An empty udids list (or one of empty
  // texts only) serves every device. Called once.
  base::Status Run(const base::ContextPtr& ctx, const std::vector<std::string>& udids);

  // How long stopAgent waits for an agent's Run to return before abandoning it. Set before Run.
  std::chrono::nanoseconds stopTimeout = kDefaultStopTimeout;

 private:
  // One started agent. done ends when the agent's Run has returned.
  struct agentHandle {
    std::shared_ptr<AgentRunner> agent;
    base::ContextPtr ctx;  // cancelling it cancels the agent
    base::ContextPtr done;
    // Set when the agent ended because its device was plugged out: a new agent serves it when it is found again.
    std::shared_ptr<std::atomic<bool>> detached;
    std::thread thread;
  };

  void setRequested(const std::vector<std::string>& udids);
  bool isRequested(const std::string& udid);
  std::optional<std::vector<system::Device>> discover(const base::ContextPtr& ctx);
  void reconcile(const base::ContextPtr& ctx);
  void startAgent(const base::ContextPtr& ctx, const system::Device& d);
  void stopAgent(const std::string& udid);
  void shutdownAll();

  const ManagerParams p_;
  const std::chrono::nanoseconds pollEvery_;
  const std::chrono::nanoseconds discoverTimeout_;

  // Guards requested_ and agents_ only; never held while calling the factory, an agent or the simulator service.
  std::mutex mu_;
  std::set<std::string> requested_;  // empty: every device
  std::map<std::string, agentHandle> agents_;
};

std::shared_ptr<Manager> NewManager(ManagerParams p);

}  // namespace nolvo::agent
