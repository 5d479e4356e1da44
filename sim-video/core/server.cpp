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
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string errText(int e) { return std::strerror(e); }

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Bytes written to the socket and not yet sent; -1 when the system does not say.
long sendQueueBytes(int fd) {
#if defined(__APPLE__)
  int n = 0;
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) != 0) return -1;
  return n;
#elif defined(__linux__)
  int n = 0;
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
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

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
  return "?";
}

std::uint64_t MonotonicMicros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

Bytes avccToAnnexB(const std::uint8_t* data, std::size_t total, int nal_length_size) {
  const std::size_t L = nal_length_size >= 1 && nal_length_size <= 4 ? static_cast<std::size_t>(nal_length_size) : 4;
  Bytes out;
  out.reserve(total + 16);
  std::size_t off = 0;
  while (off + L <= total) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < L; ++k) n = (n << 8) | data[off + k];
    if (n == 0 || off + L + n > total) break;
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), data + off + L, data + off + L + n);
    off += L + n;
  }
  return out;
}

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
  {
    std::lock_guard lk(threads_mu_);
    if (wake_[0] < 0 && ::pipe(wake_) == 0) {
      setCloexec(wake_[0]);
      setCloexec(wake_[1]);
    }
    _listenFd = fd;
    threads_.emplace_back([self = shared_from_this()] { self->acceptLoop(); });
  }
  return ntohs(addr.sin_port);
}

void OrvelServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{_listenFd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (p[1].revents & (POLLIN | POLLHUP))) return;  // Shutdown
    int fd = ::accept(_listenFd, nullptr, nullptr);
    if (fd < 0) {
      // A connection reset before it was taken (ECONNABORTED) is that client's failure, not the server's.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      slog("accept(): {} — server loop exiting", errText(errno));
      return;
    }
    setCloexec(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#if defined(SO_NOSIGPIPE)
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    auto c = std::make_shared<OrvelClient>();
    c->fd = fd;
    std::size_t count = 0;
    const char* config = "pending";
    bool refused = false;
    {
      std::lock_guard lk(_writeLock);
      if (_clients.size() >= kMaxClients) {
        refused = true;
        count = _clients.size();
      } else {
        _clients.push_back(c);
        if (_configPacketBody) {
          (void)writePacketLocked(*c, kFlagConfig, 0, *_configPacketBody);
          config = "sent";
        }
        count = _clients.size();
      }
    }
    if (refused) {
      slog("client refused (fd={}): {} clients already", fd, count);
      ::close(fd);
      continue;
    }
    _forceKeyframe = true;
    slog("client connected (fd={}, clients={}, config={})", fd, count, config);
    {
      std::lock_guard lk(threads_mu_);
      if (stopping_) {
        readerExited(c);
        removeClient(c, "shutdown");
        return;
      }
      threads_.emplace_back([self = shared_from_this(), c] { self->readLoop(c); });
    }
    onFrame();
  }
}

void OrvelServer::readLoop(const OrvelClientPtr& c) {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      vlog("client fd={} half-closed (commands done; stream continues)", c->fd);
      readerExited(c);
      return;
    }
    if (n < 0) {
      removeClient(c, "read error");
      readerExited(c);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        std::string text;
        text.swap(line);
        if (validUTF8(text)) handleCommand(TrimSpace(text));
      } else if (line.size() < 1024) {
        line.push_back(buf[i]);
      }
    }
  }
}

void OrvelServer::handleCommand(const std::string& line) {
  if (line.empty()) return;
  if (line.size() == 8 && iequalsPrefix(line, "keyframe")) {
    vlog("command: keyframe");
    _forceKeyframe = true;
    onFrame();
    return;
  }
  if (iequalsPrefix(line, "bitrate ")) {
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
  _forceKeyframe = true;
  slog("bitrate {} to {} bps", outcome, bitrate);
  onFrame();
}

bool OrvelServer::writePacketLocked(const OrvelClient& c, std::uint64_t flags, std::uint64_t pts,
                                    const Bytes& payload) {
  if (long q = sendQueueBytes(c.fd); q > kMaxSendQueue) return false;
  std::uint64_t word = flags | (pts & ((std::uint64_t{1} << 62) - 1));
  std::uint8_t header[12];
  for (int i = 0; i < 8; ++i) header[i] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
  auto len = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) header[8 + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  std::size_t done = 0, total = sizeof header + payload.size();
  while (done < total) {
    iovec iov[2];
    int cnt = 0;
    if (done < sizeof header) {
      iov[cnt++] = {header + done, sizeof header - done};
      if (!payload.empty()) iov[cnt++] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
    } else {
      std::size_t off = done - sizeof header;
      iov[cnt++] = {const_cast<std::uint8_t*>(payload.data()) + off, payload.size() - off};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = cnt;
    ssize_t n = ::sendmsg(c.fd, &msg, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // also the 1 s send timeout
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void OrvelServer::broadcastFlags(std::uint64_t flags, std::uint64_t pts, const Bytes& payload) {
  std::vector<OrvelClientPtr> failed;
  {
    std::lock_guard lk(_writeLock);
    for (const auto& c : _clients) {
      if (!writePacketLocked(*c, flags, pts, payload)) failed.push_back(c);
    }
  }
  for (const auto& c : failed) removeClient(c, "write failed/backpressure");
}

void OrvelServer::removeClient(const OrvelClientPtr& c, const std::string& reason) {
  bool reader_alive = false;
  std::size_t remaining = 0;
  {
    std::lock_guard lk(_writeLock);
    if (c->dead) return;
    c->dead = true;
    std::erase(_clients, c);
    reader_alive = c->readerAlive;
    remaining = _clients.size();
    // Under the lock: once it is released a reader that ends closes the socket, and its number may be reused.
    ::shutdown(c->fd, SHUT_RDWR);
  }
  if (!reader_alive) ::close(c->fd);
  slog("client dropped (fd={}, {}, clients={})", c->fd, reason, remaining);
}

void OrvelServer::readerExited(const OrvelClientPtr& c) {
  bool dead = false;
  {
    std::lock_guard lk(_writeLock);
    c->readerAlive = false;
    dead = c->dead;
  }
  if (dead) ::close(c->fd);
}

std::size_t OrvelServer::clientCount() {
  std::lock_guard lk(_writeLock);
  return _clients.size();
}

void OrvelServer::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(threads_mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    threads.swap(threads_);
  }
  stop_cv_.notify_all();
  std::vector<OrvelClientPtr> clients;
  {
    std::lock_guard lk(_writeLock);
    clients = _clients;
  }
  for (const auto& c : clients) removeClient(c, "shutdown");
  const auto me = std::this_thread::get_id();
  for (auto& t : threads) {
    if (t.get_id() == me) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  {
    std::lock_guard lk(_encodeLock);
    teardownSessionLocked();
  }
  if (int fd = _listenFd.exchange(-1); fd >= 0) ::close(fd);
  std::lock_guard lk(threads_mu_);
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

// ---- capture side ----

void OrvelServer::start() {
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
  threads_.emplace_back([self = shared_from_this(), this] {
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / _fps);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      {
        std::unique_lock lk(threads_mu_);
        if (stop_cv_.wait_until(lk, next, [this] { return stopping_; })) return;
      }
      next += period;
      // A late tick (the machine was busy) starts a fresh schedule rather than firing a burst.
      if (auto now = std::chrono::steady_clock::now(); next < now) next = now + period;
      onFrame();
    }
  });
}

void OrvelServer::onFrame() {
  for (;;) {
    {
      std::unique_lock lk(_encodeLock, std::try_to_lock);
      if (!lk.owns_lock()) return;  // the capture under way delivers a current frame
      bool more = false;
      platform_.RunFrame([&] { more = captureAndEncode(); });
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
  const std::uint64_t min_gap = static_cast<std::uint64_t>(0.9 * 1'000'000 / _fps);
  if (_lastEncodeUs != 0 && now - _lastEncodeUs < min_gap && !_forceKeyframe.load()) return true;

  std::uint64_t t0 = MonotonicMicros();
  SurfacePtr surface = _display->FramebufferSurface();
  _tSurfUs += MonotonicMicros() - t0;
  if (!surface || surface->Width() < 2 || surface->Height() < 2) return false;
  const int w = surface->Width(), h = surface->Height();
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

  bool force = _forceKeyframe.exchange(false);
  t0 = MonotonicMicros();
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
  if (++_encodeFailures >= 2) _nextBuildUs = now + kRetryGapUs;
}

std::pair<int, int> OutputSize(int maxW, int maxH, int w, int h) {
  double s = 1.0;
  if (maxW >= 1 && maxW < w) s = std::min(1.0, static_cast<double>(maxW) / w);
  if (maxH >= 1 && maxH < h) s = std::min(s, static_cast<double>(maxH) / h);
  if (s >= 1.0) return {w, h};
  auto scaled = [s](int v) { return std::max(2, static_cast<int>(std::lround(v * s)) & ~1); };
  return {scaled(w), scaled(h)};
}

void OrvelServer::computeOutputDimsForWidth(int w, int h) { std::tie(_outW, _outH) = OutputSize(_maxW, _maxH, w, h); }

void OrvelServer::prepareScalerLocked(std::uint32_t pixel_format) {
  _ciScaler = platform_.CreateScaler(pixel_format, _outW, _outH);
}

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
  std::weak_ptr<OrvelServer> weak = weak_from_this();
  auto output = [weak](int status, bool dropped, const EncodedSamplePtr& sample) {
    if (auto s = weak.lock()) s->vtOutput(status, dropped, sample);
  };
  std::unique_ptr<EncoderSession> session;
  int st = platform_.CreateCompressionSession(_outW, _outH, _codec, output, &session);
  if (st != kStatusOK || !session) {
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
  stat_out_w_ = _outW;
  stat_out_h_ = _outH;
  _forceKeyframe = true;
  return true;
}

void OrvelServer::teardownSessionLocked() {
  if (_session) {
    _session->Invalidate();
    _session.reset();
  }
  _ciScaler.reset();
}

void OrvelServer::vtOutput(int status, bool dropped, const EncodedSamplePtr& sample) {
  if (status != kStatusOK || dropped || !sample || !sample->DataReady()) return;
  emitSampleBuffer(*sample);
}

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
  const bool keyframe = !sample.FirstAttachmentNotSync().value_or(false);
  Bytes config;
  int nal_length_size = 4;
  if (copyParameterSets(sample, &config, &nal_length_size)) {
    bool changed = false;
    {
      std::lock_guard lk(_writeLock);
      if (!_configPacketBody || *_configPacketBody != config) {
        _configPacketBody = config;
        changed = true;
      }
    }
    if (changed) {
      slog("CONFIG packet {}: {} bytes", keyframe ? "(at IDR)" : "(param change)", config.size());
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
  std::uint64_t pts = timescale > 0
                          ? static_cast<std::uint64_t>(static_cast<double>(value) * 1'000'000.0 / timescale)
                          : MonotonicMicros();
  broadcastFlags(keyframe ? kFlagKeyframe : 0, pts, au);
  noteFrameBytes(au.size(), keyframe);
}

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
