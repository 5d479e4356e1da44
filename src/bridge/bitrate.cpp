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
  probe_base_ = 0;
  probe_from_ = 0;
  probe_wait_ = kProbeWait;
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
  // Whether `to` lies in the dead band around `from`.
  auto within = [](int to, int from) {
    return from > 0 && static_cast<double>(from) * kHysteresis >= std::abs(static_cast<double>(to) - from);
  };
  auto change = [&](int to) {
    current_ = to;
    last_change_ = now;
    r.bitrate = current_;
    r.changed = true;
    return r;
  };
  if (d.drifting) {
    probe_base_ = 0;  // climbing anyway, and whoever comes next starts afresh
    probe_from_ = 0;
    probe_wait_ = kProbeWait;
  } else if (probe_base_ > 0) {
    // One cool-down after a probe: it stays only if the estimate rose in answer. One that held still (a full link
    // pins it at a share of what arrives) or fell is undone at once, since the dead band would keep it (it sits
    // at the band's edge), and the next probe waits twice as long.
    const bool carried = d.bps > probe_base_;
    probe_base_ = 0;
    if (carried) {
      probe_wait_ = kProbeWait;
    } else {
      probe_wait_ = std::min<BitrateClock::duration>(probe_wait_ * 2, kProbeWaitMax);
      const int back = within(target, probe_from_) ? probe_from_ : target;
      probe_from_ = 0;
      if (back != current_) return change(back);
      return r;
    }
  }
  if (!(target == current_ || (!d.drifting && within(target, current_)))) {
    if (target > current_) probe_wait_ = kProbeWait;  // the link widened: room may be found again soon
    probe_from_ = 0;
    return change(target);
  }
  if (d.drifting) return r;
  const bool quiet = !last_change_ || now - *last_change_ >= kProbeWait;
  // An estimate well under the current rate that has stayed so is the browser's answer to a full link (after an
  // overflow it reports a share of what arrives, which the dead band alone would leave above the link): follow it.
  if (quiet && target < current_ && static_cast<double>(d.bps) < static_cast<double>(current_) * kSettleBelow) {
    // A kept probe given back this way found no lasting room either: on a full link the estimate creeps up
    // while the queue fills, so the probe looked carried.
    if (probe_from_ > 0) probe_wait_ = std::min<BitrateClock::duration>(probe_wait_ * 2, kProbeWaitMax);
    probe_from_ = 0;
    return change(target);
  }
  // Only an estimate within a tenth of the current rate is stuck; one further above it is climbing on its own, and
  // one under the floor says even the floor is too much.
  if (static_cast<double>(d.bps) > static_cast<double>(current_) * (2 - kSettleBelow) || d.bps < floor_ ||
      (last_change_ && now - *last_change_ < probe_wait_)) {
    return r;
  }
  // The estimate has sat at the current rate for a while: probe one step above it.
  const auto up = static_cast<int>(std::min<std::int64_t>(
      max_, static_cast<std::int64_t>(static_cast<double>(target) * kDecayStep)));
  if (up <= current_) return r;
  probe_base_ = d.bps;
  probe_from_ = current_;
  return change(up);
}

std::string Mbps(std::int64_t bps) { return fmt::format("{:.1f}", static_cast<double>(bps) / 1e6); }

}  // namespace nolvo::bridge
