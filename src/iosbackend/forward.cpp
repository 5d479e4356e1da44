/*
 * Carries TCP connections from a loopback port to whatever the dialer connects to. StartRelay
 * opens the listener and a wake pipe and builds a Relay, whose accept thread gives each client a
 * thread of its own that dials and then copies both ways. The polls for accepting, receiving and
 * sending also watch the pipe, so one byte written by Close ends them all. Close joins the threads
 * before it closes the descriptors, which they use to the end.
 */
#include "iosbackend/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/net.h"

namespace nolvo::iosbackend {

namespace {

using base::Error;
using base::Fail;

#if defined(MSG_NOSIGNAL)
// A send to a peer that has gone then fails with EPIPE instead of raising SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the sockets carry SO_NOSIGPIPE instead
#endif

void noSigpipe([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Sends all of buf unless the peer goes away or stop becomes readable.
bool sendAll(int fd, const char* buf, size_t n, int stop) {
  while (n > 0) {
    // Never blocks in send: when the buffer is full, the wait happens in the poll below, which
    // also sees stop. After a partial send, say 20000 of 65536 bytes, the loop goes on with the
    // remaining 45536.
    ssize_t w = ::send(fd, buf, n, kSendFlags | MSG_DONTWAIT);
    if (w > 0) {
      buf += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
      if (p[1].revents != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Copies both ways until either side ends or stop becomes readable. A half-close is passed on.
void relay(int a, int b, int stop) {
  char buf[64 * 1024];
  bool aOpen = true, bOpen = true;
  while (aOpen || bOpen) {
    // A finished side is passed as -1, which poll ignores; otherwise its end of stream would wake
    // the loop again and again.
    pollfd p[3] = {{aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      // Hang-ups and socket errors also land here, where recv turns them into 0 or -1. If a client
      // shuts down its sending side, recv gives 0, the device side is shut for writing, and the
      // reply still flows back until that side ends too.
      ssize_t r = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
      if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (r <= 0) {
        // The source is done: tell the other side, and stop once both are.
        if (r < 0) return;
        (void)::shutdown(to, SHUT_WR);
        (i == 0 ? aOpen : bOpen) = false;
        continue;
      }
      if (!sendAll(to, buf, static_cast<size_t>(r), stop)) return;
    }
  }
}

class Relay final : public system::Forwarding {
 public:
  Relay(int listenFd, int port, int wakeR, int wakeW, DeviceDialer dial)
      : listen_(listenFd), port_(port), wakeR_(wakeR), wakeW_(wakeW), dial_(std::move(dial)) {
    // Started in the body, when mu_ and conns_ exist; accept_ is declared before them, so an
    // initializer would start the loop too early.
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() override { (void)Close(); }

  int LocalPort() const override { return port_; }

  base::Status Close() override {
    // The destructor calls Close again, and call_once makes that do nothing.
    std::call_once(closed_, [this] {
      // Never read, so every poll in the relay sees it from now on.
      char b = 1;
      (void)!::write(wakeW_, &b, 1);
      // Once the accept thread is gone no connection can be added, so the list taken below is
      // complete.
      accept_.join();
      std::list<Conn> conns;
      {
        std::lock_guard<std::mutex> l(mu_);
        conns.swap(conns_);
      }
      for (auto& c : conns) c.t.join();
      ::close(listen_);
      ::close(wakeR_);
      ::close(wakeW_);
    });
    return {};
  }

 private:
  struct Conn {
    std::thread t;
    // Shared between the list entry and the thread, which sets it as its last step, so joining a
    // finished thread hardly waits.
    std::shared_ptr<std::atomic<bool>> done;
  };

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
      noSigpipe(fd);
      std::lock_guard<std::mutex> l(mu_);
      // Finished connections are removed first so that they do not count towards the limit. A
      // client above it is closed at once instead of being left waiting.
      reapLocked();
      if (conns_.size() >= static_cast<size_t>(kMaxForwardConns)) {
        ::close(fd);
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      conns_.push_back(Conn{std::thread([this, fd, done] {
                              serve(fd);
                              done->store(true);
                            }),
                            done});
    }
  }

  // The caller must hold mu_.
  void reapLocked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done->load()) {
        it->t.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A failed dial costs only this client; the listener goes on. The device side is ended through
  // the dialer's own close function, as its descriptor is not ours.
  void serve(int client) {
    auto conn = dial_();
    if (!conn) {
      base::Logf("forward", "loopback:{}: {}", port_, conn.error());
      ::close(client);
      return;
    }
    noSigpipe(conn->fd);
    relay(client, conn->fd, wakeR_);
    ::close(client);
    if (conn->close) conn->close();
  }

  const int listen_, port_, wakeR_, wakeW_;
  const DeviceDialer dial_;
  std::thread accept_;
  std::once_flag closed_;
  std::mutex mu_;  // guards conns_
  std::list<Conn> conns_;
};

base::Result<int> listenLoopback(int port) {
  int fd = base::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "listen tcp 127.0.0.1:" + std::to_string(port)));
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0) return -1;
  return ntohs(sa.sin_port);
}

}  // namespace

base::Result<int> freePort() {
  auto fd = listenLoopback(0);
  if (!fd) return Fail(fd.error());
  int port = boundPort(*fd);
  // Saved before close can change it, for the case where boundPort failed.
  int e = errno;
  ::close(*fd);
  if (port <= 0) return Fail(Error::FromErrno(e, "getsockname"));
  return port;
}

base::Result<system::ForwardingPtr> StartRelay(int localPort, DeviceDialer dial) {
  auto fd = listenLoopback(localPort);
  if (!fd) return Fail(fd.error());
  int wake[2];
  if (::pipe(wake) != 0) {
    int e = errno;
    ::close(*fd);
    return Fail(Error::FromErrno(e, "pipe"));
  }
  // Keeps child processes from inheriting the pipe.
  for (int w : wake) (void)::fcntl(w, F_SETFD, FD_CLOEXEC);
  int port = boundPort(*fd);
  // From here the Relay owns the listener and both pipe ends.
  return std::make_shared<Relay>(*fd, port, wake[0], wake[1], std::move(dial));
}

}  // namespace nolvo::iosbackend
