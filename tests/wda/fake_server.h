// A small HTTP server on 127.0.0.1 with an ephemeral port, for tests: records every request it gets, and can
// hold handlers until released so a client can be cancelled mid-request.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace nolvo::testing {

struct SeenRequest {
  std::string method;
  std::string path;    // percent-decoded
  std::string target;  // as sent
  std::string body;
  std::string content_type;
  bool has_content_length = false;
  int remote_port = 0;
};

class FakeServer {
 public:
  FakeServer() = default;
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() { Stop(); }

  httplib::Server& svr() { return svr_; }

  // Routes whose requests are recorded before the handler runs.
  void Get(const std::string& pattern, httplib::Server::Handler fn) { svr_.Get(pattern, Recording(std::move(fn))); }
  void Post(const std::string& pattern, httplib::Server::Handler fn) { svr_.Post(pattern, Recording(std::move(fn))); }
  void Any(const std::string& pattern, const httplib::Server::Handler& fn) {
    svr_.Get(pattern, Recording(fn));
    svr_.Post(pattern, Recording(fn));
    svr_.Put(pattern, Recording(fn));
    svr_.Delete(pattern, Recording(fn));
  }

  // Binds and serves; routes must be added before.
  void Start() {
    // Clients keep connections open; a short keep-alive lets Stop return soon.
    svr_.set_keep_alive_timeout(1);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  void Stop() {
    Release();
    if (thread_.joinable()) {
      svr_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Blocks a handler until Release (or a 20 s safety limit), so server shutdown never hangs.
  void Hold() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!released_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Release() { released_ = true; }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  httplib::Server::Handler Recording(httplib::Server::Handler fn) {
    return [this, fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      fn(req, res);
    };
  }
  void Record(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    seen_.push_back({req.method, req.path, req.target, req.body, req.get_header_value("Content-Type"),
                     req.has_header("Content-Length"), req.remote_port});
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> released_{false};
  std::mutex mu_;  // guards seen_
  std::vector<SeenRequest> seen_;
};

}  // namespace nolvo::testing
