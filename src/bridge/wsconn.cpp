#include "bridge/wsconn.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/text.h"

namespace nolvo::bridge {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using base::Error;
using base::Fail;

namespace {

Error IoError(const beast::error_code& ec) { return Error(ec.message()); }

const Error kClosed("use of closed network connection");

// The largest gateway message read: an offer is a few kilobytes, a command's text or clipboard at most a few
// megabytes. A larger one fails the read (and so the connection) instead of being held in memory.
constexpr std::uint64_t kMaxMessageBytes = 8u << 20;

// How long a pong may take to leave after its ping.
constexpr std::chrono::seconds kPongLimit{5};

// Tells when the pong of a ping has left. The WebSocket library writes pongs itself, behind any write under way,
// from within the read that met the ping, and that read goes on only once the pong is written: so the pong has
// left when the socket is read again or a message is delivered after the ping.
class PongWatch {
 public:
  void PingArrived() { pong_out_ = false; }
  void MessageDelivered() { pong_out_ = true; }
  bool PongOut() const { return pong_out_; }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() noexcept {
    pong_out_ = true;
    return kAll;
  }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) noexcept {}
  void transfer_write_bytes(std::size_t) noexcept {}
  void on_timer() noexcept {}

  bool pong_out_ = true;
};

using WatchedStream = beast::basic_stream<tcp, net::any_io_executor, PongWatch>;

}  // namespace

// Everything below runs on the connection's own I/O thread unless it says otherwise.
struct WsConn::Impl {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  net::steady_timer read_timer{ioc};
  net::steady_timer write_timer{ioc};
  net::steady_timer pong_timer{ioc};
  beast::flat_buffer read_buf;
  bool closed = false;
  bool read_timed_out = false;
  bool write_timed_out = false;
  bool pong_timed_out = false;
  std::function<void(std::string_view)> on_ping;
  // Set while the dial's name lookup is under way: fails the dial at once (the lookup itself cannot be stopped).
  std::function<void()> abort_lookup;

  struct PendingWrite {
    std::string text;
    Clock::time_point deadline;
    std::promise<base::Status>* done;
  };
  std::deque<PendingWrite> writes;
  bool writing = false;
  std::thread thread;  // joined by the owning WsConn once the loop has no more work

  virtual ~Impl() = default;
  virtual void CloseSocket() = 0;
  virtual PongWatch& Watch() = 0;
  virtual void InstallControl() = 0;
  virtual void AsyncRead(std::function<void(beast::error_code)> fn) = 0;
  virtual void AsyncWrite(const std::string& text, std::function<void(beast::error_code)> fn) = 0;

  void Start() {
    thread = std::thread([this] { ioc.run(); });
  }

  void Shutdown() {
    if (closed) return;
    closed = true;
    if (abort_lookup) std::exchange(abort_lookup, nullptr)();
    read_timer.cancel();
    write_timer.cancel();
    pong_timer.cancel();
    CloseSocket();
  }

  void PingArrived() {
    Watch().PingArrived();
    pong_timer.expires_after(kPongLimit);
    pong_timer.async_wait([this](beast::error_code ec) {
      if (ec || Watch().PongOut()) return;
      pong_timed_out = true;
      Shutdown();
    });
  }

  void PumpWrites() {
    if (writing || writes.empty()) return;
    if (closed) {
      while (!writes.empty()) {
        writes.front().done->set_value(Fail(kClosed));
        writes.pop_front();
      }
      return;
    }
    writing = true;
    auto& w = writes.front();
    write_timed_out = false;
    write_timer.expires_at(w.deadline);
    write_timer.async_wait([this](beast::error_code ec) {
      if (!ec) {
        write_timed_out = true;
        Shutdown();
      }
    });
    AsyncWrite(w.text, [this](beast::error_code ec) {
      write_timer.cancel();
      auto w = std::move(writes.front());
      writes.pop_front();
      writing = false;
      if (ec) {
        w.done->set_value(Fail(write_timed_out ? Error("write: i/o timeout") : closed && ec == net::error::operation_aborted
                                                                                   ? kClosed
                                                                                   : IoError(ec)));
      } else {
        w.done->set_value(base::Status{});
      }
      PumpWrites();
    });
  }
};

namespace {

struct PlainConn : WsConn::Impl {
  PlainConn() : ws(ioc) { ws.read_message_max(kMaxMessageBytes); }
  websocket::stream<WatchedStream> ws;
  tcp::socket& Socket() { return beast::get_lowest_layer(ws).socket(); }
};

struct TlsConn : WsConn::Impl {
  explicit TlsConn(std::shared_ptr<ssl::context> c) : tls(std::move(c)), ws(ioc, *tls) {
    ws.read_message_max(kMaxMessageBytes);
  }
  std::shared_ptr<ssl::context> tls;
  // Asio's ssl::stream rather than beast::ssl_stream: Boost 1.81's ssl_stream declares its teardown hook twice,
  // which clang rejects as ambiguous.
  websocket::stream<ssl::stream<WatchedStream>> ws;
  tcp::socket& Socket() { return beast::get_lowest_layer(ws).socket(); }
};

template <class C>
struct ConnImpl : C {
  using C::C;
  void CloseSocket() override {
    beast::error_code ignored;
    this->Socket().shutdown(tcp::socket::shutdown_both, ignored);
    this->Socket().close(ignored);
  }
  PongWatch& Watch() override { return beast::get_lowest_layer(this->ws).rate_policy(); }
  void InstallControl() override {
    this->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::ping) return;
      if (this->on_ping) this->on_ping(std::string_view(payload.data(), payload.size()));
      this->PingArrived();
    });
  }
  void AsyncRead(std::function<void(beast::error_code)> fn) override {
    this->read_buf.clear();
    this->ws.async_read(this->read_buf, [fn = std::move(fn)](beast::error_code ec, std::size_t) { fn(ec); });
  }
  void AsyncWrite(const std::string& text, std::function<void(beast::error_code)> fn) override {
    this->ws.text(true);
    this->ws.async_write(net::buffer(text), [fn = std::move(fn)](beast::error_code ec, std::size_t) { fn(ec); });
  }
};


struct Target {
  bool tls = false;
  std::string host;       // for name resolution and SNI
  std::string port;
  std::string host_header;
  std::string path;       // path and query
};

std::expected<Target, Error> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(base::Errorf("malformed ws or wss URL {}", base::Quote(url)));
  Target t;
  std::string scheme = base::ToLower(std::string(parsed->scheme()));
  if (scheme == "wss") t.tls = true;
  else if (scheme != "ws") return std::unexpected(Error("bad scheme"));
  t.host = std::string(parsed->host_address());
  if (t.host.empty()) return std::unexpected(base::Errorf("malformed ws or wss URL {}", base::Quote(url)));
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

// The roots OpenSSL was built to find (SSL_CERT_FILE and SSL_CERT_DIR when set). An OpenSSL built without a
// bundle of its own finds none on a Mac, so the bundles that macOS and Homebrew keep are added where present.
void loadTrustedRoots(ssl::context& tls) {
  tls.set_default_verify_paths();
  if (std::getenv("SSL_CERT_FILE") != nullptr) return;
  for (const char* bundle : {"/etc/ssl/cert.pem", "/opt/homebrew/etc/ca-certificates/cert.pem",
                             "/usr/local/etc/ca-certificates/cert.pem"}) {
    if (::access(bundle, R_OK) == 0) (void)SSL_CTX_load_verify_locations(tls.native_handle(), bundle, nullptr);
  }
}

// Why the peer's certificate was refused ("" when the handshake failed for another reason): a gateway behind an
// untrusted or misnamed certificate must read as that, not as one more failed dial.
std::string certificateRefusal(SSL* ssl, const beast::error_code& ec, const std::string& host) {
  if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v));
  }
  if (ec.category() == net::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return fmt::format("certificate verify failed: not issued for {}", host);
  }
  return {};
}

}  // namespace

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() {
  Close();
  impl_->guard.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {

// The system's resolver. getaddrinfo cannot be interrupted, so the dial runs it on a thread that nobody waits for.
base::Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

// Lookup, connect, TLS, upgrade: all but the lookup on the connection's I/O thread, under one overall time
// limit. A timeout or a cancellation during the lookup ends the dial at once; the lookup's late answer is dropped.
template <class C>
void StartDial(const std::shared_ptr<C>& cp, const Target& t, const DialOptions& opts,
               std::promise<std::optional<DialFailure>>& done, std::shared_ptr<bool> timed_out) {
  C& c = *cp;
  auto res = std::make_shared<websocket::response_type>();
  auto finish = [&done](std::optional<DialFailure> f) { done.set_value(std::move(f)); };
  // why: what to say instead of the error code's own text.
  auto fail = [&c, finish, timed_out](const beast::error_code& ec, std::string_view step, std::string why = {}) {
    if (*timed_out) return finish(DialFailure{Error(fmt::format("{}: i/o timeout", step))});
    if (c.closed) return finish(DialFailure{kClosed});
    finish(DialFailure{Error(fmt::format("{}: {}", step, why.empty() ? ec.message() : why))});
  };
  auto headers = opts.headers;
  auto upgrade = [&c, t, res, finish, fail, headers]() {
    c.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "nolvo-ios");
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    c.ws.async_handshake(*res, t.host_header, t.path, [res, finish, fail](beast::error_code ec) {
      if (ec == websocket::error::upgrade_declined) {
        return finish(DialFailure{Error("websocket: bad handshake"), static_cast<int>(res->result_int())});
      }
      if (ec) return fail(ec, "websocket handshake");
      finish(std::nullopt);
    });
  };
  const std::string step = "dial tcp " + t.host_header;
  auto connect = [&c, t, step, fail, upgrade](const std::vector<tcp::endpoint>& endpoints) {
    net::async_connect(c.Socket(), endpoints, [&c, t, step, fail, upgrade](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return fail(ec, step);
      beast::error_code ignored;
      c.Socket().set_option(tcp::no_delay(true), ignored);
      if constexpr (std::is_same_v<C, ConnImpl<TlsConn>>) {
        if (!SSL_set_tlsext_host_name(c.ws.next_layer().native_handle(), t.host.c_str()))
          return fail(beast::error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category()), "tls");
        c.ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
        c.ws.next_layer().async_handshake(ssl::stream_base::client, [&c, t, fail, upgrade](beast::error_code ec) {
          if (ec) return fail(ec, "tls handshake", certificateRefusal(c.ws.next_layer().native_handle(), ec, t.host));
          upgrade();
        });
      } else {
        upgrade();
      }
    });
  };

  // An address needs no lookup.
  beast::error_code literal;
  const auto address = net::ip::make_address(t.host, literal);
  if (!literal) {
    const auto port = static_cast<unsigned short>(std::strtoul(t.port.c_str(), nullptr, 10));
    return connect({tcp::endpoint(address, port)});
  }

  auto settled = std::make_shared<bool>(false);  // I/O thread only
  c.abort_lookup = [settled, fail, step] {
    *settled = true;
    fail({}, step);
  };
  auto answered = [&c, settled, fail, connect, step, port = t.port](base::Result<std::vector<std::string>> addrs) {
    if (*settled) return;
    *settled = true;
    c.abort_lookup = nullptr;
    if (!addrs) return fail({}, step, addrs.error().message());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : *addrs) {
      beast::error_code bad;
      auto ip = net::ip::make_address(a, bad);
      if (!bad) endpoints.emplace_back(ip, static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 10)));
    }
    if (endpoints.empty()) return fail({}, step, "no address found");
    connect(endpoints);
  };
  HostLookup lookup = opts.lookup ? opts.lookup : SystemLookup;
  std::weak_ptr<C> weak = cp;
  try {
    std::thread([weak, lookup, host = t.host, answered]() mutable {
      auto addrs = lookup(host);
      // The dial may be long gone; its connection is then dropped here or never runs this.
      if (auto conn = weak.lock()) {
        net::post(conn->ioc, [weak, answered = std::move(answered), addrs = std::move(addrs)]() mutable {
          if (weak.lock()) answered(std::move(addrs));
        });
      }
    }).detach();
  } catch (const std::system_error& e) {
    c.abort_lookup = nullptr;
    fail({}, step, fmt::format("lookup {}: {}", t.host, e.what()));
  }
}

}  // namespace

std::expected<std::shared_ptr<WsConn>, DialFailure> WsConn::Dial(const base::ContextPtr& ctx, const std::string& url,
                                                                 const DialOptions& opts) {
  auto target = ParseTarget(url);
  if (!target) return std::unexpected(DialFailure{target.error()});
  if (ctx && ctx->Done()) return std::unexpected(DialFailure{*ctx->Err()});

  std::shared_ptr<Impl> impl;
  std::promise<std::optional<DialFailure>> done;
  auto timed_out = std::make_shared<bool>(false);
  auto start = [&](const auto& cp) {
    auto& c = *cp;
    net::post(c.ioc, [cp, &c, &target, &opts, &done, timed_out] {
      c.read_timer.expires_after(opts.handshake_timeout);
      c.read_timer.async_wait([&c, timed_out](beast::error_code ec) {
        if (!ec) {
          *timed_out = true;
          if (c.abort_lookup) std::exchange(c.abort_lookup, nullptr)();
          c.CloseSocket();
        }
      });
      StartDial(cp, *target, opts, done, timed_out);
    });
  };
  if (target->tls) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    // Certificates are checked against the system's roots and the host name, as any default client does.
    loadTrustedRoots(*tls);
    tls->set_verify_mode(ssl::verify_peer);
    auto c = std::make_shared<ConnImpl<TlsConn>>(tls);
    start(c);
    impl = std::move(c);
  } else {
    auto c = std::make_shared<ConnImpl<PlainConn>>();
    start(c);
    impl = std::move(c);
  }
  Impl* raw = impl.get();
  raw->Start();
  std::optional<DialFailure> failure;
  {
    std::weak_ptr<Impl> weak = impl;
    // The posted work holds the connection weakly: a cancellation that arrives as the dial ends may post after
    // the I/O loop has finished, and a strong hold queued in the connection's own loop would keep it alive forever.
    base::CancelHook hook(ctx, [weak] {
      if (auto i = weak.lock()) {
        net::post(i->ioc, [weak] {
          if (auto c = weak.lock()) c->Shutdown();
        });
      }
    });
    failure = done.get_future().get();
  }
  // The dial's timer is the read timer; leave it idle for the connection's own deadlines.
  std::promise<void> idle;
  net::post(raw->ioc, [raw, &idle] {
    raw->read_timer.cancel();
    idle.set_value();
  });
  idle.get_future().wait();
  auto conn = std::shared_ptr<WsConn>(new WsConn(std::move(impl)));
  if (failure) {
    if (ctx && ctx->Done()) failure->error = *ctx->Err();
    return std::unexpected(*failure);
  }
  if (ctx && ctx->Done()) return std::unexpected(DialFailure{*ctx->Err()});
  // Each ping reaches the handler; the pong carrying its payload is written by the read operation itself.
  std::promise<void> installed;
  net::post(raw->ioc, [raw, &installed] {
    raw->InstallControl();
    installed.set_value();
  });
  installed.get_future().wait();
  return conn;
}

void WsConn::SetReadDeadline(Clock::time_point when) {
  Impl* i = impl_.get();
  net::post(i->ioc, [i, when] {
    if (i->closed) return;
    i->read_timer.expires_at(when);
    i->read_timer.async_wait([i](beast::error_code ec) {
      if (!ec) {
        i->read_timed_out = true;
        i->Shutdown();
      }
    });
  });
}

void WsConn::SetPingHandler(std::function<void(std::string_view)> fn) {
  Impl* i = impl_.get();
  std::promise<void> set;
  net::post(i->ioc, [i, &fn, &set] {
    i->on_ping = std::move(fn);
    set.set_value();
  });
  set.get_future().wait();
}

base::Result<std::string> WsConn::Read() {
  Impl* i = impl_.get();
  std::promise<base::Result<std::string>> done;
  net::post(i->ioc, [i, &done] {
    if (i->closed) {
      return done.set_value(Fail(i->pong_timed_out   ? Error("write pong: i/o timeout")
                                 : i->read_timed_out ? Error("read: i/o timeout")
                                                     : kClosed));
    }
    i->AsyncRead([i, &done](beast::error_code ec) {
      if (ec) {
        if (i->pong_timed_out) return done.set_value(Fail(Error("write pong: i/o timeout")));
        if (i->read_timed_out) return done.set_value(Fail(Error("read: i/o timeout")));
        if (i->closed) return done.set_value(Fail(kClosed));
        if (ec == websocket::error::closed) return done.set_value(Fail(Error("websocket: close received")));
        if (ec == websocket::error::message_too_big) {
          return done.set_value(Fail(base::Errorf("read: message too big (over {} bytes)", kMaxMessageBytes)));
        }
        return done.set_value(Fail(IoError(ec)));
      }
      i->Watch().MessageDelivered();
      done.set_value(beast::buffers_to_string(i->read_buf.data()));
    });
  });
  return done.get_future().get();
}

base::Status WsConn::WriteText(std::string_view text, Clock::time_point deadline) {
  Impl* i = impl_.get();
  std::promise<base::Status> done;
  auto fut = done.get_future();
  net::post(i->ioc, [i, t = std::string(text), deadline, &done] {
    i->writes.push_back({std::move(t), deadline, &done});
    i->PumpWrites();
  });
  return fut.get();
}

void WsConn::Close() {
  Impl* i = impl_.get();
  std::promise<void> done;
  net::post(i->ioc, [i, &done] {
    i->Shutdown();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace nolvo::bridge
