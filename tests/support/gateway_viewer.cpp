/*
 * Joins a device through the gateway's /viewer WebSocket and passes WebRTC signalling between that
 * connection and a TestViewer peer. Open makes the offer, connects with blocking calls, then
 * starts one thread that runs the reads, the writes and the keep-alive timer. OnMessage reacts to
 * what arrives: stream/ready releases the offer and the local candidates, webrtc/answer and
 * webrtc/ice feed the peer. Other threads hand text over through Send and look at the results
 * under mu, with cv waking those that wait.
 */
#include "gateway_viewer.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace nolvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Json = nlohmann::json;

struct GatewayViewer::Impl {
  Options opts;
  // The zero point of TimeToFirstFrame. It is taken as Impl is built, so making the offer and
  // connecting count towards that time.
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::unique_ptr<TestViewer> peer;
  std::string offer;  // made before joining, sent once the stream is ready
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  beast::flat_buffer rbuf;
  std::deque<std::string> outbox;  // ioc thread only
  std::thread thread;
  std::optional<asio::steady_timer> keepalive;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::string session;
  bool closed = false;

  // Any thread: queued and written in order on the connection's thread.
  void Send(std::string text) {
    asio::post(ioc, [this, text = std::move(text)]() mutable {
      // The front message stays in the queue while it is being written, so a size of 1 here means
      // that no write is running. Of three quick sends the first starts writing; the second and
      // third see sizes 2 and 3 and are left to the completion handler.
      outbox.push_back(std::move(text));
      if (outbox.size() == 1) WriteNext();
    });
  }
  void WriteNext() {
    ws.text(true);
    ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      // Popped here and not earlier, because the write reads the string's bytes in place until it
      // completes.
      outbox.pop_front();
      if (!ec && !outbox.empty()) WriteNext();
    });
  }
  void Read() {
    ws.async_read(rbuf, [this](beast::error_code ec, std::size_t) {
      // An error ends the read loop. Cancelling the timer as well leaves ioc.run() without work,
      // so the thread can finish.
      if (ec) {
        std::lock_guard lk(mu);
        closed = true;
        cv.notify_all();
        if (keepalive) keepalive->cancel();
        return;
      }
      std::string text = beast::buffers_to_string(rbuf.data());
      rbuf.consume(rbuf.size());
      OnMessage(text);
      Read();
    });
  }
  void KeepAlive() {
    keepalive->expires_after(std::chrono::seconds(10));
    keepalive->async_wait([this](beast::error_code ec) {
      if (ec) return;
      Send(R"({"method":"webrtc/keepAlive","params":{}})");
      KeepAlive();
    });
  }
  void OnMessage(const std::string& text) {
    Json m = Json::parse(text, nullptr, false);
    std::string method = m.is_object() ? m.value("method", "") : "";
    Json p = m.is_object() && m.contains("params") ? m["params"] : Json::object();
    if (method == "session") {
      std::lock_guard lk(mu);
      session = p.value("sessionId", "");
    } else if (method == "stream/ready") {
      // The offer is cleared below, so a second stream/ready sends nothing. The candidate callback
      // is set after the offer is queued, which puts the candidates it sends behind the offer.
      if (!offer.empty()) {
        Send(Json{{"method", "webrtc/offer"}, {"params", {{"sdp", offer}}}}.dump());
        peer->OnCandidate([this](const TestViewer::Candidate& c) {
          Send(Json{{"method", "webrtc/ice"},
                    {"params", {{"candidate", c.candidate}, {"sdpMid", ""}, {"sdpMLineIndex", c.mline}}}}
                   .dump());
        });
        offer.clear();
      }
    } else if (method == "webrtc/answer") {
      if (!peer->SetAnswer(p.value("sdp", ""))) {
        std::fprintf(stderr, "gateway viewer: answer refused: %s\n", peer->LastError().c_str());
      }
    } else if (method == "webrtc/ice") {
      std::string cand = p.value("candidate", "");
      if (!cand.empty()) peer->AddRemoteCandidate(p.value("sdpMLineIndex", 0u), cand);
    }
    // Recorded after the handling above: once WaitMessage returns the answer, SetAnswer has
    // already been called with it.
    std::lock_guard lk(mu);
    messages.push_back(text);
    cv.notify_all();
  }
};

std::unique_ptr<GatewayViewer> GatewayViewer::Open(int port, Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->peer = TestViewer::Create(impl->opts.peer);
  if (!impl->peer) return nullptr;
  impl->offer = impl->peer->CreateOffer();
  if (impl->offer.empty()) {
    std::fprintf(stderr, "gateway viewer: offer failed: %s\n", impl->peer->LastError().c_str());
    return nullptr;
  }
  try {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    impl->ws.next_layer().connect(ep);
    impl->ws.next_layer().set_option(asio::ip::tcp::no_delay(true));  // as a browser's socket
    std::string target = "/viewer?device=" + impl->opts.device + "&fps=" + std::to_string(impl->opts.fps);
    if (impl->opts.width) target += "&width=" + std::to_string(impl->opts.width);
    if (impl->opts.height) target += "&height=" + std::to_string(impl->opts.height);
    impl->ws.handshake("127.0.0.1:" + std::to_string(port), target);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway viewer: %s\n", e.what());
    return nullptr;
  }
  // This address stays good when the unique_ptr moves into the GatewayViewer. The read and the
  // timer are started before the thread because ioc.run() returns at once when it has no work.
  Impl* i = impl.get();
  i->keepalive.emplace(i->ioc);
  i->Read();
  i->KeepAlive();
  i->thread = std::thread([i] { i->ioc.run(); });
  return std::unique_ptr<GatewayViewer>(new GatewayViewer(std::move(impl)));
}

GatewayViewer::GatewayViewer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The connection's thread uses the socket, so the close is posted to it; the pending read then
// fails and the thread runs out of work. If run() has already returned because the gateway closed
// first, the posted handler does not run and the join returns at once.
GatewayViewer::~GatewayViewer() {
  Impl* i = impl_.get();
  asio::post(i->ioc, [i] {
    i->keepalive->cancel();
    beast::error_code ec;
    i->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    i->ws.next_layer().close(ec);
  });
  if (i->thread.joinable()) i->thread.join();
  // The peer goes first: its callbacks send through this connection's queue.
  i->peer.reset();
}

TestViewer& GatewayViewer::Peer() { return *impl_->peer; }

std::string GatewayViewer::Session() {
  std::lock_guard lk(impl_->mu);
  return impl_->session;
}

std::chrono::steady_clock::time_point GatewayViewer::OpenedAt() const { return impl_->opened; }

std::optional<std::chrono::milliseconds> GatewayViewer::TimeToFirstFrame() {
  auto t = impl_->peer->FirstDecodedAt();
  if (!t) return std::nullopt;
  // The cast drops the fraction: 1234.9 ms gives 1234.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*t - impl_->opened);
}

std::vector<std::string> GatewayViewer::Messages() {
  std::lock_guard lk(impl_->mu);
  return impl_->messages;
}

// Each wake-up looks through the messages from the oldest on, so one that came before the call
// matches too, and none is removed. pred runs with mu held and must not call Messages, Session or
// Closed. Gives nullopt when limit passes without a match.
std::optional<std::string> GatewayViewer::WaitMessage(const std::function<bool(const std::string&)>& pred,
                                                      std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  std::optional<std::string> found;
  impl_->cv.wait_for(lk, limit, [&] {
    for (const auto& m : impl_->messages) {
      if (pred(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

// params_json has to be valid JSON, as the parse otherwise throws on the caller's thread.
void GatewayViewer::Signal(const std::string& method, const std::string& params_json) {
  impl_->Send(Json{{"method", method}, {"params", Json::parse(params_json)}}.dump());
}

bool GatewayViewer::Closed() {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

}  // namespace nolvo::testing
