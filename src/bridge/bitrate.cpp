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

bool BitrateController::ObserveReception(const std::string& viewer, std::int64_t bps, double lost,
                                         BitrateClock::time_point at) {
  if (bps <= 0) return false;
  std::lock_guard lk(mu_);
  receptions_[viewer] = Reception{bps, std::clamp(lost, 0.0, 1.0), at};
  return lost > LossMeter::kHeavy;
}

void BitrateController::Remove(const std::string& viewer) {
  std::lock_guard lk(mu_);
  const bool known = estimates_.erase(viewer) + receptions_.erase(viewer) > 0;
  if (known && estimates_.empty() && receptions_.empty()) vacated_ = true;
}

int BitrateController::Current() {
  std::lock_guard lk(mu_);
  return current_;
}

void BitrateController::Reset() {
  std::lock_guard lk(mu_);
  current_ = max_;
  last_change_.reset();
  last_cut_.reset();
  estimates_.clear();
  receptions_.clear();
  forgetProbesLocked();
  vacated_ = false;
}

BitrateController::Desired BitrateController::desiredLocked(BitrateClock::time_point now) {
  int viewers = 0;
  std::int64_t smallest = 0;
  for (const auto& [id, e] : estimates_) {
    if (now - e.at > kStaleAfter) continue;  // skipped, not deleted: the viewer's next estimate replaces it
    if (viewers == 0 || e.bps < smallest) smallest = e.bps;
    ++viewers;
  }
  // A viewer's heavily lossy reception limits the stream like an estimate, and counts it as a viewer if nothing
  // else does; a lighter loss only holds the rate.
  std::int64_t lossiest = 0;
  bool holding = false;
  for (const auto& [id, e] : receptions_) {
    if (now - e.at > kStaleAfter) continue;
    holding = holding || e.lost > kHoldAbove;
    // A stretch reported soon after a cut still holds packets sent at the rate before it.
    if (e.lost <= LossMeter::kHeavy || (last_cut_ && e.at - *last_cut_ < kLossRelief)) continue;
    const auto limit = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(e.bps) * kLossMargin));
    if (lossiest == 0 || limit < lossiest) lossiest = limit;
    auto est = estimates_.find(id);
    if (est == estimates_.end() || now - est->second.at > kStaleAfter) ++viewers;
  }
  const bool lossy = lossiest > 0 && (smallest == 0 || lossiest < smallest);
  if (lossy) smallest = lossiest;
  if (viewers > 0) {
    if (viewers > 1 && smallest < kMultiViewerFloor) smallest = kMultiViewerFloor;
    return {static_cast<int>(std::min<std::int64_t>(smallest, INT_MAX)), viewers, false, lossy, holding};
  }
  auto climbed = static_cast<std::int64_t>(static_cast<double>(current_) * kDecayStep);
  return {static_cast<int>(std::min<std::int64_t>(max_, climbed)), 0, true, false, holding};
}

BitrateController::StepResult BitrateController::Step(BitrateClock::time_point now) {
  std::lock_guard lk(mu_);
  // A viewer who came meanwhile has seen only the rate left behind, and finds its own link from the cap.
  if (vacated_) {
    vacated_ = false;
    forgetProbesLocked();
    StepResult r{max_, current_ != max_, 0, false, false, true};
    if (r.changed) {
      current_ = max_;
      last_change_ = now;
    }
    return r;
  }
  Desired d = desiredLocked(now);
  int target = std::clamp(d.bps, floor_, max_);
  StepResult r{current_, false, d.viewers, d.drifting, d.lossy};
  // Whether `to` lies in the dead band around `from`.
  auto within = [](int to, int from) {
    return from > 0 && static_cast<double>(from) * kHysteresis >= std::abs(static_cast<double>(to) - from);
  };
  auto change = [&](int to) {
    if (to < current_) last_cut_ = now;
    current_ = to;
    last_change_ = now;
    r.bitrate = current_;
    r.changed = true;
    return r;
  };
  // A link that drops most of the stream needs relief now, not after the cool-down (only stretches reported well
  // after the last cut count, so cuts do not pile up on the packets sent before one).
  if (d.lossy && target < current_) {
    // A probe or a kept step that the link could not carry: the next probe waits twice as long.
    if (probe_base_ > 0 || probe_from_ > 0) waitLongerLocked();
    probe_base_ = 0;
    probe_from_ = 0;
    return change(target);
  }
  if (last_change_ && now - *last_change_ < kCooldown) return r;
  if (d.drifting) {
    forgetProbesLocked();  // climbing anyway, and whoever comes next starts afresh
  } else if (probe_base_ > 0) {
    // One cool-down after a probe: it stays only if the estimate rose in answer. One that held still (a full link
    // pins it at a share of what arrives) or fell is undone at once, since the dead band would keep it (it sits
    // at the band's edge), and the next probe waits twice as long.
    const bool carried = d.bps > probe_base_;
    probe_base_ = 0;
    if (carried) {
      probe_wait_ = kCooldown;  // there was room: look for more as soon as the estimate has had time to answer
    } else {
      waitLongerLocked();
      const int back = within(target, probe_from_) ? probe_from_ : target;
      probe_from_ = 0;
      if (back != current_) return change(back);
      return r;
    }
  }
  if (d.holding && target > current_) return r;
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
    if (probe_from_ > 0) waitLongerLocked();
    probe_from_ = 0;
    return change(target);
  }
  if (d.lossy || d.holding) return r;  // nothing to probe while the link drops packets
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

std::optional<LossMeter::Stretch> LossMeter::OnReport(std::uint32_t highest, const Sent& sent,
                                                      Clock::time_point at) {
  auto rebase = [&] {
    based_ = true;
    highest_ = highest;
    sent_ = sent;
    at_ = at;
  };
  if (!based_ || sent.first < sent_.first || sent.resent < sent_.resent || sent.bytes < sent_.bytes ||
      sent.missed < sent_.missed) {
    rebase();
    return std::nullopt;
  }
  const auto span = at - at_;
  if (span < kMinSpan) return std::nullopt;
  // Sequence numbers run forward by what was sent; a jump back or far ahead is a restarted or confused reporter.
  const auto reached = static_cast<std::int64_t>(static_cast<std::int32_t>(highest - highest_));
  if (reached < 0 || reached > (1 << 20)) {
    rebase();
    return std::nullopt;
  }
  const auto first = static_cast<std::int64_t>(sent.first - sent_.first);
  if (first < kMinPackets) {
    if (span > std::chrono::seconds(5)) rebase();  // a still screen: start over rather than average over it
    return std::nullopt;
  }
  const double share =
      std::min(1.0, static_cast<double>(sent.missed - sent_.missed) / static_cast<double>(first));
  const auto resent = static_cast<std::int64_t>(sent.resent - sent_.resent);
  const double size = static_cast<double>(sent.bytes - sent_.bytes) / static_cast<double>(first + resent);
  const double seconds = std::chrono::duration<double>(span).count();
  // Resends share the link (and its losses) with the packets sent first.
  const double arrived = static_cast<double>(reached + resent) * (1 - share) * size * 8 / seconds;
  rebase();
  // Nothing arrived at all: the floor.
  return Stretch{std::max<std::int64_t>(static_cast<std::int64_t>(arrived), 1), share};
}

std::string Mbps(std::int64_t bps) { return fmt::format("{:.1f}", static_cast<double>(bps) / 1e6); }

}  // namespace nolvo::bridge
