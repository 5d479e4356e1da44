/*
 * Runs a small HTTP and WebSocket server on one I/O thread, so that a test can script how its peer
 * is treated and look at what it sent. Each accepted socket becomes a Session, which its own
 * pending handlers keep alive; it reads the upgrade request, records it, then hangs, refuses or
 * accepts. Test threads meet that thread in two ways: they read or wait on fields of Impl under
 * mu, with cv signalling changes, and they post work on the current session to the io_context.
 */
#include "test_gateway.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace nolvo::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

struct Session;

}  // namespace

struct TestGateway::Impl {
  std::string path;
  net::io_context ioc;
  // Built from ioc, so it must stay declared after it; members are destroyed in reverse order.
  tcp::acceptor acceptor{ioc};
  std::jthread thread;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  int refuse = 0;
  bool hang = false;
  // Grows in step with times: entry i of both describes the same attempt.
  std::vector<Headers> headers;
  std::vector<Clock::time_point> times;
  int accepted = 0;
  std::shared_ptr<Session> current;
  std::deque<std::string> frames;
  std::vector<std::string> pongs;

  void Accept();
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  Session(TestGateway::Impl& g, tcp::socket s) : gw(g), ws(std::move(s)) {}

  TestGateway::Impl& gw;
  websocket::stream<beast::tcp_stream> ws;
  // Holds the HTTP request bytes first, then one WebSocket message at a time.
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  std::deque<std::pair<std::string, bool>> outbox;  // (payload, binary); I/O thread only
  bool writing = false;
  bool open = false;

  void Start() {
    auto self = shared_from_this();
    // The request is read as plain HTTP below the WebSocket layer, so it can be recorded and
    // refused before any handshake.
    http::async_read(ws.next_layer(), buf, req, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->OnRequest();
    });
  }

  void OnRequest() {
    TestGateway::Headers h;
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header sent twice keeps its last value.
      h[name] = std::string(f.value());
    }
    // A header name cannot contain a colon, so this key never clashes with a real one.
    h[":target"] = std::string(req.target());
    int refuse;
    bool hang;
    {
      // Recording the attempt and reading the settings under one lock ties them together: a test
      // that sees the attempt counted and then changes a setting affects later attempts only.
      std::lock_guard lk(gw.mu);
      gw.headers.push_back(h);
      gw.times.push_back(TestGateway::Clock::now());
      refuse = gw.refuse;
      hang = gw.hang;
      gw.cv.notify_all();
    }
    auto self = shared_from_this();
    if (hang) {
      // Keep the socket open and never answer: read until the peer gives up.
      auto sink = std::make_shared<std::array<char, 512>>();
      Drain(sink);
      return;
    }
    // A set status wins over the other checks: with 503 set, every target gets 503. Otherwise a
    // target that does not begin with path, or a request that is no upgrade, gets 404. The prefix
    // test lets a query string through.
    if (refuse != 0 || std::string(req.target()).rfind(gw.path, 0) != 0 || !websocket::is_upgrade(req)) {
      auto res = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(refuse != 0 ? refuse : 404), req.version());
      res->body() = "refused";
      res->prepare_payload();
      // The handler holds res because the write reads from it until it completes.
      http::async_write(ws.next_layer(), *res, [self, res](beast::error_code, std::size_t) {
        beast::error_code ignored;
        self->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    // Beast calls this from within a read, so pongs arrive only while ReadLoop runs. It captures
    // plain this: ws stores the callback, and a shared pointer would keep the session alive in a
    // cycle.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lk(gw.mu);
      gw.pongs.emplace_back(payload);
      gw.cv.notify_all();
    });
    // The newest accepted connection becomes current, even if an older one is still open.
    ws.async_accept(req, [self](beast::error_code ec) {
      if (ec) return;
      self->open = true;
      {
        std::lock_guard lk(self->gw.mu);
        self->gw.accepted++;
        self->gw.current = self;
        self->gw.cv.notify_all();
      }
      self->ReadLoop();
    });
  }

  void Drain(std::shared_ptr<std::array<char, 512>> sink) {
    auto self = shared_from_this();
    ws.next_layer().socket().async_read_some(net::buffer(*sink), [self, sink](beast::error_code ec, std::size_t) {
      if (!ec) self->Drain(sink);
    });
  }

  // Keeps one read outstanding and queues each message, text or binary alike. An error ends the
  // loop, and with it the reference that the read held.
  void ReadLoop() {
    auto self = shared_from_this();
    buf.clear();
    ws.async_read(buf, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->Closed();
        return;
      }
      {
        std::lock_guard lk(self->gw.mu);
        self->gw.frames.push_back(beast::buffers_to_string(self->buf.data()));
        self->gw.cv.notify_all();
      }
      self->ReadLoop();
    });
  }

  void Closed() {
    open = false;
    std::lock_guard lk(gw.mu);
    // A newer session may already have taken this place; the end of an older one must not clear
    // it.
    if (gw.current.get() == this) gw.current.reset();
    gw.cv.notify_all();
  }

  void Send(std::string text, bool binary) {
    outbox.emplace_back(std::move(text), binary);
    Pump();
  }

  // Beast allows one write at a time, so writing gates the queue and each completion starts the
  // next. The front entry stays queued until then because the write points into its string;
  // appending to a deque does not move it.
  void Pump() {
    if (writing || outbox.empty() || !open) return;
    writing = true;
    auto self = shared_from_this();
    ws.binary(outbox.front().second);
    ws.async_write(net::buffer(outbox.front().first), [self](beast::error_code ec, std::size_t) {
      self->writing = false;
      self->outbox.pop_front();
      if (!ec) self->Pump();
    });
  }

  // Sends no close frame. The pending read then fails, and Closed clears current.
  void Drop() {
    beast::error_code ignored;
    ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().socket().close(ignored);
  }
};

}  // namespace

void TestGateway::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    // One failed accept (a client that reset before it was taken, a descriptor shortage) must not end the
    // gateway: the next clients would wait in the backlog for ever.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      std::make_shared<Session>(*this, std::move(s))->Start();
      return Accept();
    }
    // The pause stops a lasting failure from spinning the I/O thread; the handler's copy keeps the
    // timer alive.
    auto pause = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(10));
    pause->async_wait([this, pause](beast::error_code) { Accept(); });
  });
}

// The first accept is queued before the thread starts, since run() returns at once when it has no
// work. The throwing overloads are used, so a port in use ends construction with an exception.
TestGateway::TestGateway(std::string path, int port) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->Accept();
  impl_->thread = std::jthread([i = impl_.get()] { i->ioc.run(); });
}

TestGateway::~TestGateway() {
  impl_->ioc.stop();
  // Assigning an empty jthread joins the old one, so no handler runs while Impl is destroyed.
  impl_->thread = {};
}

int TestGateway::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestGateway::URL() const { return "ws://127.0.0.1:" + std::to_string(Port()) + impl_->path; }

void TestGateway::RefuseWith(int status) {
  std::lock_guard lk(impl_->mu);
  impl_->refuse = status;
}

void TestGateway::HangUpgrades(bool hang) {
  std::lock_guard lk(impl_->mu);
  impl_->hang = hang;
}

int TestGateway::Attempts() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->headers.size());
}

std::vector<TestGateway::Headers> TestGateway::AttemptHeaders() const {
  std::lock_guard lk(impl_->mu);
  return impl_->headers;
}

std::vector<TestGateway::Clock::time_point> TestGateway::AttemptTimes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->times;
}

bool TestGateway::WaitAccepted(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // accepted is a running total, so a live connection is required too: after a drop, n = 2 waits
  // for the reconnect.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->accepted >= n && impl_->current != nullptr; });
}

bool TestGateway::Connected() const {
  std::lock_guard lk(impl_->mu);
  return impl_->current != nullptr;
}

bool TestGateway::Send(const std::string& text) { return SendMessage(text, false); }

bool TestGateway::SendBinary(const std::string& bytes) { return SendMessage(bytes, true); }

// True means the message was handed to the I/O thread, not that it was delivered. The session
// pointer is copied under mu, so the session outlives a concurrent close.
bool TestGateway::SendMessage(const std::string& payload, bool binary) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(impl_->mu);
    s = impl_->current;
  }
  if (!s) return false;
  net::post(impl_->ioc, [s, payload, binary] { s->Send(payload, binary); });
  return true;
}

bool TestGateway::Ping(const std::string& payload) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(impl_->mu);
    s = impl_->current;
  }
  if (!s) return false;
  net::post(impl_->ioc, [s, payload] {
    auto p = std::make_shared<std::string>(payload);
    s->ws.async_ping(websocket::ping_data(p->c_str()), [s, p](beast::error_code) {});
  });
  return true;
}

void TestGateway::Drop() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(impl_->mu);
    s = impl_->current;
  }
  if (s) net::post(impl_->ioc, [s] { s->Drop(); });
}

std::optional<std::string> TestGateway::NextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->frames.empty(); })) return std::nullopt;
  std::string f = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  return f;
}

std::vector<std::string> TestGateway::Pongs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pongs;
}

}  // namespace nolvo::testing
