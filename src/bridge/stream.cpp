/*
 * Turns one capture session into access units for a set of viewers, with mu_ guarding most of the
 * state. A connect starts a reading thread, which builds units from packets and writes them to the
 * sinks after letting go of the lock; the same thread handles a lost socket and tries to
 * reconnect. gen_ and stopped_by_us_ tell it whether its connection still counts. Stop, key-frame
 * and bitrate calls to the back end go through background(), so callers normally do not wait for
 * them. Stop ends the bitrate loop, cancels restart waits, marks the stream closed and then joins
 * the threads, in that order.
 */
#include "bridge/stream.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "scrcpy/nal.h"
#include "scrcpy/reader.h"

namespace nolvo::bridge {

using namespace std::chrono_literals;
using base::Logf;

namespace {
constexpr auto kStartLimit = 20s;
constexpr auto kDialLimit = 5s;
constexpr auto kRestartLimit = 15s;
constexpr auto kStopLimit = 10s;
constexpr auto kKeyframeLimit = 5s;
constexpr auto kBitrateLimit = 5s;
constexpr int kRestartAttempts = 5;

// Length of one picture at the given rate, rounded down: 30 fps gives 33,333,333 ns. A rate below
// 1 counts as 30, which also keeps the division from dividing by zero.
std::chrono::nanoseconds nominalDuration(int fps) {
  if (fps < 1) fps = 30;
  return std::chrono::nanoseconds(1'000'000'000 / fps);
}
}  // namespace

// The stream whose background work runs on this thread, if any.
thread_local const Stream* tls_background_of = nullptr;

// Plain new because the constructor is private and out of reach of make_shared. The stream has to
// be owned by a shared_ptr, since its timers get hold of it through weak_from_this.
std::shared_ptr<Stream> Stream::NewStream(std::shared_ptr<wda::CaptureController> capture, std::string video_host,
                                          int bitrate, bool adaptive, FatalFn on_fatal, StreamTiming timing,
                                          NowFn now) {
  return std::shared_ptr<Stream>(new Stream(std::move(capture), std::move(video_host), bitrate, adaptive,
                                            std::move(on_fatal), timing, std::move(now)));
}

// The host fallback reads the member capture_, not the parameter, which has been moved from by
// then. This relies on capture_ being declared before video_host_ in the class.
Stream::Stream(std::shared_ptr<wda::CaptureController> capture, std::string video_host, int bitrate, bool adaptive,
               FatalFn on_fatal, StreamTiming timing, NowFn now)
    : capture_(std::move(capture)),
      video_host_(video_host.empty() ? capture_->Host() : std::move(video_host)),
      bitrate_(bitrate),
      adaptive_(adaptive),
      timing_(timing),
      now_(now ? std::move(now) : NowFn([] { return BitrateClock::now(); })),
      on_fatal_(std::move(on_fatal)),
      controller_(adaptive ? std::make_unique<BitrateController>(bitrate) : nullptr) {}

// Reading, dispatch and background threads hold a bare pointer to the stream, so destruction has
// to wait for them.
Stream::~Stream() { Stop(); }

base::Status Stream::EnsureStarted(const base::ContextPtr& ctx, int width, int height, int fps) {
  std::lock_guard lk(mu_);
  // With a connection up, the requested size and rate are ignored: the first viewer's choice holds
  // for those who join later.
  if (conn_) return {};
  if (closed_) return base::Fail(base::Error("capture stream stopped"));
  // Clearing the lowest bit makes the size even: a width of 1081 becomes 1080, and 100 is first
  // raised to 144. A rate of 0 or less becomes 1 and 120 becomes 60.
  width = std::clamp(width, 144, 1920) & ~1;
  height = std::clamp(height, 256, 3840) & ~1;
  fps = fps <= 0 ? 1 : std::min(fps, 60);
  return startLocked(ctx, width, height, fps);
}

// Needs mu_, which stays held through the back-end call and the dial, so other users of the lock
// wait meanwhile. It works in two steps, session then socket. If the dial fails, sess_ is kept and
// the next call only dials again; w, h and fps then have no effect.
base::Status Stream::startLocked(const base::ContextPtr& ctx, int w, int h, int fps) {
  if (conn_) return {};
  // A session kept from a failed dial encodes what was asked back then. A codec requested since restarted
  // nothing (nothing was running), so dialling that session would hand the viewer who asked units it drops.
  bool replaced = false;
  if (sess_ && sess_codec_ != codec_) {
    Logf("stream", "switching capture codec to {} (restart)", codec_);
    stopSessionLocked();
    replaced = true;
  }
  if (!sess_) {
    auto start_ctx = base::Context::WithTimeout(ctx, kStartLimit);
    auto s = capture_->StartCapture(start_ctx, wda::CaptureConfig{w, h, fps, bitrate_, std::string(String(codec_))});
    start_ctx->Cancel();
    if (!s) return base::Fail(base::Wrap(s.error(), "start screencapture"));
    sess_ = *s;
    // What the back end reports wins over what was asked, as this codec later decides how packets
    // are parsed and labelled.
    sess_codec_ = s->Codec.empty() ? codec_ : scrcpy::ParseCodec(s->Codec);
    fps_ = s->FPS < 1 ? 30 : s->FPS;
    Logf("stream", "capture session started: id={} port={} {}x{} fps={} bitrate={} framing={}", s->ID, s->Port,
         s->Width, s->Height, fps_, s->Bitrate, s->Framing);
    if (metric_labels_ && s->Bitrate > 0) base::metrics::Set("nolvo_target_bitrate_bps", *metric_labels_, s->Bitrate);
  }
  std::string addr = base::JoinHostPort(video_host_, sess_->Port);
  auto fd = base::DialTCP(ctx, video_host_, sess_->Port, kDialLimit);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "connect capture socket " + addr));
  conn_ = std::make_shared<scrcpy::FdSource>(*fd);
  // From here on, packets and errors of earlier reading threads carry an outdated number and are
  // dropped. That is why stopped_by_us_ can be cleared below although an old reader may not have
  // noticed its stop yet.
  ++gen_;
  prev_pts_ = 0;
  first_au_log_ = false;
  stopped_by_us_ = false;
  Logf("stream", "capture TCP connected: {} (gen={})", addr, gen_);

  // Finished readers are joined here so a long-lived stream does not pile up dead threads.
  std::erase_if(readers_, [](ReaderThread& r) {
    // After a socket error this code runs on a reading thread that is itself in readers_. Its own
    // flag is still false, so it does not try to join itself.
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The connection's units are labelled with its session's codec: the back end may encode another codec than
  // asked, and a codec requested while this connection runs changes nothing on it until the switch restarts it.
  readers_.push_back(ReaderThread{std::thread([this, conn = conn_, g = gen_, c = sess_codec_, done] {
                              readLoop(conn, g, c);
                              done->store(true);
                            }),
                            done});
  startBitrateDispatch();
  // A new session was started at bitrate_, which may differ from what the controller has settled
  // on since.
  reapplyBitrateLocked();
  if (replaced) requestKeyframeLocked("codec_switch");
  return {};
}

void Stream::readLoop(std::shared_ptr<scrcpy::FdSource> conn, std::uint64_t gen, scrcpy::Codec codec) {
  scrcpy::Reader reader(*conn);
  for (;;) {
    auto p = reader.ReadPacket();
    if (!p) {
      // This may take long: the restart attempts run inside it, on this thread. A successful one
      // starts a new reading thread, and this one then ends.
      handleReadError(gen, p.error());
      break;
    }
    handlePacket(gen, codec, *p);
  }
  // The socket is closed by the thread that reads it, after its last read. Closing it from
  // elsewhere could let the system reuse the descriptor number while a read was still using it.
  conn->Shutdown();
  ::close(conn->fd());
}

void Stream::handlePacket(std::uint64_t gen, scrcpy::Codec c, const scrcpy::Packet& p) {
  std::unique_lock lk(mu_);
  // The connection has been replaced, so its packet must not touch the new one's configuration,
  // timestamps or cached key frame.
  if (gen != gen_) return;
  if (p.IsConfig) {
    config_ = p.Payload;  // the reader's storage is this packet's own: sharing it is a private copy
    lk.unlock();
    Logf("stream", "CONFIG packet cached: {} bytes, codec={} firstNAL={}", p.Payload.size(), c,
         scrcpy::NALUnitType(c, p.Payload));
    return;
  }
  scrcpy::Bytes data = scrcpy::buildAU(c, config_, p);
  std::chrono::nanoseconds nominal = nominalDuration(fps_);
  std::chrono::nanoseconds dur = nominal;
  // Timestamps are in microseconds. The distance to the previous unit is used if it is positive
  // and at most one second: 1,000,000 followed by 1,016,667 gives 16,667,000 ns. On the first unit
  // (prev_pts_ is 0), a step backwards or a longer gap, the nominal length stands in.
  if (prev_pts_ != 0 && p.PTS > prev_pts_ && p.PTS - prev_pts_ <= 1'000'000) {
    dur = std::chrono::nanoseconds((p.PTS - prev_pts_) * 1000);
  }
  prev_pts_ = p.PTS;
  // A key frame without parameter sets is not cached, because a viewer who starts with it could
  // not set up a decoder. The cached copy gets the nominal length, as the measured gap means
  // nothing in a replay.
  if (p.IsKeyFrame && scrcpy::ContainsParameterSet(c, data)) {
    cached_idr_ = AccessUnit{data, true, nominal, c};
  }
  std::uint64_t n = ++au_count_;
  // Small subscriber lists are copied without a heap allocation.
  constexpr std::size_t kInline = 8;
  std::array<std::shared_ptr<Sink>, kInline> inline_sinks;
  std::vector<std::shared_ptr<Sink>> more;
  std::size_t count = 0;
  // The sinks are copied so that WriteAU can run without mu_; a sink may then call back into the
  // stream. The shared pointers keep a sink alive if it is unsubscribed meanwhile, and it may
  // still receive this one unit.
  for (const auto& [id, s] : subs_) {
    if (count < kInline) {
      inline_sinks[count] = s;
    } else {
      more.push_back(s);
    }
    ++count;
  }
  bool first = !first_au_log_;
  first_au_log_ = true;
  // Copied under the lock because SetMetricLabels may replace the handles at any moment.
  const auto bytes_sent = bytes_sent_, frames_sent = frames_sent_;
  lk.unlock();

  if (count > 0) {
    // Counts what goes out to all viewers together: a 20,000-byte unit for 3 sinks adds 60,000
    // bytes and 3 frames.
    bytes_sent.Add(static_cast<double>(data.size() * count));
    frames_sent.Add(static_cast<double>(count));
  }

  // Logs the first unit of a connection, key frames whose number is a multiple of 30, and every
  // 300th unit. The numbering runs on across reconnects. This has to come before data is moved
  // into the unit below.
  if (first || (p.IsKeyFrame && n % 30 == 0) || n % 300 == 0) {
    Logf("stream", "AU #{}: codec={} key={} bytes={} pts={}us dur={} sinks={} firstNAL={}", n, c, p.IsKeyFrame,
         data.size(), p.PTS, base::FormatDuration(dur), count, scrcpy::NALUnitType(c, data));
  }
  AccessUnit au{std::move(data), p.IsKeyFrame, dur, c};
  for (std::size_t i = 0; i < std::min(count, kInline); ++i) inline_sinks[i]->WriteAU(au);
  for (const auto& s : more) s->WriteAU(au);
}

void Stream::handleReadError(std::uint64_t gen, const base::Error& e) {
  std::unique_lock lk(mu_);
  // A deliberate stop also ends the read with an error. It shows in stopped_by_us_, or in a higher
  // gen_ if a new connection is already up, and calls for no recovery.
  if (gen != gen_ || stopped_by_us_) return;
  std::size_t subs = subs_.size();
  conn_.reset();
  std::optional<wda::CaptureSession> lost = std::move(sess_);
  // Needed although the value was moved out: a moved-from optional still counts as holding one,
  // and startLocked would take it for a live session and dial it.
  sess_.reset();
  config_ = {};
  lk.unlock();

  Logf("stream", "capture socket error: {} (subscribers={})", e, subs);
  if (!lost) return;
  std::int64_t id = lost->ID;
  // Not under the stream's context: Stop would cancel it at once and leave the encoder running.
  background([this, id] {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), timing_.stop_after_error);
    (void)capture_->StopCapture(ctx, id);
  });
  // Without viewers nothing is restarted; the next EnsureStarted begins a new session.
  if (subs == 0) return;

  for (int i = 1; i <= kRestartAttempts; ++i) {
    // The wait grows with each attempt: 1, 2, 3, 4 and 5 units, 15 s in all by default, not
    // counting the attempts themselves.
    if (bg_ctx_->WaitFor(timing_.backoff_unit * i)) return;  // the stream is stopping
    lk.lock();
    // The lock was free during the wait, so everything is checked again: another call may have
    // connected, the viewers may have left or the stream may have been stopped.
    if (gen != gen_ || stopped_by_us_ || conn_ || subs_.empty() || closed_) return;
    auto ctx = base::Context::WithTimeout(bg_ctx_, kRestartLimit);
    auto st = startLocked(ctx, lost->Width, lost->Height, lost->FPS);
    lk.unlock();
    if (st) {
      Logf("stream", "capture restarted after socket error (attempt {})", i);
      RequestKeyframe("restart");
      return;
    }
    Logf("stream", "capture restart attempt {}/{} failed: {}", i, kRestartAttempts, st.error());
  }
  // Reached after the last attempt has failed, on the reading thread and without mu_, so the
  // callback may call Stop.
  if (on_fatal_) on_fatal_(base::Wrap(e, "capture stream lost and could not be restarted"));
}

void Stream::Subscribe(const std::string& session_id, std::shared_ptr<Sink> sink) {
  std::optional<AccessUnit> idr;
  std::size_t total = 0;
  {
    std::lock_guard lk(mu_);
    subs_[session_id] = sink;
    // A returning viewer ends the linger. If the timer has already fired, the emptied idle_timer_
    // makes idleStop do nothing.
    cancelTimerLocked(idle_timer_);
    total = subs_.size();
    idr = cached_idr_;
  }
  Logf("stream", "subscriber added: session={} (total={})", session_id, total);
  if (idr) {
    // Written outside the lock, so live units from the reading thread may reach the sink before or
    // during this replay.
    sink->WriteAU(*idr);
    Logf("stream", "cached IDR ({} bytes) replayed to new subscriber {}", idr->Data.size(), session_id);
  }
}

void Stream::Unsubscribe(const std::string& session_id) {
  std::lock_guard lk(mu_);
  auto it = subs_.find(session_id);
  if (it == subs_.end()) return;
  subs_.erase(it);
  if (controller_) controller_->Remove(session_id);
  Logf("stream", "subscriber removed: session={} (total={})", session_id, subs_.size());
  if (subs_.empty() && conn_) {
    cancelTimerLocked(idle_timer_);
    // Each linger gets its own number. If linger 4 fires late, after a viewer has come and gone
    // and linger 5 is armed, its stop carries 4, does not match and leaves the capture running.
    std::uint64_t seq = ++idle_seq_;
    // A weak pointer, so a pending timer does not keep the stream alive.
    std::weak_ptr<Stream> weak = weak_from_this();
    idle_timer_ = base::TimerService::Shared().After(timing_.linger, [weak, seq] {
      // Runs on the shared timer thread: hand the stop to a thread of the stream's own.
      if (auto self = weak.lock()) self->background([s = self.get(), seq] { s->idleStop(seq); });
    });
    Logf("stream", "no subscribers; capture will stop in {} unless a viewer returns",
         base::FormatDuration(timing_.linger));
  }
}

void Stream::idleStop(std::uint64_t seq) {
  std::lock_guard lk(mu_);
  if (seq != idle_seq_ || !idle_timer_) return;  // a viewer returned meanwhile, or a newer linger runs
  idle_timer_.reset();
  if (!subs_.empty()) return;
  Logf("stream", "idle linger expired; stopping capture");
  stopLocked();
}

// Needs mu_. Subscribers stay registered, which lets switchCodec stop and start again without the
// viewers joining anew. The flag is set before the socket is shut down, and the woken reader can
// check it only once the lock is free, so it does not mistake this for a lost capture.
void Stream::stopLocked() {
  stopped_by_us_ = true;
  cancelTimerLocked(idle_timer_);
  cancelTimerLocked(kf_pending_);
  if (conn_) {
    conn_->Shutdown();  // the reading thread closes the socket once it has left the read
    conn_.reset();
  }
  stopSessionLocked();
  config_ = {};
  // The next session may use another codec or size, for which this key frame would be of no use.
  cached_idr_.reset();
  prev_pts_ = 0;
  if (controller_) controller_->Reset();
}

void Stream::stopSessionLocked() {
  if (!sess_) return;
  std::int64_t id = sess_->ID;
  sess_.reset();
  background([this, id] {
    // Built on the background context, not on bg_ctx_, which Stop cancels: the encoder must still
    // be told to stop when the stream itself ends.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), kStopLimit);
    if (auto st = capture_->StopCapture(ctx, id); st) {
      Logf("stream", "capture session {} stopped", id);
    } else {
      Logf("stream", "stop capture {}: {}", id, st.error());
    }
  });
}

void Stream::Stop() {
  // Joined before mu_ is taken, since a tick in progress needs that lock to finish.
  stopDispatch();
  // First end restart waits and starts under way, so the lock below is free soon.
  bg_ctx_->Cancel();
  std::vector<ReaderThread> readers;
  {
    std::lock_guard lk(mu_);
    // A repeated Stop skips this part but still waits for the background work below.
    if (!closed_) {
      closed_ = true;
      stopLocked();
    }
    // Taken out so the joins happen without mu_; a reader may need that lock to handle its last
    // packet or error.
    readers.swap(readers_);
  }
  {
    std::lock_guard lk(bg_mu_);
    // Set after stopLocked, so the StopCapture queued there still gets its own thread and does not
    // run under mu_.
    bg_closed_ = true;
  }
  for (auto& r : readers) {
    if (r.thread.get_id() == std::this_thread::get_id()) {
      r.thread.detach();  // Stop from a sink or the fatal callback on the reading thread itself
    } else if (r.thread.joinable()) {
      r.thread.join();
    }
  }
  // Called from a background job, Stop must not wait for that job itself: with two jobs running,
  // one of them the caller, it waits until one is left.
  int self = tls_background_of == this ? 1 : 0;
  std::unique_lock lk(bg_mu_);
  bg_cv_.wait(lk, [this, self] { return bg_running_ <= self; });
}

void Stream::RequestKeyframe(std::string_view reason) {
  std::lock_guard lk(mu_);
  requestKeyframeLocked(reason);
}

void Stream::requestKeyframeLocked(std::string_view reason) {
  if (!sess_) return;
  auto now = std::chrono::steady_clock::now();
  auto d = now - last_kf_;
  if (d >= timing_.keyframe_window) {
    // The window opens when the request is issued, so a call that fails uses it up as well.
    last_kf_ = now;
    std::int64_t id = sess_->ID;
    background([this, id, r = std::string(reason), labels = metric_labels_] {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), kKeyframeLimit);
      if (auto st = capture_->ForceKeyframe(ctx, id); st) {
        if (labels) base::metrics::Add("nolvo_keyframes_requested_total", *labels);
        Logf("stream", "forced keyframe ({})", r);
      } else {
        Logf("stream", "force keyframe ({}) failed: {}", r, st.error());
      }
    });
    return;
  }
  // One timer stands for all requests inside the window. With 250 ms and the last call at 0, a
  // request at 100 ms arms a timer for the remaining 150 ms, and another at 200 ms adds nothing.
  if (kf_pending_) return;
  std::weak_ptr<Stream> weak = weak_from_this();
  kf_pending_ = base::TimerService::Shared().After(timing_.keyframe_window - d, [weak] {
    if (auto self = weak.lock()) self->background([s = self.get()] { s->keyframeTimerFired(); });
  });
}

void Stream::keyframeTimerFired() {
  {
    std::lock_guard lk(mu_);
    if (!kf_pending_) return;  // the stop steps cancelled it
    // Cleared before asking again; otherwise a request still inside a window would find the old
    // timer pending and be dropped. The block ends first because RequestKeyframe takes mu_ itself.
    kf_pending_.reset();
  }
  RequestKeyframe("coalesced");
}

void Stream::ReplayCachedIDR(const std::string& session_id, std::string_view reason) {
  std::shared_ptr<Sink> sink;
  std::optional<AccessUnit> idr;
  {
    std::lock_guard lk(mu_);
    auto it = subs_.find(session_id);
    if (it == subs_.end() || !cached_idr_) return;
    sink = it->second;
    idr = cached_idr_;
  }
  sink->WriteAU(*idr);
  Logf("stream", "cached IDR ({} bytes) replayed to session {} ({})", idr->Data.size(), session_id, reason);
}

void Stream::RequestCodec(scrcpy::Codec c) {
  int w = 0, h = 0, fps = 0;
  {
    std::lock_guard lk(mu_);
    if (c == codec_) return;
    codec_ = c;
    // With no live connection the wish is just recorded; startLocked compares it with the kept
    // session's codec or uses it for a new one.
    if (!sess_ || !conn_) return;
    w = sess_->Width;
    h = sess_->Height;
    fps = sess_->FPS;
  }
  background([this, c, w, h, fps] { switchCodec(c, w, h, fps); });
}

void Stream::switchCodec(scrcpy::Codec c, int w, int h, int fps) {
  std::unique_lock lk(mu_);
  if (codec_ != c || closed_) return;  // a later request won, or the stream ended
  if (!conn_ && !sess_) return;
  // Covers a quick change of mind: with A running, requests for B and then A may both come before
  // the first job gets the lock. The job for B sees that codec_ is A, and the job for A finds it
  // already running, so nothing restarts.
  if (sess_ && sess_codec_ == c) return;
  Logf("stream", "switching capture codec to {} (restart)", c);
  // Clears conn_ and sess_, without which startLocked would return at once or reuse the old
  // session.
  stopLocked();
  auto ctx = base::Context::WithTimeout(bg_ctx_, kRestartLimit);
  auto st = startLocked(ctx, w, h, fps);
  lk.unlock();
  if (st) {
    RequestKeyframe("codec_switch");
  } else {
    Logf("stream", "codec switch to {} failed: {}", c, st.error());
  }
}

void Stream::ObserveBitrate(const std::string& session_id, std::int64_t bps) {
  if (controller_) controller_->Observe(session_id, bps, now_());
}

void Stream::ObserveReception(const std::string& session_id, std::int64_t bps, double lost) {
  // A link dropping most of the stream should not wait for the next tick.
  if (!controller_ || !controller_->ObserveReception(session_id, bps, lost, now_())) return;
  {
    std::lock_guard lk(dispatch_mu_);
    // The early tick is limited to the time between the first connect and Stop. The lock is
    // released before the tick runs.
    if (!dispatch_started_ || dispatch_stopped_) return;
  }
  dispatchTick();
}

// --- adaptive bitrate ---

void Stream::startBitrateDispatch() {
  if (!adaptive_ || !controller_) return;
  std::lock_guard lk(dispatch_mu_);
  // Started once, at the first connect, and kept through idle stops and restarts; after Stop it
  // cannot start again.
  if (dispatch_started_ || dispatch_stopped_) return;
  dispatch_started_ = true;
  dispatch_thread_ = std::thread([this] { dispatchLoop(); });
}

void Stream::stopDispatch() {
  std::thread t;
  {
    std::lock_guard lk(dispatch_mu_);
    if (dispatch_stopped_) return;
    dispatch_stopped_ = true;
    // Moved out so the join happens without dispatch_mu_, which ObserveReception and a connect in
    // progress also take.
    t = std::move(dispatch_thread_);
  }
  dispatch_ctx_->Cancel();
  if (t.joinable()) t.join();
}

void Stream::dispatchLoop() {
  while (!dispatch_ctx_->WaitFor(timing_.dispatch_interval)) dispatchTick();
}

void Stream::dispatchTick() {
  if (!controller_) return;
  std::int64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (!sess_) return;  // the controller keeps its state, so estimates still age
    // The session may be replaced before the change is sent, in which case it goes to the old id;
    // the new session is brought into line by reapplyBitrateLocked when it connects.
    id = sess_->ID;
  }
  int before = controller_->Current();
  auto r = controller_->Step(now_());
  if (!r.changed) return;
  std::string reason = r.vacated        ? std::string("no viewers; back to the ceiling")
                       : r.drifting     ? std::string("no REMB; drifting to ceiling")
                       : r.lossy        ? std::string("heavy loss at a viewer")
                       : r.viewers == 1 ? std::string("REMB min across 1 viewer")
                                        : fmt::format("REMB min across {} viewers", r.viewers);
  Logf("stream", "bitrate: {}→{} Mbps ({})", Mbps(before), Mbps(r.bitrate), reason);
  background([this, id, b = r.bitrate] { applyBitrate(id, b); });
}

void Stream::reapplyBitrateLocked() {
  if (!adaptive_ || !controller_ || !sess_) return;
  int cur = controller_->Current();
  // Matters above all after a lost socket, where the controller is not reset. With bitrate_ at
  // 8,000,000 and the controller at 3,000,000, the new session starts at the former and is then
  // set to the latter.
  if (cur == bitrate_) return;
  Logf("stream", "re-applying adaptive bitrate {} Mbps to restarted session {}", Mbps(cur), sess_->ID);
  // applyBitrate takes mu_, which the caller holds here, so it has to run on another thread.
  background([this, id = sess_->ID, cur] { applyBitrate(id, cur); });
}

void Stream::applyBitrate(std::int64_t session_id, int bps) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kBitrateLimit);
  if (auto st = capture_->SetBitrate(ctx, session_id, bps); !st) {
    Logf("stream", "set bitrate {} on session {} failed: {}", bps, session_id, st.error());
    return;
  }
  // The gauge changes only after the back end has accepted the rate. mu_ is taken just for the
  // labels, not during the call.
  std::shared_ptr<const base::metrics::Labels> labels;
  {
    std::lock_guard lk(mu_);
    labels = metric_labels_;
  }
  if (labels) base::metrics::Set("nolvo_target_bitrate_bps", *labels, bps);
}

void Stream::SetMetricLabels(base::metrics::Labels labels) {
  std::lock_guard lk(mu_);
  bytes_sent_ = base::metrics::CounterFor("nolvo_video_bytes_sent_total", labels);
  frames_sent_ = base::metrics::CounterFor("nolvo_video_frames_sent_total", labels);
  // Moved last, as both lookups above still need the labels.
  metric_labels_ = std::make_shared<const base::metrics::Labels>(std::move(labels));
}

// --- plumbing ---

void Stream::background(std::function<void()> fn) {
  bool inline_run = false;
  {
    std::lock_guard lk(bg_mu_);
    if (bg_closed_) {
      inline_run = true;  // Stop is past its wait: a new thread could outlive the stream
    } else {
      // Counted by the caller before the thread exists, so Stop cannot miss a job that has been
      // accepted but has not begun.
      ++bg_running_;
    }
  }
  if (inline_run) {
    fn();
    return;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    tls_background_of = this;
    fn();
    // Destroys what the job captured before it is counted as finished, so nothing it holds
    // outlasts Stop's wait.
    fn = nullptr;
    tls_background_of = nullptr;
    std::lock_guard lk(bg_mu_);
    --bg_running_;
    // Notified with bg_mu_ held: Stop cannot return from its wait, and the condition variable
    // cannot be destroyed, until this thread releases the lock.
    bg_cv_.notify_all();
  }).detach();
}

void Stream::cancelTimerLocked(std::optional<base::TimerService::Id>& t) {
  if (t) base::TimerService::Shared().Cancel(*t);
  // Cancelling does not recall a job the timer has already handed on. The empty id is what tells
  // idleStop and keyframeTimerFired to do nothing.
  t.reset();
}

scrcpy::Codec Stream::codec() {
  std::lock_guard lk(mu_);
  return codec_;
}

bool Stream::running() {
  std::lock_guard lk(mu_);
  // Tells whether a socket is connected. After a failed dial this is false while session() still
  // returns the kept session.
  return conn_ != nullptr;
}

std::optional<wda::CaptureSession> Stream::session() {
  std::lock_guard lk(mu_);
  return sess_;
}

std::size_t Stream::subscribers() {
  std::lock_guard lk(mu_);
  return subs_.size();
}

std::optional<AccessUnit> Stream::cachedIDR() {
  std::lock_guard lk(mu_);
  return cached_idr_;
}

}  // namespace nolvo::bridge
