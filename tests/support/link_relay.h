// An impaired network link of our own between a viewer and the agent: a user-space UDP relay with one socket
// facing the viewer and one facing the agent's candidate, adding per direction a one-way delay with jitter, random
// loss and a rate limit (a drop-tail queue behind a serialiser at the link's rate). Packets keep their order, as on
// one path. The gateway hands the viewer the relay's address instead of the agent's candidate, so everything of
// the session (ICE checks, DTLS, SRTP, RTCP, SCTP) crosses it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nolvo::testing {

class LinkRelay {
 public:
  struct Impairment {
    double rate_bps = 0;  // 0: no limit
    std::chrono::microseconds delay{0}, jitter{0};
    double loss = 0;  // 0..1
    std::chrono::milliseconds queue{150};  // the most the rate limiter holds before it drops
  };
  struct Counters {
    std::uint64_t packets = 0, bytes = 0, lost = 0, overflowed = 0;
  };

  // ip: the agent candidate's address (an address of this host); port: its port. The relay binds the same address.
  LinkRelay(const std::string& ip, int port) {
    agent_.sin_family = AF_INET;
    agent_.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = inet_pton(AF_INET, ip.c_str(), &agent_.sin_addr) == 1;
    for (int* fd : {&front_, &back_}) {
      *fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr = agent_.sin_addr;
      int big = 4 << 20;
      ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      ::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      ok_ = ok_ && *fd >= 0 && ::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    if (!ok_) return;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &n);
    front_port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LinkRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
  }
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  bool ok() const { return ok_; }
  int FrontPort() const { return front_port_; }  // where the viewer sends

  // Towards the viewer (down: the video) and towards the agent (up: RTCP, the viewer's checks).
  void Set(const Impairment& down, const Impairment& up) {
    std::lock_guard lk(mu_);
    dir_[0].imp = down;
    dir_[1].imp = up;
  }
  Counters Down() {
    std::lock_guard lk(mu_);
    return dir_[0].count;
  }
  Counters Up() {
    std::lock_guard lk(mu_);
    return dir_[1].count;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Packet {
    Clock::time_point due;
    std::vector<std::uint8_t> data;
  };
  struct Direction {
    Impairment imp;
    Counters count;
    Clock::time_point link_free{}, last_due{};
    std::deque<Packet> queue;
  };

  // Takes one packet into a direction's link: lost, dropped at a full queue, or due after its serialisation,
  // the delay and the jitter (never before the packet ahead of it).
  void admit(Direction& d, const std::uint8_t* p, std::size_t n) {
    const auto now = Clock::now();
    d.count.packets++;
    d.count.bytes += n;
    if (d.imp.loss > 0 && uniform_(rng_) < d.imp.loss) {
      d.count.lost++;
      return;
    }
    auto sent = now;
    if (d.imp.rate_bps > 0) {
      const auto start = std::max(now, d.link_free);
      if (start - now > d.imp.queue) {
        d.count.overflowed++;
        return;
      }
      d.link_free = start + std::chrono::nanoseconds(static_cast<std::int64_t>(n * 8 * 1e9 / d.imp.rate_bps));
      sent = d.link_free;
    }
    auto due = sent + d.imp.delay;
    if (d.imp.jitter.count() > 0) {
      due += std::chrono::microseconds(
          static_cast<std::int64_t>((uniform_(rng_) * 2 - 1) * static_cast<double>(d.imp.jitter.count())));
    }
    due = std::max(due, d.last_due);
    d.last_due = due;
    d.queue.push_back(Packet{due, std::vector<std::uint8_t>(p, p + n)});
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      int wait_ms = 5;
      {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        for (int i = 0; i < 2; ++i) {
          auto& q = dir_[i].queue;
          while (!q.empty() && q.front().due <= now) {
            if (i == 0 && have_viewer_) {
              ::sendto(front_, q.front().data.data(), q.front().data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&viewer_), sizeof viewer_);
            } else if (i == 1) {
              ::sendto(back_, q.front().data.data(), q.front().data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&agent_), sizeof agent_);
            }
            q.pop_front();
          }
          if (!q.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(q.front().due - now).count();
            wait_ms = std::min(wait_ms, static_cast<int>(left / 1000));
          }
        }
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, std::max(wait_ms, 0)) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fl);
          if (n <= 0) break;
          std::lock_guard lk(mu_);
          if (i == 0) {
            viewer_ = from;  // the viewer's address is the last one heard from
            have_viewer_ = true;
            admit(dir_[1], buf.data(), static_cast<std::size_t>(n));
          } else {
            admit(dir_[0], buf.data(), static_cast<std::size_t>(n));
          }
        }
      }
    }
  }

  bool ok_ = false;
  int front_ = -1, back_ = -1, front_port_ = 0;
  sockaddr_in agent_{}, viewer_{};
  bool have_viewer_ = false;
  std::mutex mu_;
  Direction dir_[2];
  std::mt19937 rng_{12345};
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The agent's trickled candidate with a new relay in front of it: the candidate as the viewer should get it (the
// relay's port for the agent's) and the relay, or none for a candidate a relay cannot stand in for (not UDP, not
// IPv4, not a host candidate).
inline std::optional<std::pair<std::string, std::shared_ptr<LinkRelay>>> RelayFor(const std::string& candidate) {
  std::istringstream in(candidate);
  std::vector<std::string> t;
  for (std::string x; in >> x;) t.push_back(x);
  if (t.size() < 8 || (t[2] != "UDP" && t[2] != "udp") || t[4].find(':') != std::string::npos || t[7] != "host") {
    return std::nullopt;
  }
  auto r = std::make_shared<LinkRelay>(t[4], std::stoi(t[5]));
  if (!r->ok()) return std::nullopt;
  t[5] = std::to_string(r->FrontPort());
  std::string out;
  for (const auto& x : t) out += (out.empty() ? "" : " ") + x;
  return std::make_pair(out, r);
}

}  // namespace nolvo::testing
