// A bridge joined to a test gateway, with its Run on a thread of its own, and the log lines it wrote.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "log_capture.h"
#include "bridge/bridge.h"
#include "test_gateway.h"

namespace nolvo::testing {

// Gives tests a bridge that runs by itself and a runner that goes silent on its clients.
// RunningBridge starts Run in its constructor and stores the outcome under a mutex, which WaitDone
// polls and Result reads. HungRunner accepts on its own thread and keeps the descriptors until
// CloseAll or its destructor. QuickTiming shortens the waits, with backoff in 50 ms units capped
// at 200 ms.
inline bridge::Timing QuickTiming() {
  bridge::Timing t;
  t.backoff_unit = std::chrono::milliseconds(50);
  t.backoff_cap = std::chrono::milliseconds(200);
  t.handshake = std::chrono::milliseconds(2000);
  return t;
}

class RunningBridge {
 public:
  RunningBridge(std::shared_ptr<bridge::Bridge> b) : bridge(std::move(b)) {
    ctx = base::Context::WithCancel(base::Context::Background());
    thread = std::jthread([this] {
      auto st = bridge->Run(ctx);
      std::lock_guard lk(mu);
      result = st ? std::string("ok") : st.error().message();
      done = true;
    });
  }
  ~RunningBridge() { Stop(); }
  // Cancel comes before join, as join waits for Run to return. A test may call this before the
  // destructor does: the second call skips the join but calls Shutdown again.
  void Stop() {
    ctx->Cancel();
    if (thread.joinable()) thread.join();
    bridge->Shutdown();
  }
  bool WaitDone(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu);
        if (done) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string Result() {
    std::lock_guard lk(mu);
    return result;
  }

  std::shared_ptr<bridge::Bridge> bridge;
  base::ContextPtr ctx;
  std::mutex mu;  // guards result, done
  std::string result;
  bool done = false;
  // Declared last, so it is destroyed first, while the mutex and result its function writes still
  // exist.
  std::jthread thread;
};

// A WDA runner that takes connections and never answers them. Tests see the connections it holds and can end
// them.
class HungRunner {
 public:
  HungRunner() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        ++accepted_;
        cv_.notify_all();
      }
    });
  }
  ~HungRunner() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    CloseAll();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until n connections were taken in all, closed ones included.
  bool WaitConnections(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return accepted_ >= n; });
  }
  std::size_t Accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  // Connections whose client has not hung up.
  int OpenConnections() {
    std::lock_guard lk(mu_);
    int open = 0;
    for (int c : conns_) {
      pollfd p{c, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0) open++;
    }
    return open;
  }
  void CloseAll() {
    std::lock_guard lk(mu_);
    for (int c : conns_) ::close(c);
    conns_.clear();
  }
  // Hangs up on the oldest connection still held: one request fails.
  void CloseOldest() {
    std::lock_guard lk(mu_);
    if (conns_.empty()) return;
    ::close(conns_.front());
    conns_.erase(conns_.begin());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards conns_, accepted_
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::size_t accepted_ = 0;
  std::thread thread_;
};

}  // namespace nolvo::testing
