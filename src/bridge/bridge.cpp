#include "bridge/bridge.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/metrics.h"
#include "base/text.h"
#include "bridge/control.h"
#include "proto/inbound.h"
#include "proto/methods.h"
#include "proto/outbound.h"
#include "proto/params.h"

namespace nolvo::bridge {

using base::Error;
using base::Fail;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

// An upgrade answered 401 or 403. Decided on the status itself, not by searching the text for "401"/"403": the
// text also carries the gateway's URL, whose port or path may hold those digits.
const base::ErrorKind kUpgradeUnauthorized{"websocket: bad handshake"};

constexpr std::string_view kShuttingDown = "command not run: the bridge is shutting down";

// Run gives up on this kind of failure, while other failures lead to another attempt.
bool IsAuthRejection(const Error& err) { return base::Is(err, kUpgradeUnauthorized); }

}  // namespace

// Leaves stream_ unset; New adds it, because the stream's callback needs a weak_ptr to an already
// shared bridge. A MaxViewers of zero or less means 10.
Bridge::Bridge(std::shared_ptr<wda::Client> wda, std::string video_host, std::int64_t bitrate, Config cfg, Timing t)
    : cfg_(std::move(cfg)),
      timing_(t),
      wda_(std::move(wda)),
      video_host_(std::move(video_host)),
      bitrate_(bitrate),
      max_viewers_(cfg_.MaxViewers > 0 ? cfg_.MaxViewers : 10),
      viewer_factory_(WebRTCViewers()) {}

base::Result<std::shared_ptr<Bridge>> Bridge::New(std::shared_ptr<wda::Client> wda, std::string video_host,
                                                  std::int64_t bitrate, Config cfg, Timing timing) {
  if (!wda) return Fail(Error("bridge: no WDA client"));
  auto b = std::shared_ptr<Bridge>(new Bridge(std::move(wda), std::move(video_host), bitrate, std::move(cfg), timing));
  std::shared_ptr<wda::CaptureController> capture = b->cfg_.Capture;
  if (!capture) capture = b->wda_;
  // The stream lives as long as the bridge; its fatal report must not keep the bridge alive.
  std::weak_ptr<Bridge> weak = b;
  b->stream_ = Stream::NewStream(
      capture, b->video_host_, static_cast<int>(bitrate), b->cfg_.AdaptiveBitrate,
      [weak](const Error& e) {
        if (auto self = weak.lock()) self->onStreamFatal(e);
      },
      timing.stream);
  b->stream_->SetMetricLabels(b->metricLabels());
  return b;
}

Bridge::~Bridge() { Shutdown(); }

// Takes no lock, while handleConnect reads the factory on Run's thread, so set it before Run
// starts.
void Bridge::SetViewerFactory(ViewerFactory f) { viewer_factory_ = std::move(f); }

void Bridge::Shutdown() {
  std::vector<std::shared_ptr<Viewer>> all;
  {
    std::lock_guard lk(sess_mu_);
    for (const auto& [id, v] : sessions_) all.push_back(v);
  }
  for (const auto& v : all) v->Stop(proto::kReasonBridgeShutdown);
  if (stream_) stream_->Stop();
  std::deque<QueuedCommand> waiting;
  {
    std::lock_guard lk(tasks_mu_);
    closed_ = true;
    waiting = takeQueuedLocked(0);
  }
  tasks_ctx_->Cancel();
  // What never started is answered, on its own connection while that is still up.
  for (const auto& c : waiting) replyError(c, std::string(kShuttingDown));
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [&] { return tasks_running_ == 0; });
}

void Bridge::admitCommand(QueuedCommand c) {
  std::string refusal;
  std::uint64_t refused = 0;
  bool spawn = false;
  {
    std::lock_guard lk(tasks_mu_);
    if (closed_) {
      refusal = kShuttingDown;
    } else if (queue_.size() >= static_cast<std::size_t>(std::max(timing_.max_queued_commands, 0)) ||
               queued_bytes_ + c.bytes() > timing_.max_queued_bytes) {
      refused = ++refused_;
      refusal = fmt::format("device busy: command queue full ({} waiting, {} running)", queue_.size(),
                            commands_running_);
    } else {
      queued_bytes_ += c.bytes();
      queue_.push_back(std::move(c));
      // A worker that is still sending its reply takes the next command right after; none is started for that.
      if (workers_ < std::max(timing_.max_commands, 1)) {
        ++workers_;
        ++tasks_running_;
        spawn = true;
      }
    }
  }
  if (!refusal.empty()) {
    if (refused > 0) {
      base::Logf("gateway", "command {} refused ({} so far): {}", base::Quote(c.method), refused, refusal);
    } else {
      base::Logf("gateway", "command {} refused: {}", base::Quote(c.method), refusal);
    }
    replyError(c, refusal);
    return;
  }
  if (!spawn) return;
  // The worker holds the bridge, so the bridge outlives it; Shutdown waits for the count to reach zero.
  try {
    std::thread([self = shared_from_this()] { self->commandWorker(); }).detach();
  } catch (const std::system_error& e) {
    // Commands that no other worker is left to take are answered with the failure.
    std::deque<QueuedCommand> stranded;
    {
      std::lock_guard lk(tasks_mu_);
      if (--workers_ == 0) stranded = takeQueuedLocked(0);
      if (--tasks_running_ == 0) tasks_cv_.notify_all();
    }
    std::string why = fmt::format("start command: {}", e.what());
    for (const auto& s : stranded) replyError(s, why);
  }
}

void Bridge::commandWorker() {
  for (;;) {
    QueuedCommand c;
    {
      std::lock_guard lk(tasks_mu_);
      if (queue_.empty()) {
        --workers_;
        if (--tasks_running_ == 0) tasks_cv_.notify_all();
        return;
      }
      c = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= c.bytes();
      ++commands_running_;
    }
    auto reply = dispatchCommand(c);
    // The slot is free before the reply leaves: a gateway that sends its next command on seeing the reply finds
    // the count already lowered.
    {
      std::lock_guard lk(tasks_mu_);
      --commands_running_;
    }
    if (reply) sendReply(c.conn, *reply);
  }
}

std::deque<Bridge::QueuedCommand> Bridge::takeQueuedLocked(std::uint64_t conn) {
  std::deque<QueuedCommand> taken, kept;
  for (auto& c : queue_) {
    if (conn == 0 || c.conn == conn) {
      queued_bytes_ -= c.bytes();
      taken.push_back(std::move(c));
    } else {
      kept.push_back(std::move(c));
    }
  }
  queue_ = std::move(kept);
  return taken;
}

void Bridge::replyError(const QueuedCommand& c, const std::string& message) {
  auto reply = proto::EncodeErrorReply(c.id, message);
  if (!reply) {
    base::Logf("gateway", "command {}: reply marshal failed: {}", c.method, reply.error());
    return;
  }
  sendReply(c.conn, *reply);
}

CommandStats Bridge::commandStats() {
  std::lock_guard lk(tasks_mu_);
  return CommandStats{commands_running_, static_cast<int>(queue_.size()), refused_, abandoned_};
}

// Makes Shutdown wait until the last copy of the returned pointer is gone, without using up a
// command slot. The pointer holds null but still runs its deleter; testing it as a bool gives
// false even while the hold is in force.
std::shared_ptr<void> Bridge::HoldShutdown() {
  {
    std::lock_guard lk(tasks_mu_);
    tasks_running_++;
  }
  return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
    std::lock_guard lk(self->tasks_mu_);
    if (--self->tasks_running_ == 0) self->tasks_cv_.notify_all();
  });
}

Status Bridge::Run(const base::ContextPtr& ctx) {
  // The janitor is bound to this run: it ends with ctx, and Run does not return before it has.
  auto janitor_ctx = base::Context::WithCancel(ctx);
  struct Janitor {
    base::ContextPtr c;
    std::thread t;
    ~Janitor() {
      c->Cancel();
      t.join();
    }
  } janitor{janitor_ctx, std::thread([this, janitor_ctx] { janitorLoop(janitor_ctx); })};
  auto delay = timing_.backoff_unit;
  for (;;) {
    if (ctx->Done()) return Fail(*ctx->Err());
    auto st = runOnce(ctx);
    if (ctx->Done()) return Fail(*ctx->Err());
    Error err = st ? Error("connection closed") : st.error();
    if (IsAuthRejection(err)) {
      base::metrics::Add("nolvo_gateway_rejections_total", metricLabels());
      Error wrapped = base::Wrapf(
          err, "gateway rejected the connection (check the org key, the org's device limit, and that the device is registered): {}",
          err);
      return Fail(std::move(wrapped).WithKind(kGatewayRejected));
    }
    base::Logf("gateway", "connection ended: {} — reconnecting in {}", err, base::FormatDuration(delay));
    if (ctx->WaitFor(delay)) return Fail(*ctx->Err());
    delay = std::min(delay * 2, timing_.backoff_cap);
  }
}

Status Bridge::runOnce(const base::ContextPtr& ctx) {
  DialOptions opts;
  opts.handshake_timeout = timing_.handshake;
  opts.headers.emplace_back("Authorization", "Bearer " + cfg_.OrgKey);
  opts.headers.emplace_back("X-Device-ID", cfg_.DeviceID);
  if (!cfg_.DevicePlatform.empty()) opts.headers.emplace_back("X-Device-Platform", cfg_.DevicePlatform);
  if (!cfg_.DeviceKind.empty()) opts.headers.emplace_back("X-Device-Kind", cfg_.DeviceKind);
  if (!cfg_.DeviceCountry.empty()) opts.headers.emplace_back("X-Device-Country", cfg_.DeviceCountry);
  if (!cfg_.DeviceName.empty()) opts.headers.emplace_back("X-Device-Name", cfg_.DeviceName);

  auto dialed = WsConn::Dial(ctx, cfg_.GatewayURL, opts);
  if (!dialed) {
    const auto& f = dialed.error();
    if (f.http_status != 0) {
      Error e = base::Wrapf(f.error, "dial {}: {} (HTTP {})", cfg_.GatewayURL, f.error, f.http_status);
      if (f.http_status == 401 || f.http_status == 403) e.WithKind(kUpgradeUnauthorized);
      return Fail(std::move(e));
    }
    return Fail(base::Wrapf(f.error, "dial {}: {}", cfg_.GatewayURL, f.error));
  }
  std::shared_ptr<WsConn> conn = *dialed;
  base::Logf("gateway", "connected as device {} ({})", cfg_.DeviceID, cfg_.GatewayURL);
  base::metrics::Add("nolvo_gateway_connects_total", metricLabels());
  conn->SetReadDeadline(Clock::now() + timing_.read_deadline);
  // Each ping renews the read deadline; the pong with the ping's payload goes out from the read itself.
  auto read_deadline = timing_.read_deadline;
  std::weak_ptr<WsConn> weak = conn;
  conn->SetPingHandler([weak, read_deadline](std::string_view) {
    if (auto c = weak.lock()) c->SetReadDeadline(Clock::now() + read_deadline);
  });
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(conn_mu_);
    conn_ = conn;
    gen = ++conn_gen_;
  }
  read_gen_.store(gen);
  // The watcher: the end of ctx closes the connection, which ends the read below.
  Status result;
  {
    base::CancelHook watcher(ctx, [conn] { conn->Close(); });
    for (;;) {
      auto msg = conn->Read();
      if (!msg) {
        result = Fail(msg.error());
        break;
      }
      conn->SetReadDeadline(Clock::now() + timing_.read_deadline);
      dispatch(ctx, *msg);
    }
  }
  {
    std::lock_guard lk(conn_mu_);
    if (conn_ == conn) conn_.reset();
  }
  conn->Close();
  base::metrics::Add("nolvo_gateway_disconnects_total", metricLabels());
  // Commands still waiting had only this connection to answer on; the gateway counts them as lost with it.
  std::size_t abandoned = 0;
  {
    std::lock_guard lk(tasks_mu_);
    abandoned = takeQueuedLocked(gen).size();
    abandoned_ += abandoned;
  }
  if (abandoned > 0) base::Logf("gateway", "{} queued commands not run: their connection ended", abandoned);
  return result;
}

bool Bridge::Connected() {
  std::lock_guard lk(conn_mu_);
  return conn_ != nullptr;
}

void Bridge::send(const std::string& frame) { sendReply(0, frame); }

void Bridge::sendReply(std::uint64_t conn, const std::string& frame) {
  Status st;
  {
    std::lock_guard lk(conn_mu_);
    if (!conn_) {
      base::Logf("gateway", "-> dropped frame (socket down): {}", base::Truncate(frame, 200));
      return;
    }
    if (conn != 0 && conn != conn_gen_) {
      base::Logf("gateway", "-> dropped reply (its connection ended): {}", base::Truncate(frame, 200));
      return;
    }
    st = conn_->WriteText(frame, Clock::now() + timing_.write_deadline);
  }
  if (!st) {
    base::Logf("gateway", "-> write failed: {}", st.error());
  } else if (cfg_.Verbose) {
    base::Logf("gateway", "-> {}", base::Truncate(frame, 2000));
  }
}

void Bridge::sendSignal(std::string_view method, const base::OrderedJson& params) {
  // The id is used up even if encoding fails, so ids can have gaps.
  std::uint64_t id = ++out_id_;
  auto frame = proto::EncodeSignal(id, method, params);
  if (!frame) {
    base::Logf("gateway", "marshal {}: {}", method, frame.error());
    return;
  }
  send(*frame);
}

void Bridge::sendNotification(std::string_view method, const base::OrderedJson& params) {
  auto frame = proto::EncodeNotification(method, params);
  if (!frame) {
    base::Logf("gateway", "marshal {}: {}", method, frame.error());
    return;
  }
  send(*frame);
}

void Bridge::dispatch(const base::ContextPtr& ctx, std::string_view frame) {
  (void)ctx;
  auto in = proto::DecodeInbound(frame);
  if (!in) {
    base::Logf("gateway", "undecodable frame ({} bytes): {}", frame.size(), in.error());
    return;
  }
  if (cfg_.Verbose) base::Logf("gateway", "<- {}", base::Truncate(frame, 2000));
  if (in->IsCommand()) {
    if (cfg_.Verbose) base::Logf("gateway", "<- command method={}", in->method);
    QueuedCommand c{read_gen_.load(), std::move(in->id), std::move(in->method), std::move(in->params)};
    // Nothing to run: answered here, without a slot or a place in the queue.
    if (!isCommandMethod(c.method)) return replyError(c, proto::UnsupportedMethodMessage(c.method));
    admitCommand(std::move(c));
    return;
  }
  const std::string& m = in->method;
  if (m == proto::kMethodStreamStart) {
    base::Logf("gateway", "<- stream/start (legacy device-offers path) ignored");
    return;
  }
  bool known = m == proto::kMethodConnect || m == proto::kMethodOffer || m == proto::kMethodICE ||
               m == proto::kMethodKeepAlive || m == proto::kMethodRequestFrame || m == proto::kMethodStreamStop;
  if (!known) {
    base::Logf("gateway", "<- notification method={} ignored", m);
    return;
  }
  if (!in->HasParams()) {
    base::Logf("gateway", "{} frame without params dropped", m);
    return;
  }
  auto bad = [&](const Error& e) { base::Logf("gateway", "bad {} params: {}", m, e); };
  if (m == proto::kMethodConnect) {
    auto p = proto::DecodeParams<proto::ConnectParams>(in->params);
    if (!p) return bad(p.error());
    if (p->sessionId.empty()) return;
    base::Logf("gateway", "<- webrtc/connect session={} {}x{}@{} iceServers={}", p->sessionId, p->width, p->height,
               p->fps, p->iceServers.size());
    handleConnect(ctx, p->sessionId, p->width, p->height, p->fps, p->iceServers);
  } else if (m == proto::kMethodOffer) {
    auto p = proto::DecodeParams<proto::OfferParams>(in->params);
    if (!p) return bad(p.error());
    if (p->sessionId.empty()) return;
    base::Logf("gateway", "<- webrtc/offer session={} (sdp={} bytes)", p->sessionId, p->sdp.size());
    if (auto v = session(p->sessionId)) {
      v->HandleOffer(p->sdp);
    } else {
      base::Logf("gateway", "offer for unknown session {} dropped (no webrtc/connect seen)", p->sessionId);
    }
  } else if (m == proto::kMethodICE) {
    auto p = proto::DecodeParams<proto::ICEParams>(in->params);
    if (!p) return bad(p.error());
    if (p->sessionId.empty()) return;
    if (auto v = session(p->sessionId)) {
      v->HandleRemoteICE(*p);
    } else {
      base::Logf("gateway", "ICE for unknown session {} dropped", p->sessionId);
    }
  } else if (m == proto::kMethodStreamStop) {
    auto p = proto::DecodeParams<proto::SessionParams>(in->params);
    if (!p) return bad(p.error());
    if (p->sessionId.empty()) return;
    base::Logf("gateway", "<- stream/stop session={}", p->sessionId);
    if (auto v = session(p->sessionId)) v->Stop(proto::kReasonStopped);
  } else {
    auto p = proto::DecodeParams<proto::SessionParams>(in->params);
    if (!p) return bad(p.error());
    if (p->sessionId.empty()) return;
    auto v = session(p->sessionId);
    if (!v) return;  // keepAlive and requestFrame for unknown sessions are dropped silently
    if (m == proto::kMethodKeepAlive) {
      v->KeepAlive();
    } else {
      v->RequestFrame();
    }
  }
}

// --- viewer admission and registry ---

std::shared_ptr<Viewer> Bridge::session(const std::string& id) {
  std::lock_guard lk(sess_mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t Bridge::sessionCount() {
  std::lock_guard lk(sess_mu_);
  return sessions_.size();
}

// The member pointer picks the counter, as in count(&SessionCounters::armed), so one locked
// increment serves all of them.
void Bridge::count(int SessionCounters::*field) {
  std::lock_guard lk(counters_mu_);
  ++(counters_.*field);
}

SessionCounters Bridge::counters() {
  std::lock_guard lk(counters_mu_);
  return counters_;
}

void Bridge::streamError(const std::string& id, std::string_view code, const std::string& message) {
  proto::StreamErrorParams p;
  p.error = std::string(code);
  p.message = message;
  p.sessionId = id;
  sendNotification(proto::kMethodStreamError, proto::ToJson(p));
}

void Bridge::handleConnect(const base::ContextPtr& ctx, const std::string& id, int width, int height, int fps,
                           const std::vector<proto::ICEServer>& ice) {
  int w = cfg_.Width > 0 ? cfg_.Width : width;
  int h = cfg_.Height > 0 ? cfg_.Height : height;
  int f = cfg_.FPS > 0 ? cfg_.FPS : fps;
  if (cfg_.Capture && f < 60) f = 60;

  if (auto st = stream_->EnsureStarted(ctx, w, h, f); !st) {
    base::Logf("bridge", "capture start failed: {}", st.error());
    streamError(id, proto::kErrCaptureStartFailed, st.error().message());
    return;
  }

  std::unique_lock lk(sess_mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    auto old = it->second;
    lk.unlock();
    base::Logf("bridge", "replacing existing session {}", id);
    if (old->Stop(proto::kReasonReplaced)) count(&SessionCounters::replaced);
    lk.lock();
  }
  if (static_cast<int>(sessions_.size()) >= max_viewers_) {
    auto victim = pickCapacityVictimLocked(now());
    if (!victim) {
      int c = static_cast<int>(sessions_.size());
      lk.unlock();
      base::Logf("bridge", "at capacity ({}/{}), every viewer active; rejecting {}", c, max_viewers_, id);
      count(&SessionCounters::rejected);
      proto::StreamErrorParams p;
      p.error = std::string(proto::kErrTooManySessions);
      p.message = std::string(proto::kMsgTooManySessions);
      p.sessionId = id;
      p.viewers = c;
      p.max = max_viewers_;
      sendNotification(proto::kMethodStreamError, proto::ToJson(p));
      return;
    }
    livenessClass cls = victim->classify(now());
    lk.unlock();
    base::Logf("bridge", "at capacity ({}); evicting {} viewer {} to admit {}", max_viewers_, String(cls),
               victim->id(), id);
    if (victim->Stop(proto::kReasonEvictedForCapacity)) count(&SessionCounters::evictedCapacity);
    lk.lock();
  }
  lk.unlock();

  auto created = viewer_factory_(*this, id, ice);
  if (!created) {
    base::Logf("bridge", "peer create failed for {}: {}", id, created.error());
    streamError(id, proto::kErrPeerCreateFailed, created.error().message());
    return;
  }
  std::shared_ptr<Viewer> v = *created;
  std::size_t n = 0;
  {
    std::lock_guard g(sess_mu_);
    sessions_[id] = v;
    n = sessions_.size();
  }
  count(&SessionCounters::armed);
  base::Logf("bridge", "session {} armed (viewers={}); waiting for the browser offer", id, n);
  publishViewers();
  stream_->Subscribe(id, v);
  stream_->RequestKeyframe("new_session");
  proto::SessionParams ready;
  ready.sessionId = id;
  sendNotification(proto::kMethodStreamReady, proto::ToJson(ready));
}

// Needs sess_mu_ held. Picks the viewer with the highest liveness class, as higher values mean
// less alive; among equals the first one met wins. With one passive and two stale viewers, the
// first stale one goes. Null means all are active, and the newcomer is rejected instead.
std::shared_ptr<Viewer> Bridge::pickCapacityVictimLocked(Clock::time_point t) {
  std::shared_ptr<Viewer> victim;
  int worst = LivenessActive;
  for (const auto& [id, v] : sessions_) {
    int c = v->classify(t);
    if (c == LivenessActive) continue;
    if (!victim || c > worst) {
      victim = v;
      worst = c;
    }
  }
  return victim;
}

void Bridge::removeSession(const std::string& id, const Session* s) { removeViewer(id, s); }

void Bridge::removeViewer(const std::string& id, const void* identity) {
  std::size_t n = 0;
  {
    std::lock_guard lk(sess_mu_);
    if (auto it = sessions_.find(id); it != sessions_.end() && it->second->identity() == identity) {
      sessions_.erase(it);
    }
    n = sessions_.size();
  }
  base::Logf("bridge", "session {} removed (viewers={})", id, n);
  publishViewers();
}

base::metrics::Labels Bridge::metricLabels() const { return base::metrics::Device(cfg_.DeviceID, cfg_.DeviceName); }

void Bridge::publishViewers() {
  std::vector<std::shared_ptr<Viewer>> all;
  {
    std::lock_guard lk(sess_mu_);
    for (const auto& [id, v] : sessions_) all.push_back(v);
  }
  const auto t = now();
  int active = 0;
  for (const auto& v : all) active += v->classify(t) == LivenessActive;
  setViewerGauges(active, all.size());
}

void Bridge::setViewerGauges(int active, std::size_t total) {
  const auto labels = metricLabels();
  base::metrics::Set("nolvo_viewers", base::metrics::With(labels, "mode", "active"), active);
  base::metrics::Set("nolvo_viewers", base::metrics::With(labels, "mode", "passive"),
                     static_cast<double>(total) - active);
}

std::unique_ptr<ControlHandler> Bridge::newControlHandler(const std::string& session_id) {
  // The qualifier selects the free function; unqualified, the name would find this member.
  return bridge::newControlHandler(shared_from_this(), session_id);
}

// Waits first, then sweeps, until ctx ends. An interval of zero or less falls back to 10 seconds,
// as it would otherwise spin.
void Bridge::janitorLoop(const base::ContextPtr& ctx) {
  auto interval = timing_.janitor_interval;
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::milliseconds(10000);
  while (!ctx->WaitFor(interval)) {
    auto [line, changed] = janitorSweep();
    // An unchanged summary is not repeated, so an idle bridge does not fill the log.
    if (changed) base::LogRaw("bridge", line);
  }
}

std::pair<std::string, bool> Bridge::janitorSweep() {
  auto t = now();
  std::vector<std::shared_ptr<Viewer>> all;
  {
    std::lock_guard lk(sess_mu_);
    for (const auto& [id, v] : sessions_) all.push_back(v);
  }
  int classes[4] = {0, 0, 0, 0};
  std::vector<std::shared_ptr<Viewer>> dead;
  for (const auto& v : all) {
    int c = v->classify(t);
    if (c >= 0 && c < 4) ++classes[c];
    if (c == LivenessDead) dead.push_back(v);
  }
  for (const auto& v : dead) {
    if (v->Stop(proto::kReasonJanitorDead)) count(&SessionCounters::evictedDead);
  }
  setViewerGauges(classes[0], all.size());
  SessionCounters k = counters();
  std::string line = fmt::format(
      "sessions: total={} active={} passive={} stale={} dead={} armed={} rejected={} replaced={} evicted_capacity={} "
      "evicted_dead={}",
      all.size(), classes[0], classes[1], classes[2], classes[3], k.armed, k.rejected, k.replaced, k.evictedCapacity,
      k.evictedDead);
  std::lock_guard lk(janitor_mu_);
  bool changed = line != last_summary_;
  last_summary_ = line;
  return {line, changed};
}

// Called through the stream's callback when capture is lost for good. It works on a copy of the
// registry, so neither the sends nor the stops run under sess_mu_.
void Bridge::onStreamFatal(const Error& e) {
  base::Logf("bridge", "stream fatal: {}", e);
  std::vector<std::shared_ptr<Viewer>> all;
  {
    std::lock_guard lk(sess_mu_);
    for (const auto& [id, v] : sessions_) all.push_back(v);
  }
  for (const auto& v : all) {
    // The error goes out before the stop, so the browser is told the cause first.
    streamError(v->id(), proto::kErrCaptureLost, e.message());
    v->Stop(proto::kReasonCaptureLost);
  }
}

}  // namespace nolvo::bridge
