#include "agent/supervisor.h"

#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace nolvo::agent {

using base::Clock;
using base::ContextPtr;
using base::Fail;
using base::Status;
using namespace std::chrono_literals;

std::string String(SupervisorState s) {
  switch (s) {
    case StateStarting: return "starting";
    case StateHealthy: return "healthy";
    case StateUnhealthy: return "unhealthy";
    case StateBackoff: return "backoff";
    case StateStopped: return "stopped";
    default: return "idle";
  }
}

std::string String(superviseOutcome o) {
  switch (o) {
    case outcomeProcessExited: return "process exited";
    case outcomeHealthFailures: return "health failures";
    default: return "context done";
  }
}

SupervisorConfig DefaultSupervisorConfig() { return {10s, 3, 1s, 60s, 300s}; }

Duration NextBackoff(Duration wait, Duration ceiling) {
  // Comparing with half the ceiling avoids an overflow in the doubling. With a ceiling of 60 s, 1
  // s grows to 2, 4, 8, 16 and 32 s and then to 60 s, since 32 is above 30.
  if (wait > ceiling / 2) return ceiling;
  return wait * 2;
}

Supervisor::Supervisor(SupervisorParams p) : p_(std::move(p)) {
  auto def = DefaultSupervisorConfig();
  auto& c = p_.Config;
  if (c.HealthEvery <= Duration::zero()) c.HealthEvery = def.HealthEvery;
  if (c.FailThreshold <= 0) c.FailThreshold = def.FailThreshold;
  if (c.BackoffBase <= Duration::zero()) c.BackoffBase = def.BackoffBase;
  if (c.BackoffMax <= Duration::zero()) c.BackoffMax = def.BackoffMax;
}

std::shared_ptr<Supervisor> NewSupervisor(SupervisorParams p) { return std::make_shared<Supervisor>(std::move(p)); }

void Supervisor::setState(SupervisorState s) {
  if (p_.OnState) p_.OnState(s);
}

void Supervisor::markHealthy() {
  // Run clears this flag before a relaunch, but the one-shot signal stays fired for good.
  healthyNow_.store(true);
  std::call_once(healthOnce_, [this] {
    {
      std::lock_guard lk(healthyCh_->mu);
      healthyCh_->fired = true;
    }
    healthyCh_->cv.notify_all();
  });
}

Status Supervisor::WaitHealthy(const ContextPtr& ctx) {
  auto sig = healthyCh_;
  // The hook is set before the lock is taken: on a context that has already ended the callback
  // runs right here and locks sig->mu itself, which would deadlock if this thread held it.
  base::CancelHook hook(ctx, [sig] {
    // Without the lock the notify could fall between the waiter's test and its sleep, and be lost.
    std::lock_guard lk(sig->mu);
    sig->cv.notify_all();
  });
  std::unique_lock lk(sig->mu);
  sig->cv.wait(lk, [&] { return sig->fired || ctx->Done(); });
  // Health wins when both have happened, so a context ending at the same moment does not hide a
  // success.
  if (sig->fired) return {};
  return Fail(*ctx->Err());
}

base::metrics::Labels Supervisor::metricLabels() const {
  return p_.Metrics.empty() ? base::metrics::Device(p_.UDID, "") : p_.Metrics;
}

bool Supervisor::sleepBackoff(const ContextPtr& ctx, int attempt, Duration wait) {
  base::metrics::Add("nolvo_runner_backoffs_total", metricLabels());
  if (p_.OnBackoff) p_.OnBackoff(attempt, wait);
  return !ctx->WaitFor(std::chrono::duration_cast<Clock::duration>(wait));
}

std::pair<superviseOutcome, Duration> Supervisor::superviseOne(const ContextPtr& ctx, const system::ProcessPtr& proc) {
  // Shared with the waiter thread and the context callback, which may still be running when this returns.
  struct Events {
    std::mutex mu;  // guards exited
    std::condition_variable cv;
    bool exited = false;
  };
  auto ev = std::make_shared<Events>();
  std::thread waiter([proc, ev] {
    (void)proc->Wait();
    {
      std::lock_guard lk(ev->mu);
      ev->exited = true;
    }
    ev->cv.notify_all();
  });
  // Every way out kills the runner and waits for the waiter, so no launch is abandoned while its process lives.
  struct Reaper {
    const system::ProcessPtr& proc;
    std::thread& waiter;
    ~Reaper() {
      (void)proc->Kill();
      waiter.join();
    }
  } reaper{proc, waiter};
  base::CancelHook hook(ctx, [ev] {
    std::lock_guard lk(ev->mu);
    ev->cv.notify_all();
  });

  const auto& cfg = p_.Config;
  auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(cfg.HealthEvery);
  std::optional<Clock::time_point> healthySince;
  int failures = 0;
  auto healthyFor = [&]() -> Duration { return healthySince ? Duration(Clock::now() - *healthySince) : Duration::zero(); };

  for (;;) {
    enum { kCtx, kExit, kTick } what;
    {
      std::unique_lock lk(ev->mu);
      bool woke = ev->cv.wait_until(lk, next, [&] { return ev->exited || ctx->Done(); });
      if (ctx->Done()) {
        what = kCtx;
      } else if (ev->exited) {
        what = kExit;
      } else if (!woke) {
        what = kTick;
      } else {
        continue;
      }
    }
    if (what == kCtx) return {outcomeContextDone, healthyFor()};
    if (what == kExit) {
      base::Logf(tag(), "process exited");
      return {outcomeProcessExited, healthyFor()};
    }
    auto hctx = base::Context::WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(kHealthCheckLimit));
    Status st = p_.Health ? p_.Health(hctx) : Status{};
    hctx->Cancel();
    if (!st) {
      setState(StateUnhealthy);
      base::metrics::Add("nolvo_runner_health_failures_total", metricLabels());
      ++failures;
      base::Logf(tag(), "health check failed ({}/{}): {}", failures, cfg.FailThreshold, st.error());
      if (failures >= cfg.FailThreshold) return {outcomeHealthFailures, healthyFor()};
    } else {
      if (!healthySince) {
        healthySince = Clock::now();
        markHealthy();
        setState(StateHealthy);
        base::Logf(tag(), "healthy");
      }
      failures = 0;
    }
    // Like a ticker that keeps one pending tick: a check that overran its period is followed by one at once.
    next += std::chrono::duration_cast<Clock::duration>(cfg.HealthEvery);
    if (auto now = Clock::now(); next < now) next = now;
  }
}

Status Supervisor::Run(const ContextPtr& ctx) {
  const auto& cfg = p_.Config;
  Duration wait = cfg.BackoffBase;
  int attempt = 0;
  while (!ctx->Done()) {
    setState(StateStarting);
    auto proc = p_.Launch(ctx);
    ++attempt;
    base::metrics::Add("nolvo_runner_launches_total", metricLabels());
    if (proc && !*proc) proc = Fail(base::Error("launch returned no process"));
    if (!proc) {
      base::Logf(tag(), "launch failed: {}", proc.error());
      if (!sleepBackoff(ctx, attempt, wait)) break;
    } else {
      base::Logf(tag(), "launched (pid={})", (*proc)->Pid());
      auto [outcome, healthyFor] = superviseOne(ctx, *proc);
      if (outcome == outcomeContextDone) break;
      healthyNow_.store(false);
      if (cfg.HealthyResetAfter > Duration::zero() && healthyFor >= cfg.HealthyResetAfter) wait = cfg.BackoffBase;
      base::Logf(tag(), "needs relaunch ({}); backing off {}", String(outcome), base::FormatDuration(wait));
      setState(StateBackoff);
      if (!sleepBackoff(ctx, attempt, wait)) break;
    }
    wait = NextBackoff(wait, cfg.BackoffMax);
  }
  setState(StateStopped);
  return Fail(ctx->Err().value_or(base::Error(base::kCanceled)));
}

}  // namespace nolvo::agent
