// Adaptive bitrate: the minimum of the viewers' receiver estimates, clamped to a floor and a cap, with a
// cool-down between changes, a dead band against small ones and a steady climb back to the cap while no
// estimate is fresh.
//
// A browser's estimate only climbs fast while the rate it receives is above the capacity it last saw overflow;
// below that it creeps up by a few kbit/s each second. Following it alone therefore keeps a stream that once
// went through a narrow link at that rate long after the link has widened. So while the estimate sits within
// the dead band, the controller now and then probes a step above it (to the band's edge) and keeps the step
// only if the estimate rises in answer; a probe that finds no room is undone and the next one waits twice as long.
// The other way, after an overflow the browser reports a share of what arrives, which can sit within the dead
// band of a rate above the link; an estimate that stays more than a tenth under the current rate is followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nolvo::bridge {

using BitrateClock = std::chrono::steady_clock;

class BitrateController {
 public:
  struct StepResult {
    int bitrate = 0;
    bool changed = false;
    int viewers = 0;
    bool drifting = false;
  };

  // configured <= 0 means none: the cap is then 6 Mbps.
  explicit BitrateController(std::int64_t configured);

  // Ignored when bps <= 0; otherwise replaces the viewer's estimate.
  void Observe(const std::string& viewer, std::int64_t bps, BitrateClock::time_point at);
  void Remove(const std::string& viewer);
  int Current();
  // Back to the cap, never changed, no estimates.
  void Reset();
  StepResult Step(BitrateClock::time_point now);

  int ceiling() const { return ceiling_; }
  int floor() const { return floor_; }
  int max() const { return max_; }

 private:
  struct Desired {
    int bps = 0;
    int viewers = 0;
    bool drifting = false;
  };
  Desired desiredLocked(BitrateClock::time_point now);

  struct Estimate {
    std::int64_t bps = 0;
    BitrateClock::time_point at;
  };

  const int ceiling_;
  const int floor_;
  const int max_;
  static constexpr double kHysteresis = 0.2;
  static constexpr std::chrono::seconds kCooldown{3};
  static constexpr std::chrono::seconds kStaleAfter{5};
  static constexpr double kDecayStep = 1.25;
  static constexpr int kMultiViewerFloor = 800'000;
  // Quiet time before a probe above a settled estimate, doubled after each probe the estimate did not follow.
  static constexpr std::chrono::seconds kProbeWait{6};
  static constexpr std::chrono::seconds kProbeWaitMax{48};
  // After that quiet time an estimate under this share of the current rate is followed down, dead band or not,
  // and one within as much either side of it is probed.
  static constexpr double kSettleBelow = 0.9;

  std::mutex mu_;  // guards the fields below; nothing is called while it is held
  int current_;
  std::optional<BitrateClock::time_point> last_change_;
  std::map<std::string, Estimate> estimates_;
  std::int64_t probe_base_ = 0;  // the smallest fresh estimate when the pending probe was made; 0 = none pending
  int probe_from_ = 0;           // the bitrate the last probe left, while `current` is that probe's; else 0
  BitrateClock::duration probe_wait_ = kProbeWait;
};

// "2.5" style: millions of bits per second with one decimal.
std::string Mbps(std::int64_t bps);

}  // namespace nolvo::bridge
