#include "local_gateway.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

namespace nolvo::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Json = nlohmann::json;

namespace {
constexpr const char* kJoinPath = "/v1/providers/personal/join";
// The id sent along with the state command; OnFrame recognises the device's reply by it.
constexpr const char* kStateCommand = "gateway-state";
struct Conn;
std::string DeviceListPage(const std::map<std::string, std::shared_ptr<Conn>>& devices);
}  // namespace

// Everything below runs on the one I/O thread, except the fields under mu that the test thread reads.
struct LocalGateway::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::function<void(const std::string&)> on_event;
  std::chrono::milliseconds keep_alive{};
  std::jthread thread;
  int next_session = 0;

  std::map<std::string, std::shared_ptr<Conn>> devices;   // by device id
  std::map<std::string, std::shared_ptr<Conn>> viewers;   // by session id

  mutable std::mutex mu;  // guards device_ids, reports, answers, next_command
  mutable std::condition_variable cv;
  std::vector<std::string> device_ids;
  std::vector<std::string> reports;
  std::map<std::string, std::string> answers;  // command id -> the device's answer
  int next_command = 0;
  LocalGateway::CandidateRoute route;  // set before viewers open

  void Accept();
  // The callback runs on the I/O thread, so a slow one holds up the signalling.
  void Event(const std::string& line) {
    if (on_event) on_event(line);
  }
  // Tells the viewer pages of a device that left (or joined again) that their sessions are gone.
  void DeviceGone(const std::string& device);
  // Copies the ids out for the test threads, which must not read the devices map itself. It has to
  // follow each join or departure, or WaitDevices would go on seeing the old list.
  void PublishDevices() {
    std::lock_guard lk(mu);
    device_ids.clear();
    for (const auto& [id, c] : devices) device_ids.push_back(id);
    cv.notify_all();
  }
};

namespace {

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(LocalGateway::Impl& g, tcp::socket s) : gw(g), ws(std::move(s)) {}

  LocalGateway::Impl& gw;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  std::deque<std::string> outbox;
  bool writing = false;
  bool open = false;
  enum class Kind { Device, Viewer } kind = Kind::Device;
  std::string device;   // the device id (both kinds)
  std::string session;  // viewers: the session id the gateway chose
  // Devices: what the join headers say, and the screen size its "state" command reported (0 until then).
  std::string name, device_kind, platform;
  int screen_w = 0, screen_h = 0;

  void Start() {
    auto self = shared_from_this();
    http::async_read(ws.next_layer(), buf, req, [self](beast::error_code ec, std::size_t) {
      if (!ec) self->OnRequest();
    });
  }

  void Reply(http::status status, std::string type, std::string body) {
    // The write uses the response until it completes, so the handler shares ownership of it. The
    // connection serves this one reply and is then shut down.
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    auto self = shared_from_this();
    http::async_write(ws.next_layer(), *res, [self, res](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  static std::string Param(const boost::urls::url_view& u, const std::string& name) {
    auto it = u.params().find(name);
    return it == u.params().end() ? "" : std::string((*it).value);
  }

  // Decides from the single request what the connection becomes. Upgrades are looked at first, and
  // their path tells a device from a viewer; a refused one gets an ordinary HTTP reply, since the
  // WebSocket handshake has not been answered yet.
  void OnRequest() {
    std::string target(req.target());
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return Reply(http::status::bad_request, "text/plain", "bad target\n");
    std::string path(parsed->path());
    if (websocket::is_upgrade(req)) {
      if (path == kJoinPath) {
        kind = Kind::Device;
        device = std::string(req["X-Device-ID"]);
        if (device.empty()) return Reply(http::status::bad_request, "text/plain", "missing X-Device-ID\n");
        name = std::string(req["X-Device-Name"]);
        device_kind = std::string(req["X-Device-Kind"]);
        platform = std::string(req["X-Device-Platform"]);
        gw.Event("device joined: id=" + device + " name=\"" + name + "\" kind=" + device_kind +
                 " platform=" + platform);
      } else if (path == "/viewer") {
        kind = Kind::Viewer;
        device = Param(*parsed, "device");
        if (!gw.devices.contains(device)) return Reply(http::status::not_found, "text/plain", "no such device\n");
      } else {
        return Reply(http::status::not_found, "text/plain", "not found\n");
      }
      return Upgrade(*parsed);
    }
    if (req.method() == http::verb::get && (path == "/" || path == "/index.html")) {
      return Reply(http::status::ok, "text/html; charset=utf-8", DeviceListPage(gw.devices));
    }
    if (req.method() == http::verb::get && path == "/view") {
      return Reply(http::status::ok, "text/html; charset=utf-8", ViewerPage());
    }
    if (req.method() == http::verb::get && path == "/devices") {
      Json list = Json::array();
      for (const auto& [id, c] : gw.devices) list.push_back(c->Info());
      return Reply(http::status::ok, "application/json", list.dump());
    }
    if (req.method() == http::verb::post && path == "/report") {
      {
        std::lock_guard lk(gw.mu);
        gw.reports.push_back(req.body());
        gw.cv.notify_all();
      }
      return Reply(http::status::no_content, "text/plain", "");
    }
    Reply(http::status::not_found, "text/plain", "not found\n");
  }

  void Upgrade(const boost::urls::url_view& u) {
    auto self = shared_from_this();
    int w = std::atoi(Param(u, "width").c_str());
    int h = std::atoi(Param(u, "height").c_str());
    int fps = std::atoi(Param(u, "fps").c_str());
    // Beast pings a connection idle for half the idle timeout and closes it after the whole one.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), 2 * gw.keep_alive, true});
    ws.async_accept(req, [self, w, h, fps](beast::error_code ec) {
      if (ec) return;
      self->open = true;
      if (self->kind == Kind::Device) {
        if (auto old = self->gw.devices[self->device]; old && old != self) {
          old->Drop();
          // The viewers' sessions went with the old connection: they start again with this one.
          self->gw.DeviceGone(self->device);
        }
        self->gw.devices[self->device] = self;
        self->gw.PublishDevices();
        self->Send(Json{{"id", kStateCommand}, {"method", "state"}, {"params", Json::object()}}.dump());
      } else {
        self->session = "view-" + std::to_string(++self->gw.next_session);
        self->gw.viewers[self->session] = self;
        self->gw.Event("viewer " + self->session + " opened device " + self->device);
        self->Send(Json{{"method", "session"}, {"params", {{"sessionId", self->session}}}}.dump());
        Json connect = {{"method", "webrtc/connect"},
                        {"params",
                         {{"sessionId", self->session},
                          {"width", w},
                          {"height", h},
                          {"fps", fps},
                          {"iceServers", Json::array()}}}};
        self->ToDevice(connect.dump());
      }
      self->ReadLoop();
    });
  }

  // Looks the device up for each frame: after a rejoin the frame goes to the new connection, and
  // with no such device it is dropped.
  void ToDevice(const std::string& frame) {
    auto it = gw.devices.find(device);
    if (it != gw.devices.end()) it->second->Send(frame);
  }

  void ReadLoop() {
    auto self = shared_from_this();
    buf.clear();
    ws.async_read(buf, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->Closed();
      self->OnFrame(beast::buffers_to_string(self->buf.data()));
      self->ReadLoop();
    });
  }

  void OnFrame(const std::string& text) {
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object()) return;
    std::string method = j.value("method", "");
    if (kind == Kind::Device) {
      // The reply to the gateway's own "state" command gives the screen size viewer pages fit their picture to.
      if (!j.contains("method") && j.contains("id") && j["id"] == kStateCommand) {
        const Json* at = &j;
        for (const char* key : {"result", "device_context", "screen_bounds"}) {
          at = at->is_object() && at->contains(key) ? &(*at)[key] : nullptr;
          if (!at) break;
        }
        if (at && at->is_object() && at->contains("width") && at->contains("height") &&
            (*at)["width"].is_number_integer() && (*at)["height"].is_number_integer()) {
          screen_w = (*at)["width"].get<int>();
          screen_h = (*at)["height"].get<int>();
        }
        return;
      }
      // Answers to the commands a test sent through Command.
      if (!j.contains("method") && j.contains("id") && j["id"].is_string() &&
          j["id"].get<std::string>().starts_with("gateway-command-")) {
        std::lock_guard lk(gw.mu);
        gw.answers[j["id"].get<std::string>()] = text;
        gw.cv.notify_all();
        return;
      }
      // Signals and notifications for a viewer go to that viewer's page; command replies have no viewer.
      if (!j.contains("params") || !j["params"].is_object()) return;
      std::string sid = j["params"].value("sessionId", "");
      if (method == "stream/error" || method == "stream/stopped") {
        gw.Event(method + " " + sid + ": " + j["params"].dump());
      }
      auto it = gw.viewers.find(sid);
      if (it == gw.viewers.end()) return;
      if (gw.route && (method == "webrtc/ice" || method == "webrtc/answer")) {
        Json routed = j;
        Json& p = routed["params"];
        if (method == "webrtc/ice") {
          auto c = gw.route(true, sid, p.value("candidate", ""));
          if (!c) return;
          p["candidate"] = *c;
        } else {
          std::string sdp = p.value("sdp", ""), kept;
          for (std::size_t at = 0; at < sdp.size();) {
            std::size_t end = sdp.find('\n', at);
            end = end == std::string::npos ? sdp.size() : end + 1;
            if (sdp.compare(at, 12, "a=candidate:") != 0) kept += sdp.substr(at, end - at);
            at = end;
          }
          p["sdp"] = kept;
        }
        it->second->Send(routed.dump());
        return;
      }
      it->second->Send(text);
      return;
    }
    // From a viewer page: the gateway fills in the session id and passes the signal on.
    static const std::vector<std::string> kRelayed = {"webrtc/offer", "webrtc/ice", "webrtc/keepAlive",
                                                      "webrtc/requestFrame", "stream/stop"};
    if (std::find(kRelayed.begin(), kRelayed.end(), method) == kRelayed.end()) return;
    Json params = j.contains("params") && j["params"].is_object() ? j["params"] : Json::object();
    if (gw.route && method == "webrtc/ice") {
      auto c = gw.route(false, session, params.value("candidate", ""));
      if (!c) return;
      params["candidate"] = *c;
    }
    params["sessionId"] = session;
    ToDevice(Json{{"method", method}, {"params", params}}.dump());
  }

  void Closed() {
    if (!open) return;
    open = false;
    if (kind == Kind::Device) {
      auto it = gw.devices.find(device);
      // A connection that was replaced by a rejoin finds its successor here and must not remove it
      // or report the device as gone.
      if (it != gw.devices.end() && it->second.get() == this) {
        gw.devices.erase(it);
        gw.PublishDevices();
        gw.Event("device left: id=" + device);
        gw.DeviceGone(device);
      }
    } else {
      gw.viewers.erase(session);
      gw.Event("viewer " + session + " closed");
      // A page that was simply closed sends no stream/stop, so the gateway sends it in its place.
      ToDevice(Json{{"method", "stream/stop"}, {"params", {{"sessionId", session}}}}.dump());
    }
  }

  void Send(std::string text) {
    outbox.push_back(std::move(text));
    Pump();
  }

  void Pump() {
    // The stream takes one write at a time, and the text being written stays at the front of the
    // queue until it completes. Whatever is queued meanwhile goes out one message at a time from
    // the completion handler.
    if (writing || outbox.empty() || !open) return;
    writing = true;
    auto self = shared_from_this();
    ws.text(true);
    ws.async_write(net::buffer(outbox.front()), [self](beast::error_code ec, std::size_t) {
      self->writing = false;
      self->outbox.pop_front();
      if (!ec) self->Pump();
    });
  }

  Json Info() const {
    return {{"id", device}, {"name", name},         {"kind", device_kind},
            {"platform", platform}, {"width", screen_w}, {"height", screen_h}};
  }

  // Ends the connection without a WebSocket close handshake. The pending read reports its error
  // through the I/O loop and not inside this call, so a caller may be walking the maps while it
  // drops connections.
  void Drop() {
    beast::error_code ignored;
    ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().socket().close(ignored);
  }
};

// The results go both between tags and inside a quoted attribute, which is why the quotes are
// replaced too.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string DeviceListPage(const std::map<std::string, std::shared_ptr<Conn>>& devices) {
  std::string body =
      "<!doctype html><meta charset=utf-8><title>nolvo local gateway</title>"
      "<style>body{font:14px system-ui,sans-serif;margin:24px}td,th{padding:4px 12px;text-align:left}</style>"
      "<h1>Devices</h1><table><tr><th>Name</th><th>Kind</th><th>OS</th><th>Screen</th><th>Id</th></tr>";
  for (const auto& [id, c] : devices) {
    const std::string os = c->platform == "ios" ? "iOS" : c->platform;
    const std::string screen =
        c->screen_w > 0 && c->screen_h > 0 ? std::to_string(c->screen_w) + "\u00d7" + std::to_string(c->screen_h) : "";
    body += "<tr class=device><td><a href=\"/view?device=" + Escape(id) + "\">" +
            Escape(c->name.empty() ? id : c->name) + "</a></td><td>" + Escape(c->device_kind) + "</td><td>" +
            Escape(os) + "</td><td>" + screen + "</td><td><code>" + Escape(id) + "</code></td></tr>";
  }
  if (devices.empty()) body += "<tr><td colspan=5>No device has joined yet.</td></tr>";
  body += "</table>";
  // The viewer page's timeline starts at the click, so the click's time goes with the tab to the next page. The
  // list's own size and rate, if its address has them, go to the viewer pages it opens.
  body +=
      "<script>'use strict';"
      "const own=new URLSearchParams(location.search);"
      "for(const a of document.querySelectorAll('tr.device a')){"
      "const u=new URL(a.href);"
      "for(const k of ['width','height','fps','codec'])if(own.get(k))u.searchParams.set(k,own.get(k));"
      "a.href=u.pathname+u.search;"
      "a.addEventListener('click',()=>{try{sessionStorage.setItem('nolvo.clickedAt',"
      "String(performance.timeOrigin+performance.now()));}catch(e){}});}"
      "</script>";
  return body;
}

}  // namespace

// The viewers stay connected and keep their map entries; they are just told. On a rejoin this runs
// before the new connection takes over the device's entry.
void LocalGateway::Impl::DeviceGone(const std::string& device) {
  const std::string note = Json{{"method", "device/left"}, {"params", {{"device", device}}}}.dump();
  for (auto& [sid, v] : viewers) {
    if (v->device == device) v->Send(note);
  }
}

// Keeps the accepting going: each handler starts the next accept, at once after a success and 10
// ms later after a failure.
void LocalGateway::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    // A failed accept must not end the gateway; a pause keeps a descriptor shortage from spinning.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // Signalling is many small messages in a row: Nagle's algorithm would hold each behind the last one's
      // delayed acknowledgement (tens of ms per candidate), as a real gateway does not.
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Conn>(*this, std::move(s))->Start();
      return Accept();
    }
    auto pause = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(10));
    // The handler holds the timer, because destroying it would cancel the wait.
    pause->async_wait([this, pause](beast::error_code) { Accept(); });
  });
}

LocalGateway::LocalGateway(int port, std::function<void(const std::string&)> on_event,
                           std::chrono::milliseconds keep_alive)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_event = std::move(on_event);
  impl_->keep_alive = keep_alive;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->Accept();
  impl_->thread = std::jthread([i = impl_.get()] { i->ioc.run(); });
}

LocalGateway::~LocalGateway() {
  net::post(impl_->ioc, [i = impl_.get()] {
    beast::error_code ignored;
    i->acceptor.close(ignored);
    for (auto& [id, c] : i->devices) c->Drop();
    for (auto& [id, c] : i->viewers) c->Drop();
    i->devices.clear();
    i->viewers.clear();
  });
  // stop() lets run() return although reads and the accept may still be pending. The join then
  // makes sure that the thread, which uses Impl through a raw pointer, is done before Impl is
  // destroyed.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void LocalGateway::RouteCandidates(CandidateRoute route) {
  // On the gateway's thread, where it is read.
  std::mutex m;
  std::condition_variable done;
  bool set = false;
  net::post(impl_->ioc, [&] {
    impl_->route = std::move(route);
    std::lock_guard lk(m);
    set = true;
    done.notify_all();
  });
  std::unique_lock lk(m);
  done.wait(lk, [&] { return set; });
}

// Asks the bound socket, so a gateway built with port 0 gives the port the system picked.
int LocalGateway::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string LocalGateway::JoinURL() const {
  return "ws://127.0.0.1:" + std::to_string(Port()) + kJoinPath;
}

// Sizes and rates of 0 or less are left out of the query: width 0, height 0 and fps 30 add just
// fps=30.
std::string LocalGateway::PageURL(const std::string& device, int width, int height, int fps) const {
  std::string u = "http://127.0.0.1:" + std::to_string(Port()) + "/view?device=" + device;
  if (width > 0) u += "&width=" + std::to_string(width);
  if (height > 0) u += "&height=" + std::to_string(height);
  if (fps > 0) u += "&fps=" + std::to_string(fps);
  return u;
}

std::vector<std::string> LocalGateway::Devices() const {
  std::lock_guard lk(impl_->mu);
  return impl_->device_ids;
}

// True as soon as at least n devices are joined, false on timeout. An id is published before the
// device has answered the state command, so its screen size may still be 0 at that point.
bool LocalGateway::WaitDevices(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->device_ids.size() >= n; });
}

std::optional<std::string> LocalGateway::Command(const std::string& device, const std::string& method,
                                                  const std::string& params_json,
                                                  std::chrono::milliseconds timeout) const {
  std::string id;
  {
    std::lock_guard lk(impl_->mu);
    id = "gateway-command-" + std::to_string(++impl_->next_command);
  }
  Json frame = {{"id", id}, {"method", method}, {"params", Json::parse(params_json, nullptr, false)}};
  net::post(impl_->ioc, [i = impl_.get(), device, text = frame.dump()] {
    auto it = i->devices.find(device);
    if (it != i->devices.end()) it->second->Send(text);
  });
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->answers.contains(id); })) return std::nullopt;
  return impl_->answers[id];
}

std::vector<std::string> LocalGateway::Reports() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reports;
}

// Reports are searched from the oldest on and stay in the list, so an earlier one matches at once,
// and again on the next call. pred runs with mu held and must not call back into Reports or
// Devices.
std::optional<std::string> LocalGateway::WaitReport(const std::function<bool(const std::string&)>& pred,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  std::optional<std::string> found;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (const auto& r : impl_->reports) {
      if (pred(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace nolvo::testing
