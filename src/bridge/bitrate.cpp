/*
 * Chooses the video bitrate from the estimates viewers report. Observe and Remove maintain one
 * estimate per viewer, and Step, given the current time, turns them into a target and decides
 * whether to move to it. mu_ guards the changing state, so these calls may come from different
 * threads.
 */
#include "bridge/bitrate.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

namespace nolvo::bridge {

namespace {
constexpr int kDefaultCeiling = 6'000'000;
constexpr int kAbsoluteMax = 8'000'000;
constexpr int kFloor = 500'000;

int ceilingOf(std::int64_t configured) {
  if (configured <= 0) return kDefaultCeiling;
  return static_cast<int>(std::min<std::int64_t>(configured, INT_MAX));
}
}  // namespace

// The floor is lowered to a small cap, as std::clamp needs its low bound not above the high one:
// configured 300,000 makes floor and max both 300,000.
BitrateController::BitrateController(std::int64_t configured)
    : ceiling_(ceilingOf(configured)),
      floor_(std::min(kFloor, std::min(ceiling_, kAbsoluteMax))),
      max_(std::min(ceiling_, kAbsoluteMax)),
      current_(max_) {}

void BitrateController::Observe(const std::string& viewer, std::int64_t bps, BitrateClock::time_point at) {
  if (bps <= 0) return;
  std::lock_guard lk(mu_);
  estimates_[viewer] = Estimate{bps, at};
}

void BitrateController::Remove(const std::string& viewer) {
  std::lock_guard lk(mu_);
  estimates_.erase(viewer);
}

int BitrateController::Current() {
  std::lock_guard lk(mu_);
  return current_;
}

void BitrateController::Reset() {
  std::lock_guard lk(mu_);
  current_ = max_;
  last_change_.reset();
  estimates_.clear();
}

BitrateController::Desired BitrateController::desiredLocked(BitrateClock::time_point now) {
  int viewers = 0;
  std::int64_t smallest = 0;
  for (const auto& [id, e] : estimates_) {
    if (now - e.at > kStaleAfter) continue;  // skipped, not deleted: the viewer's next estimate replaces it
    if (viewers == 0 || e.bps < smallest) smallest = e.bps;
    ++viewers;
  }
  if (viewers > 0) {
    // One slow viewer may not drag the others below this: estimates of 300,000 and 2,000,000 give
    // 800,000.
    if (viewers > 1 && smallest < kMultiViewerFloor) smallest = kMultiViewerFloor;
    return {static_cast<int>(std::min<std::int64_t>(smallest, INT_MAX)), viewers, false};
  }
  auto climbed = static_cast<std::int64_t>(static_cast<double>(current_) * kDecayStep);
  return {static_cast<int>(std::min<std::int64_t>(max_, climbed)), 0, true};
}

BitrateController::StepResult BitrateController::Step(BitrateClock::time_point now) {
  std::lock_guard lk(mu_);
  Desired d = desiredLocked(now);
  int target = std::clamp(d.bps, floor_, max_);
  StepResult r{current_, false, d.viewers, d.drifting};
  if (last_change_ && now - *last_change_ < kCooldown) return r;
  if (target == current_) return r;
  // At 4,000,000, differences up to 800,000 are ignored. Drifting is exempt, or the last climb
  // from 5,000,000 to 6,000,000, exactly 20%, would never happen.
  if (!d.drifting && current_ > 0 &&
      static_cast<double>(current_) * kHysteresis >= std::abs(static_cast<double>(target) - current_)) {
    return r;
  }
  current_ = target;
  last_change_ = now;
  r.bitrate = current_;
  r.changed = true;
  return r;
}

std::string Mbps(std::int64_t bps) { return fmt::format("{:.1f}", static_cast<double>(bps) / 1e6); }

}  // namespace nolvo::bridge
