/*
 * Streams a simulator display to loopback TCP clients as H.264 or H.265 packets and takes one-line
 * commands back. Heartbeat ticks, display callbacks and commands lead to onFrame, which captures
 * and submits under _encodeLock; the encoder's output runs through vtOutput and emitSampleBuffer
 * to broadcastFlags, which queues packets under _writeLock. The network thread accepts, reads,
 * drains and closes sockets, and leaves commands to a second thread so that encoding does not hold
 * it up. threads_mu_ guards the command queue, the stop flag and the thread list. Both
 * listenOnPort and start need the object to be owned by a shared_ptr.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <system_error>
#include <tuple>

#include "args.h"
#include "log.h"

namespace nolvo::simhelper {
namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

std::string randomUUID() {
  std::random_device rd;
  std::uint8_t b[16];
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  // Sets the version nibble to 4 and the next line the variant bits to binary 10, the form of a
  // random UUID: a byte 0x3C becomes 0x4C here, and 0xFF becomes 0xBF there.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string errText(int e) { return std::strerror(e); }

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
void setNonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Bytes written to the socket and not yet sent; -1 when the system does not say.
long sendQueueBytes(int fd) {
#if defined(__APPLE__)
  int n = 0;
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) != 0) return -1;
  return n;
#elif defined(__linux__)
  int n = 0;
  // For TCP, Linux also counts bytes that were sent but not yet acknowledged, which is what lets
  // lateLocked take the rest as arrived.
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
  return n;
#else
  (void)fd;
  return -1;
#endif
}

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Decodes each sequence and checks its value. Here n is the number of continuation bytes: C3 A9
// has n = 1 and starts with cp = 3, which becomes (3 << 6) | 0x29 = 0xE9. An empty string is
// valid.
bool validUTF8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence is at i + n, so a sequence cut off by the end of the string is
    // refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF, for example,
    // decodes to 0x2F, which is below the 0x80 that a two-byte form must reach.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Only s is lower-cased, so the prefix must be given in lower case.
bool iequalsPrefix(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

const char* PropertyKeyName(SessionProperty p) {
  switch (p) {
    case SessionProperty::RealTime: return "RealTime";
    case SessionProperty::AllowFrameReordering: return "AllowFrameReordering";
    case SessionProperty::AverageBitRate: return "AverageBitRate";
    case SessionProperty::ExpectedFrameRate: return "ExpectedFrameRate";
    case SessionProperty::MaxKeyFrameInterval: return "MaxKeyFrameInterval";
    case SessionProperty::MaxKeyFrameIntervalDuration: return "MaxKeyFrameIntervalDuration";
    case SessionProperty::ProfileLevel: return "ProfileLevel";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new key is left out.
  return "?";
}

// Counts from an arbitrary start that clock changes do not move, so only differences between two
// values mean anything. It serves both the pacing and the frames' time stamps.
std::uint64_t MonotonicMicros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Replaces each length field with a start code: with 4-byte lengths, 00 00 00 02 65 88 becomes 00
// 00 00 01 65 88. A length size outside 1 to 4 is read as 4.
Bytes avccToAnnexB(const std::uint8_t* data, std::size_t total, int nal_length_size) {
  const std::size_t L = nal_length_size >= 1 && nal_length_size <= 4 ? static_cast<std::size_t>(nal_length_size) : 4;
  Bytes out;
  out.reserve(total + 16);
  std::size_t off = 0;
  while (off + L <= total) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < L; ++k) n = (n << 8) | data[off + k];
    // A zero length, or one that runs past the end, stops the conversion; the units before it are
    // kept. An empty result makes emitSampleBuffer skip the frame.
    if (n == 0 || off + L + n > total) break;
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), data + off + L, data + off + L + n);
    off += L + n;
  }
  return out;
}

// Replaces unusable numbers with defaults. _fps must end up positive, because the heartbeat period
// and the capture gap divide by it; a box side of 0 stands for no limit on that side.
OrvelServer::OrvelServer(Platform& platform, DisplayDescriptorPtr display, std::uint32_t codec, int fps, int bitrate,
                         int maxW, int maxH)
    : platform_(platform),
      _display(std::move(display)),
      _codec(codec),
      _fps(fps > 0 ? fps : 60),
      _maxW(maxW >= 1 ? maxW : 0),
      _maxH(maxH >= 1 ? maxH : 0),
      _surfacesUUID(randomUUID()),
      _damageUUID(randomUUID()),
      _bitrate(bitrate > 0 ? bitrate : 6'000'000) {}

std::shared_ptr<OrvelServer> OrvelServer::initWithDisplay(Platform& platform, DisplayDescriptorPtr display,
                                                          std::uint32_t codec, int fps, int bitrate, int maxW,
                                                          int maxH) {
  // The object must belong to a shared_ptr from the beginning, since listenOnPort calls
  // shared_from_this and start calls weak_from_this.
  return std::shared_ptr<OrvelServer>(new OrvelServer(platform, std::move(display), codec, fps, bitrate, maxW, maxH));
}

OrvelServer::~OrvelServer() { Shutdown(); }

int OrvelServer::outW() {
  std::lock_guard lk(_encodeLock);
  return _outW;
}
int OrvelServer::outH() {
  std::lock_guard lk(_encodeLock);
  return _outH;
}
int OrvelServer::bitrate() {
  std::lock_guard lk(_encodeLock);
  return _bitrate;
}

// ---- network side ----

int OrvelServer::listenOnPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    slog("socket(): {}", errText(errno));
    return -1;
  }
  setCloexec(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The range is tested before bind because the cast above wraps: 70000 would become 4464. As bind
  // has not run in that case, errno holds nothing useful and EINVAL is reported.
  if (port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    slog("bind({}): {}", port, errText(port > 65535 ? EINVAL : errno));
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 8) != 0) {
    slog("listen(): {}", errText(errno));
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    slog("getsockname(): {}", errText(errno));
    ::close(fd);
    return -1;
  }
  // acceptPending takes connections until accept would block, so a blocking socket would hang the
  // network thread there.
  setNonblocking(fd);
  {
    std::lock_guard lk(threads_mu_);
    if (wake_[0] < 0) {
      if (::pipe(wake_) != 0) {
        slog("pipe(): {}", errText(errno));
        ::close(fd);
        return -1;
      }
      for (int w : wake_) {
        setCloexec(w);
        setNonblocking(w);
      }
    }
    // Set before the network thread starts, as that thread reads it in its first round.
    _listenFd = fd;
    // The threads hold the server: it lives until Shutdown (for the program, until the process ends).
    if (!startThreadLocked([self = shared_from_this()] { self->ioLoop(); }, "network") ||
        !startThreadLocked([self = shared_from_this()] { self->commandLoop(); }, "command")) {
      // The first thread may already be running when the second fails to start. The stop flag, the
      // byte in the pipe and the notification make it leave its loop; it stays in threads_ for
      // Shutdown to join.
      stopping_ = true;
      _listenFd = -1;
      ::close(fd);
      (void)!::write(wake_[1], "x", 1);
      command_cv_.notify_all();
      return -1;
    }
  }
  return ntohs(addr.sin_port);
}

// The caller holds threads_mu_. The thread bodies take that lock first, so a new thread does
// nothing until the caller has let go of it.
bool OrvelServer::startThreadLocked(std::function<void()> body, const char* what) {
  try {
    threads_.emplace_back(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    slog("cannot start the {} thread: {}", what, e.what());
    return false;
  }
}

void OrvelServer::wake() {
  // Non-blocking: a full pipe already holds a wake-up.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void OrvelServer::ioLoop() {
  std::vector<OrvelClientPtr> conns;  // every client whose socket is still open, dropped ones included
  std::vector<pollfd> fds;
  std::vector<OrvelClientPtr> polled;
  bool accepting = true;
  bool full_before = false;  // the bound was met at the last accept, before the listed clients were read again
  for (;;) {
    {
      std::lock_guard lk(threads_mu_);
      if (stopping_) break;
    }
    fds.clear();
    polled.clear();
    // The order matters: entry 0 is the wake-up pipe, entry 1 the listening socket, and entry i +
    // 2 belongs to polled[i].
    fds.push_back({wake_[0], POLLIN, 0});
    auto now = std::chrono::steady_clock::now();
    const bool paused = now < accept_paused_until_;
    // poll skips a negative descriptor, so the entry keeps its place while accepting is paused or
    // has ended.
    fds.push_back({accepting && !paused ? _listenFd.load() : -1, POLLIN, 0});
    // The earliest packet deadline, or the end of a pause in accepting.
    std::optional<std::chrono::steady_clock::time_point> next;
    if (paused) next = accept_paused_until_;
    std::vector<OrvelClientPtr> late;
    {
      std::lock_guard lk(_writeLock);
      std::erase_if(conns, [](const OrvelClientPtr& c) {
        // Removed and shut down: its socket is closed here, where nothing polls or reads it any more.
        if (!c->dead) return false;
        ::close(c->fd);
        c->fd = -1;
        return true;
      });
      for (const auto& c : conns) {
        short events = 0;
        // Once the peer has closed its side, the socket stays readable for good; asking for POLLIN
        // then would make poll return at once every time.
        if (c->readerAlive) events |= POLLIN;
        if (!c->out.empty()) events |= POLLOUT;
        if (lateLocked(*c, now)) {
          // Collected first and dropped after the block, because removeClient takes _writeLock
          // itself.
          late.push_back(c);
          continue;
        }
        if (!c->due.empty()) {
          const auto d = c->due.front().deadline;
          if (!next || d < *next) next = d;
        }
        // No events: still told of a reset (POLLERR / POLLHUP), which is how a closed peer of a half-closed
        // client shows.
        fds.push_back({c->fd, events, 0});
        polled.push_back(c);
      }
    }
    for (const auto& c : late) removeClient(c, "write failed/backpressure");
    // Starts the round again, so that the clients just dropped are closed and the poll list is
    // rebuilt without them.
    if (!late.empty()) continue;
    int timeout = -1;
    if (next) {
      // Rounds up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
      // spin until the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      slog("poll(): {} — server loop exiting", errText(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      // Empties the pipe, which does not block, so that many wake-ups cost one round and poll does
      // not report old ones again.
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const short re = fds[i + 2].revents;
      if (re == 0) continue;
      const OrvelClientPtr& c = polled[i];
      if (re & POLLOUT) {
        bool ok;
        {
          std::lock_guard lk(_writeLock);
          // Another thread may have dropped the client since poll returned, so the flag is looked
          // at under the lock; a dead client counts as success and is closed in the next round.
          ok = c->dead || flushLocked(*c);
        }
        if (!ok) {
          removeClient(c, "write failed/backpressure");
          continue;
        }
      }
      if (re & (POLLIN | POLLERR | POLLHUP)) {
        bool reading;
        {
          std::lock_guard lk(_writeLock);
          reading = !c->dead && c->readerAlive;
        }
        if (reading) {
          readFrom(c);
        } else if (re & (POLLERR | POLLHUP)) {
          // A half-closed client's peer answered what was written to it with a reset: it is gone.
          removeClient(c, "write failed/backpressure");
        }
      }
    }
    // After an accept error nothing new is taken; the clients there are keep being served.
    if (fds[1].revents & (POLLIN | POLLERR) && !acceptPending(conns, full_before)) accepting = false;
  }
  // Shutdown: every socket still open is closed here.
  std::lock_guard lk(_writeLock);
  // Shutdown joins this thread, so the descriptors are closed here without any other thread
  // polling or reading them.
  for (const auto& c : conns) {
    if (!c->dead) {
      c->dead = true;
      std::erase(_clients, c);
    }
    ::close(c->fd);
    c->fd = -1;
  }
}

// Takes waiting connections until there are none left, and returns false only on an accept error
// that will not pass. When the client bound is met it first returns once with full_before set, so
// that the loop can read closings already pending; if the bound still holds on the next call, the
// new connection is refused.
bool OrvelServer::acceptPending(std::vector<OrvelClientPtr>& conns, bool& full_before) {
  for (;;) {
    if (!full_before) {
      std::size_t open = 0;
      std::lock_guard lk(_writeLock);
      for (const auto& k : _clients) open += k->readerAlive;
      if (open >= kMaxClients) {
        // Those listed may have closed since their last read: the loop reads them first, then looks again.
        full_before = true;
        return true;
      }
    }
    int fd = ::accept(_listenFd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // A connection reset before it was taken (ECONNABORTED) is that client's failure, not the server's; so is
      // a lack of descriptors, which a client that closes gives back.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Logged once while it lasts.
        if (!accept_short_) slog("accept(): {} (retrying)", errText(errno));
        accept_short_ = true;
        // The waiting connection keeps the listening socket readable, so without this pause poll
        // would return at once and the failing accept would be repeated without rest.
        accept_paused_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        return true;
      }
      slog("accept(): {} — server loop exiting", errText(errno));
      return false;
    }
    accept_short_ = false;
    setCloexec(fd);
    setNonblocking(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#if defined(SO_NOSIGPIPE)
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

    auto c = std::make_shared<OrvelClient>();
    c->fd = fd;
    std::size_t count = 0, open = 0;
    const char* config = "pending";
    bool refused = false;
    {
      std::lock_guard lk(_writeLock);
      // Only clients that may still send commands fill the bound; those whose peer has closed its side are
      // bounded on their own (peerClosed).
      for (const auto& k : _clients) open += k->readerAlive;
      if (open >= kMaxClients) {
        refused = true;
      } else {
        // Joining the list and getting the stored configuration happen under one lock, the one
        // under which emitSampleBuffer replaces it. A new client therefore gets the current
        // configuration now or is in the list for the next broadcast.
        _clients.push_back(c);
        if (_configPacketBody) {
          // A client whose socket does not take its configuration within the deadline is dropped then.
          (void)writePacketLocked(*c, kFlagConfig, 0, _configPacketBody);
          config = "sent";
        }
      }
      count = _clients.size();
    }
    full_before = false;
    if (refused) {
      slog("client refused (fd={}): {} clients already", fd, open);
      ::close(fd);
      continue;
    }
    // Added even if another thread has dropped the client in the meantime, because ioLoop closes
    // only the sockets in this list.
    conns.push_back(c);
    // Set before the request, so that the frame made for it is already a key frame.
    _forceKeyframe = true;
    slog("client connected (fd={}, clients={}, config={})", fd, count, config);
    // So that a new subscriber receives a key frame as soon as possible.
    requestFrame();
  }
}

void OrvelServer::readFrom(const OrvelClientPtr& c) {
  char buf[4096];
  // A bounded number of reads per wake-up: a peer that keeps sending must not keep the others waiting.
  for (int reads = 0; reads < 16; ++reads) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      removeClient(c, "read error");
      readerExited(c);
      return;
    }
    if (n == 0) {
      // Bytes after the last line feed are discarded.
      c->line.clear();
      vlog("client fd={} half-closed (commands done; stream continues)", c->fd);
      // Must come before peerClosed, which counts the clients whose reader has ended and so has to
      // find this one among them.
      readerExited(c);
      peerClosed(c);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        std::string text;
        text.swap(c->line);
        // Lines that are not valid UTF-8 are dropped without notice. Trimming also takes off the
        // carriage return of a CR LF line end.
        if (validUTF8(text)) queueCommand(TrimSpace(text));
      } else if (c->line.size() < 1024) {
        c->line.push_back(buf[i]);
      }
    }
    // A read that does not fill the buffer has most likely emptied the socket, which saves one
    // more recv that would only report EAGAIN.
    if (static_cast<std::size_t>(n) < sizeof buf) return;
  }
}

// Handles a client that has stopped sending but may still be watching. It tests whether the peer
// is still there, and if too many such clients have gathered it drops the one that connected
// first, since _clients is in order of connection.
void OrvelServer::peerClosed(const OrvelClientPtr& c) {
  OrvelClientPtr oldest;
  bool failed = false;
  {
    std::lock_guard lk(_writeLock);
    if (c->dead) return;
    // A peer that closed for good answers the next bytes with a reset. The configuration again is harmless to
    // one that still reads (the same parameter sets it already has); without one the next broadcast tells.
    if (_configPacketBody && c->out.empty()) {
      failed = !writePacketLocked(*c, kFlagConfig, 0, _configPacketBody);
    }
    std::size_t half = 0;
    for (const auto& k : _clients) {
      if (k->readerAlive) continue;
      if (++half == 1) oldest = k;
    }
    if (half <= kMaxHalfClosed) oldest.reset();
  }
  if (failed) removeClient(c, "write failed/backpressure");
  if (oldest) removeClient(oldest, fmt::format("half-closed, {} already", kMaxHalfClosed));
}

void OrvelServer::queueCommand(std::string line) {
  if (line.empty()) return;
  {
    std::lock_guard lk(threads_mu_);
    // A peer that sends faster than commands run loses its newest ones, not the helper its memory.
    if (commands_.size() >= 256) {
      vlog("command: queue full, {} dropped", line);
      return;
    }
    commands_.push_back(std::move(line));
  }
  command_cv_.notify_one();
}

// Lets the network thread ask for a capture without running it. Requests made before the command
// thread gets to them merge into one frame.
void OrvelServer::requestFrame() {
  {
    std::lock_guard lk(threads_mu_);
    frame_requested_ = true;
  }
  command_cv_.notify_one();
}

void OrvelServer::commandLoop() {
  for (;;) {
    std::optional<std::string> line;
    bool frame = false;
    {
      std::unique_lock lk(threads_mu_);
      command_cv_.wait(lk, [this] { return stopping_ || frame_requested_ || !commands_.empty(); });
      if (stopping_) return;
      if (!commands_.empty()) {
        line = std::move(commands_.front());
        commands_.pop_front();
      }
      // Takes the request and clears it in one step under the lock, so one made while the frame
      // below is being captured sets the flag again and is not lost.
      frame = std::exchange(frame_requested_, false);
    }
    // Runs with the lock released, because a command may capture and encode, and the network
    // thread must be able to queue more in the meantime.
    if (line) handleCommand(*line);
    if (frame) onFrame();
  }
}

void OrvelServer::handleCommand(const std::string& line) {
  if (line.empty()) return;
  // The prefix test with the exact length makes this a comparison of the whole line, ignoring
  // case: "KeyFrame" matches, "keyframes" does not.
  if (line.size() == 8 && iequalsPrefix(line, "keyframe")) {
    vlog("command: keyframe");
    _forceKeyframe = true;
    onFrame();
    return;
  }
  if (iequalsPrefix(line, "bitrate ")) {
    // The 8 skips "bitrate " with its space. "bitrate 5000x" gives 5000, while "bitrate abc" reads
    // as 0 and is refused below.
    std::int32_t v = ReadInt32(std::string_view(line).substr(8));
    if (v < 1) {
      slog("command: bad bitrate {} (ignored)", line);
      return;
    }
    retargetBitrate(v);
    return;
  }
  vlog("command: unknown {} (ignored)", line);
}

void OrvelServer::retargetBitrate(int bitrate) {
  const char* outcome = "stored for the (re)built encoder";
  {
    std::lock_guard lk(_encodeLock);
    // Stored even without a session, because buildSessionForSurface reads it when it sets up the
    // next encoder.
    _bitrate = bitrate;
    if (_session) {
      PropertyValue v;
      v.integer = bitrate;
      int st = _session->SetProperty(SessionProperty::AverageBitRate, v);
      if (st == kStatusOK) {
        outcome = "retargeted live";
      } else {
        slog("bitrate retarget rejected in-flight ({}); rebuilding encoder at {} bps", st, bitrate);
        teardownSessionLocked();
      }
    }
  }
  // The capture comes after the lock is released: onFrame only tries _encodeLock, and would find
  // it taken if it were called inside the block.
  _forceKeyframe = true;
  slog("bitrate {} to {} bps", outcome, bitrate);
  onFrame();
}

// Queues one packet and sends what the socket takes. False means the client must be dropped, which
// the caller does after it has released _writeLock. A packet skipped for a dead client, or for one
// that waits for a key frame, counts as success.
bool OrvelServer::writePacketLocked(OrvelClient& c, std::uint64_t flags, std::uint64_t pts,
                                    const std::shared_ptr<const Bytes>& payload) {
  if (c.dead) return true;
  if (flags & kFlagConfig) {
    // Parameter sets are always sent.
  } else if (flags & kFlagKeyframe) {
    c.awaitingKeyframe = false;
  } else if (c.awaitingKeyframe) {
    return true;  // refers to pictures this client never got
  }
  // What waits here and in the socket's own send queue: a client that lets it grow past the bound is dropped.
  const long in_socket = sendQueueBytes(c.fd);
  // The 12 is the size of the packet header. The bound covers the queue here, the bytes still in
  // the socket and the new packet together.
  if (c.queued + static_cast<std::size_t>(std::max(0L, in_socket)) + 12 + payload->size() > kMaxSendQueue) {
    return false;
  }
  OutPacket p;
  // The time stamp is cut to its low 62 bits, so it cannot spill into the top two bits of the
  // word.
  std::uint64_t word = flags | (pts & ((std::uint64_t{1} << 62) - 1));
  // Header numbers go out with the highest byte first: the word in bytes 0 to 7, the payload
  // length in bytes 8 to 11. A length of 300 is sent as 00 00 01 2C.
  for (int i = 0; i < 8; ++i) p.header[i] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
  auto len = static_cast<std::uint32_t>(payload->size());
  for (int i = 0; i < 4; ++i) p.header[8 + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  p.payload = payload;
  c.queued += sizeof p.header + payload->size();
  c.queued_end += sizeof p.header + payload->size();
  const bool was_due = !c.due.empty();
  // queued_end is a running total over the whole connection, so each entry holds the stream
  // position at which its packet ends. With packets of 112 and 212 bytes the entries end at 112
  // and 324.
  c.due.push_back({c.queued_end, std::chrono::steady_clock::now() + kPacketDeadline});
  c.out.push_back(std::move(p));
  if (!flushLocked(c)) return false;
  // The network thread writes what the socket did not take now, as it drains, and watches the deadline.
  if (!was_due) wake();
  return true;
}

bool OrvelServer::lateLocked(OrvelClient& c, std::chrono::steady_clock::time_point now) {
  if (c.due.empty()) return false;
  // Bytes the socket took and still holds have not reached the peer; a system that does not say counts them as
  // arrived.
  const auto held = static_cast<std::uint64_t>(std::max(0L, sendQueueBytes(c.fd)));
  // If 324 bytes were taken and 250 are still held, 74 have arrived, and a packet that ends at 112
  // is still due. The min keeps the unsigned subtraction from wrapping when held exceeds taken.
  const std::uint64_t arrived = c.taken - std::min(c.taken, held);
  while (!c.due.empty() && c.due.front().end <= arrived) c.due.pop_front();
  return !c.due.empty() && c.due.front().deadline <= now;
}

// Sends queued packets until the queue is empty or the socket is full. Both count as success;
// false means a real send error. The caller holds _writeLock.
bool OrvelServer::flushLocked(OrvelClient& c) {
  while (!c.out.empty()) {
    OutPacket& p = c.out.front();
    const Bytes& payload = *p.payload;
    const std::size_t total = sizeof p.header + payload.size();
    iovec iov[2];
    int cnt = 0;
    // sent counts header and payload together. With 5 bytes gone, the remaining 7 header bytes and
    // the payload go out; with 20 gone, sending resumes at payload byte 8.
    if (c.sent < sizeof p.header) {
      iov[cnt++] = {p.header + c.sent, sizeof p.header - c.sent};
      if (!payload.empty()) iov[cnt++] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
    } else {
      std::size_t off = c.sent - sizeof p.header;
      iov[cnt++] = {const_cast<std::uint8_t*>(payload.data()) + off, payload.size() - off};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t n = ::sendmsg(c.fd, &msg, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;  // the rest when the socket drains
    }
    c.sent += static_cast<std::size_t>(n);
    c.queued -= static_cast<std::size_t>(n);
    c.taken += static_cast<std::uint64_t>(n);
    if (c.sent == total) {
      c.out.pop_front();
      c.sent = 0;
    }
  }
  return true;
}

void OrvelServer::broadcastFlags(std::uint64_t flags, std::uint64_t pts, const Bytes& payload) {
  // One copy is shared by all the clients' queues, and is freed when the last of them has sent it.
  auto shared = std::make_shared<const Bytes>(payload);
  std::vector<OrvelClientPtr> failed;
  {
    // Writes never block here: what a socket does not take at once waits in its client's queue.
    std::lock_guard lk(_writeLock);
    for (const auto& c : _clients) {
      // Failures are only noted here: removeClient takes _writeLock and erases from _clients,
      // neither of which may happen inside this loop.
      if (!writePacketLocked(*c, flags, pts, shared)) failed.push_back(c);
    }
  }
  for (const auto& c : failed) removeClient(c, "write failed/backpressure");
}

void OrvelServer::removeClient(const OrvelClientPtr& c, const std::string& reason) {
  std::size_t remaining = 0;
  int fd = -1;
  {
    std::lock_guard lk(_writeLock);
    // Several threads may report the same client. The first one does the work and logs it; the
    // others return here.
    if (c->dead) return;
    c->dead = true;
    std::erase(_clients, c);
    c->out.clear();
    c->due.clear();
    c->queued = 0;
    remaining = _clients.size();
    fd = c->fd;
    // The network thread closes the socket once it no longer polls it, so its number is not reused under it.
    ::shutdown(fd, SHUT_RDWR);
  }
  wake();
  slog("client dropped (fd={}, {}, clients={})", fd, reason, remaining);
}

void OrvelServer::readerExited(const OrvelClientPtr& c) {
  std::lock_guard lk(_writeLock);
  c->readerAlive = false;
}

std::size_t OrvelServer::clientCount() {
  std::lock_guard lk(_writeLock);
  return _clients.size();
}

void OrvelServer::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    // The second condition matters after listenOnPort has failed: stopping_ is then already set,
    // but a thread may still have to be joined.
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    // The threads are moved out so that they can be joined without the lock, which they need to
    // see stopping_.
    threads.swap(threads_);
  }
  wake();
  stop_cv_.notify_all();
  command_cv_.notify_all();
  std::vector<OrvelClientPtr> clients;
  {
    std::lock_guard lk(_writeLock);
    clients = _clients;
  }
  for (const auto& c : clients) removeClient(c, "shutdown");
  const auto me = std::this_thread::get_id();
  for (auto& t : threads) {
    // A thread cannot join itself, so when one of the server's own threads gets here it is
    // detached.
    if (t.get_id() == me) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  {
    // A display callback can still be capturing on a framework thread, so the session is torn down
    // under the lock that captures hold.
    std::lock_guard lk(_encodeLock);
    teardownSessionLocked();
  }
  if (int fd = _listenFd.exchange(-1); fd >= 0) ::close(fd);
  std::lock_guard lk(threads_mu_);
  // Closed last, after the network thread has been joined and removeClient has made its final
  // wake-ups.
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

// ---- capture side ----

void OrvelServer::start() {
  // The display keeps its callbacks for as long as the process lives, so a strong reference in
  // them would keep the server from ever being destroyed.
  std::weak_ptr<OrvelServer> weak = weak_from_this();
  auto request = [weak] {
    if (auto s = weak.lock()) s->onFrame();
  };
  if (_display->RespondsToDamageCallback()) {
    _display->RegisterDamageCallback(_damageUUID, request);
  } else {
    slog("warn: no damageRectanglesCallback — heartbeat-driven only");
  }
  if (_display->RespondsToSurfacesChangeCallback()) _display->RegisterSurfacesChangeCallback(_surfacesUUID, request);
  slog("framebuffer callbacks registered; heartbeat at {} fps", _fps);
  // The threads hold the server: it lives until Shutdown (for the program, until the process ends).
  std::lock_guard lk(threads_mu_);
  (void)startThreadLocked([self = shared_from_this(), this] {
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / _fps);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      {
        std::unique_lock lk(threads_mu_);
        // Sleeps until the next tick but returns as soon as Shutdown signals, so stopping does not
        // wait for a period to end.
        if (stop_cv_.wait_until(lk, next, [this] { return stopping_; })) return;
      }
      next += period;
      // A late tick (the machine was busy) starts a fresh schedule rather than firing a burst.
      if (auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
      onFrame();
    }
  }, "heartbeat");
}

void OrvelServer::onFrame() {
  for (;;) {
    {
      std::unique_lock lk(_encodeLock, std::try_to_lock);
      if (!lk.owns_lock()) return;  // the capture under way delivers a current frame
      bool more = false;
      platform_.RunFrame([&] { more = captureAndEncode(); });
      // False means no frame can be made now: no client, no usable surface, or a failure. A key
      // frame request stays set in some of these cases, so going on would spin.
      if (!more) return;
    }
    // A key frame asked for while that frame was being made found the lock taken and returned: the holder makes it
    // (whoever holds the lock now checks again when done). On a still screen no damage would come to make it.
    if (!_forceKeyframe.load()) return;
  }
}

bool OrvelServer::captureAndEncode() {
  if (clientCount() == 0) return false;
  const std::uint64_t now = MonotonicMicros();
  // Nine tenths of the frame period, so that a tick that comes a little early is not skipped: at
  // 60 fps the gap is 15000 µs against a period of about 16667. It also merges a damage callback
  // with a heartbeat close to it.
  const std::uint64_t min_gap = static_cast<std::uint64_t>(0.9 * 1'000'000 / _fps);
  if (_lastEncodeUs != 0 && now - _lastEncodeUs < min_gap && !_forceKeyframe.load()) return true;

  std::uint64_t t0 = MonotonicMicros();
  SurfacePtr surface = _display->FramebufferSurface();
  _tSurfUs += MonotonicMicros() - t0;
  if (!surface || surface->Width() < 2 || surface->Height() < 2) return false;
  const int w = surface->Width(), h = surface->Height();
  // The encoder has a fixed size, so a rotated or resized surface needs a new session; the block
  // below builds it for this same frame.
  if (_session && (_srcW != w || _srcH != h)) {
    slog("framebuffer changed {}x{} → {}x{} (rotation/resize); rebuilding encoder", _srcW, _srcH, w, h);
    teardownSessionLocked();
  }
  if (!_session) {
    if (now < _nextBuildUs) return false;
    if (!buildSessionForSurface(surface, w, h)) {
      noteEncodeFailureLocked(now);
      return false;
    }
  }
  _lastEncodeUs = now;

  PixelBufferPtr source = platform_.WrapSurface(surface);
  if (!source) return false;
  PixelBufferPtr frame = source;
  t0 = MonotonicMicros();
  if (_ciScaler) {
    if (PixelBufferPtr dst = _ciScaler->TakeBuffer()) {
      _ciScaler->Render(*source, *dst, static_cast<double>(_outW) / w, static_cast<double>(_outH) / h);
      frame = dst;
    }
  }
  _tXferUs += MonotonicMicros() - t0;

  // The request is consumed just before the submission, so one that arrives later stays set and
  // makes onFrame go round again.
  bool force = _forceKeyframe.exchange(false);
  t0 = MonotonicMicros();
  // The capture time in microseconds, with a timescale of one million, travels with the frame and
  // comes back in emitSampleBuffer as its time stamp.
  int st = _session->EncodeFrame(*frame, static_cast<std::int64_t>(now), 1'000'000, force);
  _tEncUs += MonotonicMicros() - t0;
  _tFrames += 1;
  if (st != kStatusOK) {
    slog("encode frame failed ({}); rebuilding encoder", st);
    teardownSessionLocked();
    noteEncodeFailureLocked(now);
    return false;
  }
  _encodeFailures = 0;
  return true;
}

void OrvelServer::noteEncodeFailureLocked(std::uint64_t now) {
  constexpr std::uint64_t kRetryGapUs = 1'000'000;
  // After the first failure the next frame may rebuild at once; from the second in a row on,
  // rebuilding waits a second. An accepted frame sets the count back to 0.
  if (++_encodeFailures >= 2) _nextBuildUs = now + kRetryGapUs;
}

std::pair<int, int> OutputSize(int maxW, int maxH, int w, int h) {
  double s = 1.0;
  if (maxW >= 1 && maxW < w) s = std::min(1.0, static_cast<double>(maxW) / w);
  if (maxH >= 1 && maxH < h) s = std::min(s, static_cast<double>(maxH) / h);
  if (s >= 1.0) return {w, h};
  // Scaled sides are rounded, then made even and at least 2: 1179x2556 with a width limit of 590
  // gives a height of 1279, which becomes 1278. A size that already fits is returned as it is,
  // even if odd.
  auto scaled = [s](int v) { return std::max(2, static_cast<int>(std::lround(v * s)) & ~1); };
  return {scaled(w), scaled(h)};
}

void OrvelServer::computeOutputDimsForWidth(int w, int h) { std::tie(_outW, _outH) = OutputSize(_maxW, _maxH, w, h); }

void OrvelServer::prepareScalerLocked(std::uint32_t pixel_format) {
  _ciScaler = platform_.CreateScaler(pixel_format, _outW, _outH);
}

// Chooses the output size, sets up the scaler if it is needed, and creates and configures the
// session. The caller holds _encodeLock. False leaves _session empty, and the caller records the
// failure.
bool OrvelServer::buildSessionForSurface(const SurfacePtr& surface, int w, int h) {
  _srcW = w;
  _srcH = h;
  computeOutputDimsForWidth(w, h);
  if ((_maxW > 0 || _maxH > 0) && _outW == w && _outH == h) {
    slog("fit-box {}x{} satisfied by vended {}x{} surface — host scaler OFF (CoreSimulator-side sizing)", _maxW, _maxH,
         w, h);
  }
  if (_outW != w || _outH != h) {
    slog("host GPU scaler engaging: {}x{} → {}x{} (CoreSimulator vends no scaled surface — see attach-time probe)", w,
         h, _outW, _outH);
    prepareScalerLocked(surface->PixelFormat());
    if (!_ciScaler) {
      slog("GPU scaler unavailable; encoding native {}x{}", w, h);
      _outW = w;
      _outH = h;
    }
  }
  // The server owns the session, so a strong reference in the output callback would form a cycle
  // and keep both alive.
  std::weak_ptr<OrvelServer> weak = weak_from_this();
  auto output = [weak](int status, bool dropped, const EncodedSamplePtr& sample) {
    if (auto s = weak.lock()) s->vtOutput(status, dropped, sample);
  };
  std::unique_ptr<EncoderSession> session;
  int st = platform_.CreateCompressionSession(_outW, _outH, _codec, output, &session);
  if (st != kStatusOK || !session) {
    // The second try uses the surface's own size rounded down to even numbers, such as 1178x2556
    // for 1179x2556. It is skipped when that is the size that has just failed.
    const int evenW = w & ~1, evenH = h & ~1;
    if (_outW != evenW || _outH != evenH) {
      slog("native {}x{} session failed ({}); falling back to even-dims GPU scale", _outW, _outH, st);
      _outW = evenW;
      _outH = evenH;
      prepareScalerLocked(surface->PixelFormat());
      if (_ciScaler) {
        session.reset();
        st = platform_.CreateCompressionSession(_outW, _outH, _codec, output, &session);
      }
    }
    if (st != kStatusOK || !session) {
      slog("VTCompressionSessionCreate({}x{} codec={}) failed: {}", _outW, _outH, _codec, st);
      _session.reset();
      return false;
    }
  }
  _session = std::move(session);

  auto set = [this](SessionProperty key, PropertyValue v) {
    // A refused property is only logged in verbose mode, and the session is used without it.
    if (int s = _session->SetProperty(key, v); s != kStatusOK) vlog("set {} failed: {} (continuing)", PropertyKeyName(key), s);
  };
  PropertyValue v;
  v.flag = true;
  set(SessionProperty::RealTime, v);
  v = {};
  v.flag = false;
  set(SessionProperty::AllowFrameReordering, v);
  v = {};
  v.integer = _bitrate;
  set(SessionProperty::AverageBitRate, v);
  v = {};
  v.integer = _fps;
  set(SessionProperty::ExpectedFrameRate, v);
  v = {};
  // Together with the duration set below, this asks for a key frame at least every 120 frames at
  // 60 fps or every two seconds, whichever comes first; the duration matters when frames come more
  // slowly than _fps.
  v.integer = 2 * _fps;
  set(SessionProperty::MaxKeyFrameInterval, v);
  v = {};
  v.real = 2.0;
  set(SessionProperty::MaxKeyFrameIntervalDuration, v);
  v = {};
  v.profile = hevc() ? Profile::HEVCMainAutoLevel : Profile::H264MainAutoLevel;
  set(SessionProperty::ProfileLevel, v);
  (void)_session->PrepareToEncodeFrames();
  std::optional<bool> hw = _session->UsingHardwareAcceleratedEncoder();
  slog("encoder up: {} {}x{} (src {}x{}) fps={} bitrate={} hw={}", hevc() ? "h265" : "h264", _outW, _outH, _srcW,
       _srcH, _fps, _bitrate, hw.value_or(false) ? "yes" : "NO (software)");
  // Atomic copies for the statistics, which run on the encoder's output path and so need not take
  // _encodeLock, held by a capture that may be waiting for the encoder.
  stat_out_w_ = _outW;
  stat_out_h_ = _outH;
  // A new encoder may bring new parameter sets, so its stream starts with a key frame. This also
  // renews a request that was used up by a submission that failed.
  _forceKeyframe = true;
  return true;
}

void OrvelServer::teardownSessionLocked() {
  if (_session) {
    // No output arrives after Invalidate returns, so samples of the old encoder cannot mix with
    // those of the next one.
    _session->Invalidate();
    _session.reset();
  }
  _ciScaler.reset();
}

void OrvelServer::vtOutput(int status, bool dropped, const EncodedSamplePtr& sample) {
  if (status != kStatusOK || dropped || !sample || !sample->DataReady()) return;
  emitSampleBuffer(*sample);
}

// Joins the parameter sets, each behind a start code, into one configuration block. On failure
// config is left untouched, and the caller still sends the frame but no new configuration.
bool OrvelServer::copyParameterSets(const EncodedSample& sample, Bytes* config, int* nal_length_size) {
  std::size_t count = 0;
  int len = 0;
  *nal_length_size = 4;
  if (sample.ParameterSetCount(hevc(), &count, &len) != kStatusOK || count == 0) return false;
  *nal_length_size = len;
  Bytes body;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes set;
    if (sample.ParameterSetAt(hevc(), i, &set) != kStatusOK) return false;
    body.insert(body.end(), kStartCode, kStartCode + 4);
    body.insert(body.end(), set.begin(), set.end());
  }
  *config = std::move(body);
  return true;
}

void OrvelServer::emitSampleBuffer(const EncodedSample& sample) {
  // A sample without attachments counts as a key frame; only an explicit not-sync mark makes it a
  // dependent one.
  const bool keyframe = !sample.FirstAttachmentNotSync().value_or(false);
  Bytes config;
  int nal_length_size = 4;
  if (copyParameterSets(sample, &config, &nal_length_size)) {
    bool changed = false;
    {
      std::lock_guard lk(_writeLock);
      // Compared by content, since a key frame usually repeats the same sets; clients are sent a
      // configuration only when it differs from the last.
      if (!_configPacketBody || *_configPacketBody != config) {
        _configPacketBody = std::make_shared<const Bytes>(config);
        changed = true;
      }
    }
    if (changed) {
      slog("CONFIG packet {}: {} bytes", keyframe ? "(at IDR)" : "(param change)", config.size());
      // Sent before the frame below, because a decoder needs the new parameter sets to read it.
      broadcastFlags(kFlagConfig, 0, config);
    }
  }
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!sample.Data(&data, &size)) return;
  Bytes au = avccToAnnexB(data, size, nal_length_size);
  if (au.empty()) return;
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  sample.PresentationTime(&value, &timescale);
  // Converts to microseconds: 45000 at a timescale of 90000 gives 500000. A timescale of zero or
  // less cannot be divided by, so the current time is used.
  std::uint64_t pts = timescale > 0
                          ? static_cast<std::uint64_t>(static_cast<double>(value) * 1'000'000.0 / timescale)
                          : MonotonicMicros();
  broadcastFlags(keyframe ? kFlagKeyframe : 0, pts, au);
  noteFrameBytes(au.size(), keyframe);
}

// Collects totals and logs them with the first frame that comes at least five seconds after the
// window began. 300 frames and 3,750,000 bytes in 5 seconds read as 60.0fps and 6000kbps.
void OrvelServer::noteFrameBytes(std::size_t size, bool keyframe) {
  _statFrames += 1;
  _statBytes += size;
  if (keyframe) _statLastKeyBytes = static_cast<std::uint32_t>(size);
  const std::uint64_t now = MonotonicMicros();
  if (_statWindowUs == 0) {
    _statWindowUs = now;
    return;
  }
  if (now - _statWindowUs < 5'000'000) return;
  const double secs = static_cast<double>(now - _statWindowUs) / 1e6;
  const int outW = stat_out_w_.load(), outH = stat_out_h_.load();
  slog("stats: {:.1f}fps {:.0f}kbps keyframe={}B clients={} out={}x{}", _statFrames / secs,
       static_cast<double>(_statBytes) * 8 / 1000 / secs, _statLastKeyBytes, clientCount(), outW, outH);
  // The capture side adds to these counters on other threads, so each is read and set to zero in
  // one step. A zero frame count skips the line and with it a division by zero.
  if (std::uint64_t frames = _tFrames.exchange(0); frames > 0) {
    slog("stages: surf={:.1f}ms xfer={:.1f}ms encSubmit={:.1f}ms over {} frames",
         static_cast<double>(_tSurfUs.exchange(0)) / 1000 / frames, static_cast<double>(_tXferUs.exchange(0)) / 1000 / frames,
         static_cast<double>(_tEncUs.exchange(0)) / 1000 / frames, frames);
  }
  _statWindowUs = now;
  _statFrames = 0;
  _statBytes = 0;
}

}  // namespace nolvo::simhelper
