// Supervisor keeps one WDA runner alive for one device: launch, periodic health checks, relaunch after an exit
// or a run of failed checks, with an exponential back-off between attempts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/metrics.h"
#include "system/exec.h"

namespace nolvo::agent {

using Duration = std::chrono::nanoseconds;

// Plain enumeration: values outside the known ones can occur and print as "idle".
enum SupervisorState : int {
  StateIdle = 0,
  StateStarting = 1,
  StateHealthy = 2,
  StateUnhealthy = 3,
  StateBackoff = 4,
  StateStopped = 5,
};
std::string String(SupervisorState s);

// Why one launch ended.
enum superviseOutcome : int {
  outcomeContextDone = 0,
  outcomeProcessExited = 1,
  outcomeHealthFailures = 2,
};
std::string String(superviseOutcome o);

struct SupervisorConfig {
  Duration HealthEvery{};
  int FailThreshold = 0;
  Duration BackoffBase{};
  Duration BackoffMax{};
  // A launch that stayed healthy at least this long resets the wait; zero or negative disables the reset.
  Duration HealthyResetAfter{};
};

SupervisorConfig DefaultSupervisorConfig();

struct SupervisorParams {
  std::string UDID{};
  // Starts one runner; the context is the supervisor's.
  std::function<base::Result<system::ProcessPtr>(const base::ContextPtr&)> Launch{};
  // One health check; success means healthy.
  std::function<base::Status(const base::ContextPtr&)> Health{};
  SupervisorConfig Config{};
  std::function<void(SupervisorState)> OnState{};
  std::function<void(int attempt, Duration wait)> OnBackoff{};
  // The series of the runner's launches, failed checks and back-offs; the UDID alone when empty.
  base::metrics::Labels Metrics{};
};

// The time limit of one health check.
inline constexpr Duration kHealthCheckLimit = std::chrono::seconds(8);

class Supervisor {
 public:
  // Fills every unset tunable but HealthyResetAfter with its default.
  explicit Supervisor(SupervisorParams p);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs until ctx ends and returns ctx's error; launch errors, exits and failed checks are never returned.
  // Called once.
  base::Status Run(const base::ContextPtr& ctx);
  // Success once any launch has been healthy (at once when that already happened); ctx's error otherwise.
  base::Status WaitHealthy(const base::ContextPtr& ctx);
  // The current launch has passed a check.
  bool Healthy() const { return healthyNow_.load(); }

  const SupervisorParams& params() const { return p_; }

 private:
  // The one-shot signal; shared so a context callback can outlive a waiter.
  struct OneShot {
    std::mutex mu;  // guards fired
    std::condition_variable cv;
    bool fired = false;
  };

  void setState(SupervisorState s);
  void markHealthy();
  std::pair<superviseOutcome, Duration> superviseOne(const base::ContextPtr& ctx, const system::ProcessPtr& proc);
  bool sleepBackoff(const base::ContextPtr& ctx, int attempt, Duration wait);
  base::metrics::Labels metricLabels() const;
  std::string tag() const { return "wda " + p_.UDID; }

  SupervisorParams p_;
  std::atomic<bool> healthyNow_{false};
  std::shared_ptr<OneShot> healthyCh_ = std::make_shared<OneShot>();
  std::once_flag healthOnce_;
};

std::shared_ptr<Supervisor> NewSupervisor(SupervisorParams p);

// Twice wait, capped at ceiling.
Duration NextBackoff(Duration wait, Duration ceiling);

}  // namespace nolvo::agent
