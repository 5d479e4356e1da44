/*
 * Fans encoded video out to TCP clients over three kinds of thread. The accept thread registers
 * clients, the publishing thread puts pictures into their queues, and a writer thread per client
 * does the socket writes. The mutex covers the client list and the current parameter sets but no
 * socket write. A writer that fails only marks its client dead; the next publish, or a full drop,
 * joins the thread and frees the descriptor.
 */
#include "emulator/capture/capture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/queue.h"
#include "scrcpy/packet.h"
#include "scrcpy/writer.h"

namespace nolvo::emulator {

struct CaptureServer::Item {
  bool config_only = false;  // the parameter sets a client gets on connect
  bool key = false;
  std::uint64_t pts = 0;
  scrcpy::Bytes picture;
  // Payload of a config_only item; on a key frame, the sets the writer compares with last_config;
  // empty on other pictures.
  scrcpy::Bytes config;
};

struct CaptureServer::Client {
  explicit Client(int f) : fd(f), queue(kClientQueue) {}
  int fd;
  base::BoundedQueue<Item> queue;
  std::thread writer;
  std::atomic<bool> dead{false};
  bool skip_to_key = true;   // guarded by the server's mu_: drop pictures until the next key frame
  scrcpy::Bytes last_config;  // writer thread only
};

base::Result<std::unique_ptr<CaptureServer>> CaptureServer::Listen(std::string tag, KeyframeRequest on_keyframe) {
  std::unique_ptr<CaptureServer> s(new CaptureServer(std::move(tag), std::move(on_keyframe)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "capture: socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 8) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "capture: listen"));
  }
  // Set before the thread starts, since AcceptLoop reads it.
  s->listen_fd_ = fd;
  s->port_ = ntohs(a.sin_port);
  s->accept_thread_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

CaptureServer::CaptureServer(std::string tag, KeyframeRequest on_keyframe)
    : tag_(std::move(tag)), on_keyframe_(std::move(on_keyframe)) {}

CaptureServer::~CaptureServer() { Close(); }

void CaptureServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Close() sets closed_ before shutting the listener down, so a normal stop logs nothing.
      if (!closed_) base::Logf(tag_, "accept: {}", std::strerror(errno));
      return;
    }
    if (closed_) {
      ::close(fd);
      return;
    }
    (void)scrcpy::ConfigureWriterSocket(fd, std::chrono::milliseconds{1000});
    auto c = std::make_unique<Client>(fd);
    int count;
    {
      // Held from reading config_ until the client is listed, so no key frame with newer parameter
      // sets can be published unseen in between.
      std::lock_guard lk(mu_);
      if (!config_.empty()) c->queue.TryPush(Item{true, false, 0, {}, config_});
      c->writer = std::thread([this, p = c.get()] { WriterLoop(p); });
      clients_.push_back(std::move(c));
      count = static_cast<int>(clients_.size());
    }
    base::Logf(tag_, "client connected (fd={}, clients={})", fd, count);
    if (on_keyframe_) on_keyframe_();
  }
}

void CaptureServer::WriterLoop(Client* c) {
  auto drain_input = [c] {
    char buf[4096];
    while (::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  };
  for (;;) {
    // The timeout lets client input be drained even while no pictures arrive.
    auto item = c->queue.PopFor(std::chrono::milliseconds{250});
    drain_input();
    if (!item) {
      if (c->queue.Closed()) break;
      continue;
    }
    base::Status st;
    if (item->config_only) {
      st = scrcpy::WritePacket(c->fd, scrcpy::kFlagConfig, 0, item->config);
      if (st) c->last_config = item->config;
    } else {
      // last_config records what was actually written, not what was queued. After sets A on
      // connect, a key frame with A sends just the picture; one with B sends B first, even if an
      // earlier key frame with B was dropped.
      if (item->key && !item->config.empty() && !(item->config == c->last_config)) {
        st = scrcpy::WritePacket(c->fd, scrcpy::kFlagConfig, item->pts, item->config);
        if (st) c->last_config = item->config;
      }
      if (st) st = scrcpy::WritePacket(c->fd, item->key ? scrcpy::kFlagKeyFrame : 0, item->pts, item->picture);
    }
    if (!st) {
      base::Logf(tag_, "client dropped (fd={}, {})", c->fd, st.error().message());
      break;
    }
  }
  // The descriptor stays open until Finish, so its number cannot be reused meanwhile.
  c->dead = true;
  ::shutdown(c->fd, SHUT_RDWR);
}

int CaptureServer::ClientCount() {
  std::lock_guard lk(mu_);
  int n = 0;
  // Dead clients stay listed until the next Publish or DropAll, so they are left out here.
  for (const auto& c : clients_) n += c->dead ? 0 : 1;
  return n;
}

void CaptureServer::Finish(Client& c) {
  c.queue.Close();
  ::shutdown(c.fd, SHUT_RDWR);
  // Closing the queue and shutting the socket down come first, to end the writer's waits; the
  // descriptor is closed only once no thread uses it.
  if (c.writer.joinable()) c.writer.join();
  ::close(c.fd);
}

void CaptureServer::Publish(bool key, std::uint64_t pts, scrcpy::Bytes picture, scrcpy::Bytes config) {
  std::vector<std::unique_ptr<Client>> gone;
  bool want_key = false;
  {
    std::lock_guard lk(mu_);
    // A key frame without sets leaves the old ones, which are then queued with it.
    if (key && !config.empty()) config_ = config;
    for (auto it = clients_.begin(); it != clients_.end();) {
      Client& c = **it;
      if (c.dead) {
        gone.push_back(std::move(*it));
        it = clients_.erase(it);
        continue;
      }
      ++it;
      // Later pictures depend on the dropped one, so all are withheld until a key frame.
      if (c.skip_to_key && !key) continue;
      c.skip_to_key = false;
      if (!c.queue.TryPush(Item{false, key, pts, picture, key ? config_ : scrcpy::Bytes{}})) {
        // Too slow for the stream: resume it at the next key frame instead of blocking anyone.
        c.skip_to_key = true;
        want_key = true;
      }
    }
  }
  // Joining can take time, so it happens after mu_ is released.
  for (auto& c : gone) Finish(*c);
  if (want_key && on_keyframe_) on_keyframe_();
}

void CaptureServer::DropAll() {
  std::vector<std::unique_ptr<Client>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(clients_);
  }
  for (auto& c : all) Finish(*c);
}

void CaptureServer::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before DropAll so that no client can be added after the list is emptied.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  DropAll();
}

}  // namespace nolvo::emulator
