// Adaptive bitrate: the minimum of the viewers' receiver estimates, clamped to a floor and a cap, with a
// cool-down between changes, a dead band against small ones and a steady climb back to the cap while no
// estimate is fresh.
//
// A browser's estimate only climbs fast while the rate it receives is above the capacity it last saw overflow;
// below that it creeps up by a few kbit/s each second. Following it alone therefore keeps a stream that once
// went through a narrow link at that rate long after the link has widened. So while the estimate sits within
// the dead band, the controller now and then probes a step above it (to the band's edge) and keeps the step
// only if the estimate rises in answer. A kept probe is followed by the next one a cool-down later, so a link that
// has widened is climbed at about a browser's own pace; a probe that finds no room is undone and the next one waits
// twice as long.
// The other way, after an overflow the browser reports a share of what arrives, which can sit within the dead
// band of a rate above the link; an estimate that stays more than a tenth under the current rate is followed.
//
// A browser sends its first estimate only some seconds into a stream, so a link narrower than the starting rate
// would overflow for that long. The viewer's reception reports come every second from the start: when they say
// more than half the packets was lost, the rate that still arrived (less a margin) limits the stream like an
// estimate, and a cut it asks for does not wait out the cool-down.
//
// A rate a viewer on a narrow link left behind says nothing of the next viewer's link, and a browser's estimate
// climbs from what it receives by a few per cent a second: once the last viewer has left, the stream goes back to
// the cap at once (a narrow link is found again within a report or two, as at the start).
#pragma once

#include <algorithm>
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
    bool lossy = false;    // the rate is a viewer's lossy reception, not an estimate
    bool vacated = false;  // the last viewer left: back to the cap for whoever comes next
  };

  // configured <= 0 means none: the cap is then 6 Mbps.
  explicit BitrateController(std::int64_t configured);

  // Ignored when bps <= 0; otherwise replaces the viewer's estimate.
  void Observe(const std::string& viewer, std::int64_t bps, BitrateClock::time_point at);
  // What reached the viewer over its last reported stretch (LossMeter): bits per second and the share lost.
  // Returns whether it calls for a step now rather than at the next tick (a heavy loss).
  bool ObserveReception(const std::string& viewer, std::int64_t bps, double lost, BitrateClock::time_point at);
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
    bool lossy = false;
    bool holding = false;  // a viewer loses more than a little: no rise
  };
  Desired desiredLocked(BitrateClock::time_point now);
  // No probe pending or kept, and the next one after the shortest wait.
  void forgetProbesLocked() {
    probe_base_ = 0;
    probe_from_ = 0;
    probe_wait_ = kProbeWait;
  }
  // A probe that found no room: the next one waits twice as long (after a run of kept ones, twice the quiet time).
  void waitLongerLocked() {
    probe_wait_ = std::min<BitrateClock::duration>(std::max<BitrateClock::duration>(probe_wait_, kProbeWait) * 2,
                                                   kProbeWaitMax);
  }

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
  // Quiet time before a probe above a settled estimate, doubled after each probe the estimate did not follow (and
  // one cool-down after one it followed).
  static constexpr std::chrono::seconds kProbeWait{6};
  static constexpr std::chrono::seconds kProbeWaitMax{48};
  // After that quiet time an estimate under this share of the current rate is followed down, dead band or not,
  // and one within as much either side of it is probed.
  static constexpr double kSettleBelow = 0.9;
  // The share of a lossy viewer's reception the stream is cut to, so the link's queue drains and resends and key
  // frames still fit.
  static constexpr double kLossMargin = 0.8;
  static constexpr std::chrono::seconds kLossRelief{2};
  // More lost than this holds the rate where it is: neither an estimate nor the climb without one raises it.
  static constexpr double kHoldAbove = 0.1;

  std::mutex mu_;  // guards the fields below; nothing is called while it is held
  int current_;
  std::optional<BitrateClock::time_point> last_change_;
  std::optional<BitrateClock::time_point> last_cut_;
  std::map<std::string, Estimate> estimates_;
  struct Reception {
    std::int64_t bps = 0;
    double lost = 0;
    BitrateClock::time_point at;
  };
  std::map<std::string, Reception> receptions_;  // fresh as long as an estimate
  std::int64_t probe_base_ = 0;  // the smallest fresh estimate when the pending probe was made; 0 = none pending
  int probe_from_ = 0;           // the bitrate the last probe left, while `current` is that probe's; else 0
  BitrateClock::duration probe_wait_ = kProbeWait;
  bool vacated_ = false;  // the last viewer known was removed and nobody has reported since
};

// Turns a viewer's reports on one stream into the rate that reached it. A browser's own loss counts are no guide
// under heavy loss: it takes a long gap for a restarted stream and settles the count later, so a stretch can
// show more lost than expected or none. Its negative acknowledgements name each packet it misses within a
// round trip, so the share lost is the packets it asked for (each once) of those first sent. Its reports' highest
// sequence number says how far it got, so over the time between two reports at least kMinSpan apart (and
// kMinPackets on) what arrived is the packets it got that far and those resent, less that share, at the size of
// those sent.
class LossMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kMinSpan = std::chrono::milliseconds(500);
  static constexpr std::int64_t kMinPackets = 20;
  // More than half lost: the link carries less than half of what is sent. A smaller share is the estimate's to
  // find; a key frame's burst alone loses that much at a short queue, and would cut the rate after every one.
  static constexpr double kHeavy = 0.5;

  // What the send path has done on the stream so far.
  struct Sent {
    std::uint64_t first = 0;   // packets sent for the first time
    std::uint64_t resent = 0;  // packets sent again
    std::uint64_t bytes = 0;   // the bytes of both
    std::uint64_t missed = 0;   // packets the viewer asked for again, each counted once
  };
  struct Stretch {
    std::int64_t arrived_bps = 0;
    double lost = 0;  // share of the packets first sent
  };
  // highest: a report's extended highest sequence number. Returns the stretch since the last base when this
  // report closes one.
  std::optional<Stretch> OnReport(std::uint32_t highest, const Sent& sent, Clock::time_point at);

 private:
  bool based_ = false;
  std::uint32_t highest_ = 0;
  Sent sent_;
  Clock::time_point at_;
};

// "2.5" style: millions of bits per second with one decimal.
std::string Mbps(std::int64_t bps);

}  // namespace nolvo::bridge
