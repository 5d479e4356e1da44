#include "bridge/bridge.h"

#include "base/log.h"
#include "base/text.h"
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

bool IsAuthRejection(const Error& err) {
  const std::string& m = err.message();
  return m.find("bad handshake") != std::string::npos &&
         (m.find("401") != std::string::npos || m.find("403") != std::string::npos);
}

}  // namespace

Bridge::Bridge(std::shared_ptr<wda::Client> wda, std::string video_host, std::int64_t bitrate, Config cfg, Timing t)
    : cfg_(std::move(cfg)),
      timing_(t),
      wda_(std::move(wda)),
      video_host_(std::move(video_host)),
      bitrate_(bitrate),
      max_viewers_(cfg_.MaxViewers > 0 ? cfg_.MaxViewers : 10) {}

base::Result<std::shared_ptr<Bridge>> Bridge::New(std::shared_ptr<wda::Client> wda, std::string video_host,
                                                  std::int64_t bitrate, Config cfg, Timing timing) {
  if (!wda) return Fail(Error("bridge: no WDA client"));
  return std::shared_ptr<Bridge>(new Bridge(std::move(wda), std::move(video_host), bitrate, std::move(cfg), timing));
}

Bridge::~Bridge() { Shutdown(); }

void Bridge::Shutdown() {
  tasks_ctx_->Cancel();
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [&] { return tasks_running_ == 0; });
}

void Bridge::StartTask(std::function<void()> fn) {
  {
    std::lock_guard lk(tasks_mu_);
    tasks_running_++;
  }
  // The task holds the bridge, so the bridge outlives it; Shutdown waits for the count to reach zero.
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    std::lock_guard lk(self->tasks_mu_);
    if (--self->tasks_running_ == 0) self->tasks_cv_.notify_all();
  }).detach();
}

Status Bridge::Run(const base::ContextPtr& ctx) {
  auto delay = timing_.backoff_unit;
  for (;;) {
    if (ctx->Done()) return Fail(*ctx->Err());
    auto st = runOnce(ctx);
    if (ctx->Done()) return Fail(*ctx->Err());
    Error err = st ? Error("connection closed") : st.error();
    if (IsAuthRejection(err)) {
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
    if (f.http_status != 0)
      return Fail(base::Wrapf(f.error, "dial {}: {} (HTTP {})", cfg_.GatewayURL, f.error, f.http_status));
    return Fail(base::Wrapf(f.error, "dial {}: {}", cfg_.GatewayURL, f.error));
  }
  std::shared_ptr<WsConn> conn = *dialed;
  base::Logf("gateway", "connected as device {} ({})", cfg_.DeviceID, cfg_.GatewayURL);
  conn->SetReadDeadline(Clock::now() + timing_.read_deadline);
  // Each ping renews the read deadline; the pong with the ping's payload goes out from the read itself.
  auto read_deadline = timing_.read_deadline;
  std::weak_ptr<WsConn> weak = conn;
  conn->SetPingHandler([weak, read_deadline](std::string_view) {
    if (auto c = weak.lock()) c->SetReadDeadline(Clock::now() + read_deadline);
  });
  {
    std::lock_guard lk(conn_mu_);
    conn_ = conn;
  }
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
  return result;
}

bool Bridge::Connected() {
  std::lock_guard lk(conn_mu_);
  return conn_ != nullptr;
}

void Bridge::send(const std::string& frame) {
  Status st;
  {
    std::lock_guard lk(conn_mu_);
    if (!conn_) {
      base::Logf("gateway", "-> dropped frame (socket down): {}", base::Truncate(frame, 200));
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
    StartTask([this, id = in->id, method = in->method, params = in->params] { dispatchCommand(id, method, params); });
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
  // Viewer sessions are admitted by the session registry; until it exists every session id is unknown here.
  if (m == proto::kMethodConnect) {
    auto p = proto::DecodeParams<proto::ConnectParams>(in->params);
    if (!p) return bad(p.error());
    if (p->sessionId.empty()) return;
    base::Logf("gateway", "<- webrtc/connect session={} {}x{}@{} iceServers={}", p->sessionId, p->width, p->height,
               p->fps, p->iceServers.size());
    base::Logf("bridge", "viewer sessions are not available in this build; session {} not admitted", p->sessionId);
  } else if (m == proto::kMethodOffer) {
    auto p = proto::DecodeParams<proto::OfferParams>(in->params);
    if (!p) return bad(p.error());
    if (p->sessionId.empty()) return;
    base::Logf("gateway", "<- webrtc/offer session={} (sdp={} bytes)", p->sessionId, p->sdp.size());
    base::Logf("gateway", "offer for unknown session {} dropped (no webrtc/connect seen)", p->sessionId);
  } else if (m == proto::kMethodICE) {
    auto p = proto::DecodeParams<proto::ICEParams>(in->params);
    if (!p) return bad(p.error());
    if (p->sessionId.empty()) return;
    base::Logf("gateway", "ICE for unknown session {} dropped", p->sessionId);
  } else if (m == proto::kMethodStreamStop) {
    auto p = proto::DecodeParams<proto::SessionParams>(in->params);
    if (!p) return bad(p.error());
    if (p->sessionId.empty()) return;
    base::Logf("gateway", "<- stream/stop session={}", p->sessionId);
  } else {
    auto p = proto::DecodeParams<proto::SessionParams>(in->params);
    if (!p) return bad(p.error());
    // keepAlive and requestFrame for unknown sessions are dropped silently.
  }
}

}  // namespace nolvo::bridge
