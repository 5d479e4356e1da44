#include "agent/manager.h"

#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "system/backend.h"

namespace nolvo::agent {

using base::Clock;
using base::Context;
using base::ContextPtr;
using base::Fail;
using base::Status;

namespace {

constexpr std::string_view kTag = "manager";

// Completes "entr": 1 gives "entry", 0 and 2 give "entries".
std::string plural(std::size_t n) { return n == 1 ? "y" : "ies"; }

}  // namespace

// The intervals are read from p_, not from the moved-from p; this relies on p_ being declared
// before them.
Manager::Manager(ManagerParams p)
    : p_(std::move(p)),
      pollEvery_(p_.PollEvery > std::chrono::nanoseconds::zero() ? p_.PollEvery : kDefaultPollEvery),
      discoverTimeout_(p_.DiscoverTimeout > std::chrono::nanoseconds::zero() ? p_.DiscoverTimeout
                                                                              : kDefaultDiscoverTimeout) {}

Manager::~Manager() {
  // Run always stops its agents; anything left here was never run through Run, or was abandoned.
  std::lock_guard lk(mu_);
  for (auto& [udid, h] : agents_) {
    // Cancels without waiting. The detach is required, since destroying a joinable std::thread
    // terminates the process.
    h.ctx->Cancel();
    if (h.thread.joinable()) h.thread.detach();
  }
}

std::shared_ptr<Manager> NewManager(ManagerParams p) { return std::make_shared<Manager>(std::move(p)); }

Status Manager::Run(const ContextPtr& ctx, const std::vector<std::string>& udids) {
  setRequested(udids);
  // A guard object, so the agents are stopped even when a pass throws.
  struct ShutdownOnExit {
    Manager* m;
    ~ShutdownOnExit() { m->shutdownAll(); }
  } guard{this};

  reconcile(ctx);
  auto next = Clock::now() + pollEvery_;
  while (!ctx->WaitUntil(next)) {
    reconcile(ctx);
    // Counts from the planned time, so the length of a pass doesn't shift the rhythm. With 10 s, a
    // pass due at 13 that takes 3 s is followed by one at 23; if it takes 12 s, the next starts at
    // 25.
    next += pollEvery_;
    // A pass that overran the interval is followed by one at once, then the rhythm resumes from now.
    if (auto now = Clock::now(); next < now) next = now;
  }
  return Fail(*ctx->Err());
}

void Manager::setRequested(const std::vector<std::string>& udids) {
  std::set<std::string> req;
  for (const auto& u : udids) {
    if (!u.empty()) req.insert(u);
  }
  std::lock_guard lk(mu_);
  requested_ = std::move(req);
}

bool Manager::isRequested(const std::string& udid) {
  std::lock_guard lk(mu_);
  return requested_.empty() || requested_.contains(udid);
}

// Returning nullopt means the devices are unknown and leaves running agents alone, while an empty
// list means there are none and stops them. A single timeout covers both the simulator and the
// device scan.
std::optional<std::vector<system::Device>> Manager::discover(const ContextPtr& ctx) {
  auto dctx = Context::WithTimeout(ctx, discoverTimeout_);
  struct CancelOnExit {
    ContextPtr c;
    ~CancelOnExit() { c->Cancel(); }
  } release{dctx};

  auto all = p_.Simctl->ListDevices(dctx);
  if (!all) {
    // A listing cut short by shutdown is expected and isn't logged.
    if (!ctx->Done()) {
      auto why = dctx->Err();
      if (why && base::Is(*why, base::kDeadlineExceeded)) {
        base::Logf(kTag, "discovery FAILED: simctl list did not return within {} (CoreSimulator wedged?): {}",
                   base::FormatDuration(discoverTimeout_), all.error());
      } else {
        base::Logf(kTag, "discovery FAILED: simctl list: {}", all.error());
      }
    }
    return std::nullopt;
  }

  auto out = system::BootedIOS(*all);
  const std::size_t booted = out.size();
  std::size_t ready = 0;
  if (p_.Devices) {
    auto r = p_.Devices->ReadyDevices(dctx);
    if (r.Err && !ctx->Done()) {
      base::Logf(kTag, "discovery: real-device scan failed (continuing with sims): {}", *r.Err);
    }
    ready = r.Devices.size();
    for (auto& d : r.Devices) out.push_back(std::move(d));
  }
  base::Logf(kTag, "discovery: found {} booted iOS sim(s) + {} ready device(s) (scanned {} simulator entr{})",
             booted, ready, all->size(), plural(all->size()));
  return out;
}

void Manager::reconcile(const ContextPtr& ctx) {
  auto found = discover(ctx);
  if (!found) return;

  std::map<std::string, system::Device> wanted;
  for (auto& d : *found) {
    if (isRequested(d.UDID)) wanted[d.UDID] = std::move(d);
  }

  for (const auto& [udid, d] : wanted) {
    bool have, detached = false;
    {
      std::lock_guard lk(mu_);
      auto it = agents_.find(udid);
      have = it != agents_.end();
      detached = have && it->second.detached->load();
    }
    if (detached) {
      base::Logf(kTag, "device {} was plugged out since its agent started; bringing it up again", udid);
      stopAgent(udid);
      have = false;
    }
    if (!have) startAgent(ctx, d);
  }

  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    for (const auto& [udid, h] : agents_) {
      if (!wanted.contains(udid)) gone.push_back(udid);
    }
  }
  for (const auto& udid : gone) {
    base::Logf(kTag, "device {} no longer booted; tearing down", udid);
    stopAgent(udid);
  }
}

void Manager::startAgent(const ContextPtr& ctx, const system::Device& d) {
  auto made = p_.NewAgent(d);
  if (!made) {
    base::Logf(kTag, "cannot build agent for {}: {}", d.UDID, made.error());
    return;
  }

  agentHandle h;
  h.agent = std::move(*made);
  h.ctx = Context::WithCancel(ctx);
  h.done = Context::WithCancel(Context::Background());
  h.detached = std::make_shared<std::atomic<bool>>(false);

  base::Logf(kTag, "bringing up device {} ({})", d.UDID, d.Name);

  // The thread holds everything it touches, so an agent abandoned at stop time may outlive the manager.
  h.thread = std::thread([agent = h.agent, actx = h.ctx, done = h.done, detached = h.detached, mctx = ctx,
                          udid = d.UDID, onExit = p_.OnAgentExit] {
    auto st = agent->Run(actx);
    if (!st && !mctx->Done() && !actx->Done()) {
      base::Logf(kTag, "device {} agent exited on its own: {}", udid, st.error());
      if (base::Is(st.error(), system::kDeviceDetached)) detached->store(true);
      if (onExit) onExit(udid, st.error());
    }
    done->Cancel();
  });

  std::lock_guard lk(mu_);
  agents_[d.UDID] = std::move(h);
}

void Manager::stopAgent(const std::string& udid) {
  agentHandle h;
  {
    std::lock_guard lk(mu_);
    auto it = agents_.find(udid);
    if (it == agents_.end()) return;
    h = std::move(it->second);
    agents_.erase(it);
  }

  // Winding down comes before cancelling, so the bridge can still close while its context is live.
  h.agent->GracefulStop();
  h.ctx->Cancel();
  if (h.done->WaitFor(stopTimeout)) {
    if (h.thread.joinable()) h.thread.join();
    return;
  }
  base::Logf(kTag, "device {} did not tear down within {}", udid,
             base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(stopTimeout)));
  if (h.thread.joinable()) h.thread.detach();
}

void Manager::shutdownAll() {
  std::vector<std::string> udids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [udid, h] : agents_) udids.push_back(udid);
  }
  // One after another, so with the default 15 s three agents that hang take 45 s.
  for (const auto& udid : udids) stopAgent(udid);
}

}  // namespace nolvo::agent
