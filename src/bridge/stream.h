// The device's one screen capture, shared by all of its viewers: starts the encoder session through a
// CaptureController, reads its framed packets, assembles access units and fans them out to every Sink; caches the
// configuration and the last key frame for late viewers; rate-limits key-frame requests; restarts a lost capture;
// switches codec; stops after the last viewer has been gone for a while; drives the adaptive bitrate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/metrics.h"
#include "base/error.h"
#include "base/timers.h"
#include "bridge/bitrate.h"
#include "scrcpy/bytes.h"
#include "scrcpy/codec.h"
#include "scrcpy/packet.h"
#include "scrcpy/source.h"
#include "wda/capture_controller.h"

namespace nolvo::bridge {

// One encoded picture as delivered to viewers. Data is shared between all sinks and the cached key frame and is
// never modified after delivery.
struct AccessUnit {
  scrcpy::Bytes Data;  // Annex-B; a key frame carries its parameter sets in front
  bool IsKeyFrame = false;
  std::chrono::nanoseconds Duration{0};
  scrcpy::Codec Codec = scrcpy::CodecH264;
};

// A receiver of access units: called on the capture reading thread for live units and on the caller's thread for
// cached key-frame replays, so it must not block for long and must tolerate concurrent calls.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteAU(const AccessUnit& au) = 0;
};

// Timing constants; tests shorten them.
struct StreamTiming {
  std::chrono::milliseconds backoff_unit{1000};       // restart attempt i waits i units
  std::chrono::milliseconds linger{60000};            // capture kept this long after the last viewer left
  std::chrono::milliseconds keyframe_window{250};     // at most one encoder key-frame request per window
  std::chrono::milliseconds dispatch_interval{1000};  // bitrate dispatch period
  // Limit of the StopCapture for a capture lost to a read error; Stop does not shorten it, so the encoder is
  // stopped even when the stream ends meanwhile.
  std::chrono::milliseconds stop_after_error{5000};
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using FatalFn = std::function<void(const base::Error&)>;
  using NowFn = std::function<BitrateClock::time_point()>;

  // An empty video_host is replaced by capture->Host(). bitrate 0 lets the back end choose. `now` (default: the
  // system clock) is the time source of the bitrate machinery.
  static std::shared_ptr<Stream> NewStream(std::shared_ptr<wda::CaptureController> capture, std::string video_host,
                                           int bitrate, bool adaptive, FatalFn on_fatal, StreamTiming timing = {},
                                           NowFn now = {});
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Starts the capture unless one is running; size and rate are clamped and rounded down to even sizes.
  base::Status EnsureStarted(const base::ContextPtr& ctx, int width, int height, int fps);
  // Adds (or replaces) the sink of a viewer session; a cached key frame is written to it at once.
  void Subscribe(const std::string& session_id, std::shared_ptr<Sink> sink);
  // Removes it; the last one leaving starts the idle linger.
  void Unsubscribe(const std::string& session_id);
  // The series this stream's figures go to (its device's); none until set.
  void SetMetricLabels(base::metrics::Labels labels);
  // Asks the encoder for a key frame: at most one call per key-frame window, a request inside it is coalesced.
  void RequestKeyframe(std::string_view reason);
  // Writes the cached key frame to one subscriber.
  void ReplayCachedIDR(const std::string& session_id, std::string_view reason);
  // The most recent viewer's codec wins; a running capture is restarted in the background, and a session kept
  // from a failed dial is replaced by the next start.
  void RequestCodec(scrcpy::Codec codec);
  // A viewer's receiver-estimated bitrate; ignored without adaptive bitrate.
  void ObserveBitrate(const std::string& session_id, std::int64_t bps);
  // What reached a viewer over the stretch its last reception report closed (bits per second, share lost);
  // ignored without adaptive bitrate.
  void ObserveReception(const std::string& session_id, std::int64_t bps, double lost);
  // Ends the capture and the dispatch loop and waits for the stream's own threads.
  void Stop();

  // Observers for tests and logs.
  scrcpy::Codec codec();
  bool running();
  std::optional<wda::CaptureSession> session();
  std::size_t subscribers();
  std::optional<AccessUnit> cachedIDR();
  BitrateController* controller() { return controller_.get(); }

 private:
  Stream(std::shared_ptr<wda::CaptureController> capture, std::string video_host, int bitrate, bool adaptive,
         FatalFn on_fatal, StreamTiming timing, NowFn now);

  base::Status startLocked(const base::ContextPtr& ctx, int w, int h, int fps);
  void stopLocked();
  // Forgets the session and stops it on the back end in the background.
  void stopSessionLocked();
  // codec: that of the capture session the connection belongs to, which labels its access units.
  void readLoop(std::shared_ptr<scrcpy::FdSource> conn, std::uint64_t gen, scrcpy::Codec codec);
  void handlePacket(std::uint64_t gen, scrcpy::Codec codec, const scrcpy::Packet& p);
  void handleReadError(std::uint64_t gen, const base::Error& e);
  void idleStop(std::uint64_t seq);
  void keyframeTimerFired();
  void requestKeyframeLocked(std::string_view reason);
  void switchCodec(scrcpy::Codec c, int w, int h, int fps);
  void startBitrateDispatch();
  void stopDispatch();
  void dispatchLoop();
  void dispatchTick();
  void reapplyBitrateLocked();
  void applyBitrate(std::int64_t session_id, int bps);
  // Runs fn on a background thread that Stop waits for.
  void background(std::function<void()> fn);
  void cancelTimerLocked(std::optional<base::TimerService::Id>& t);

  const std::shared_ptr<wda::CaptureController> capture_;
  const std::string video_host_;
  const int bitrate_;
  const bool adaptive_;
  const StreamTiming timing_;
  const NowFn now_;
  const FatalFn on_fatal_;
  const std::unique_ptr<BitrateController> controller_;  // present only with adaptive bitrate

  std::mutex dispatch_mu_;  // guards the dispatch loop's thread and flags; held briefly, may be taken under mu_
  bool dispatch_started_ = false, dispatch_stopped_ = false;
  std::thread dispatch_thread_;
  const base::ContextPtr dispatch_ctx_ = base::Context::WithCancel(base::Context::Background());  // ends the loop

  // Guards every field below. Taken before the bitrate controller's lock, never after; sinks are never called
  // while it is held.
  std::mutex mu_;
  std::shared_ptr<const base::metrics::Labels> metric_labels_;
  base::metrics::CounterHandle bytes_sent_, frames_sent_;  // the device's, found once when its labels are set
  int fps_ = 0;
  std::optional<wda::CaptureSession> sess_;
  scrcpy::Codec sess_codec_ = scrcpy::CodecH264;  // what sess_ encodes: as it reports, else as it was asked
  std::shared_ptr<scrcpy::FdSource> conn_;
  std::uint64_t gen_ = 0;
  std::map<std::string, std::shared_ptr<Sink>> subs_;
  scrcpy::Codec codec_ = scrcpy::CodecH264;  // requested for the next start; may differ from sess_codec_
  scrcpy::Bytes config_;
  std::optional<AccessUnit> cached_idr_;
  std::uint64_t prev_pts_ = 0;
  std::chrono::steady_clock::time_point last_kf_{};
  std::optional<base::TimerService::Id> kf_pending_;
  std::optional<base::TimerService::Id> idle_timer_;
  std::uint64_t idle_seq_ = 0;  // identifies the armed linger, so an outdated one does nothing
  std::uint64_t au_count_ = 0;
  bool first_au_log_ = false;
  bool stopped_by_us_ = false;
  bool closed_ = false;  // Stop ran: nothing starts again
  struct ReaderThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<ReaderThread> readers_;  // one per connection; finished ones are joined at the next connect

  // Background work (stops, key frames, codec switches, bitrate changes, restarts) on threads Stop waits for.
  base::ContextPtr bg_ctx_ = base::Context::WithCancel(base::Context::Background());
  std::mutex bg_mu_;  // guards bg_running_, bg_closed_; never held while taking mu_
  std::condition_variable bg_cv_;
  int bg_running_ = 0;
  bool bg_closed_ = false;  // Stop is waiting: later work runs on the caller's thread
};

}  // namespace nolvo::bridge
