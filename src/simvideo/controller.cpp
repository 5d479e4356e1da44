#include "simvideo/controller.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/net.h"
#include "base/text.h"

namespace nolvo::simvideo {

using base::Clock;
using base::ContextPtr;
using base::Error;
using base::Fail;
using base::Status;

namespace {

constexpr auto kPortWait = std::chrono::seconds(20);
constexpr auto kExitWait = std::chrono::seconds(5);
constexpr auto kDialLimit = std::chrono::seconds(3);
constexpr auto kWriteLimit = std::chrono::seconds(2);
// How long a fresh command connection that brings no bytes may take to be refused (closed by the helper at once)
// before it counts as taken and the command is written.
constexpr auto kRefusalWait = std::chrono::milliseconds(250);
// A helper that writes without line ends must not grow the scanner's buffer without bound.
constexpr std::size_t kScanOverflow = 65536;
constexpr std::size_t kScanKeep = 4096;
constexpr const char* kHost = "127.0.0.1";

class Discard : public system::Writer {
 public:
  Status Write(std::string_view) override { return {}; }
};

// A decimal integer with an optional sign, as the helper prints it; nothing for anything else.
std::optional<long long> parseDecimal(std::string_view s) {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > 1'000'000'000'000LL) return std::nullopt;  // far beyond any port; stops overflow
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// The helper's standard output until it has announced its port; then a pass-through to the logs.
class PortScanner : public system::Writer {
 public:
  explicit PortScanner(system::WriterPtr logs) : logs_(std::move(logs)) {}

  // Never fails: the helper must not be held up by what we make of its output.
  Status Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (found_) {
      (void)logs_->Write(data);
      return {};
    }
    buf_.append(data);
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = base::TrimSpace(std::string_view(buf_).substr(start, nl - start));
      start = nl + 1;
      if (line.size() < 5 || !base::HasPrefix(line, "PORT=")) continue;
      auto n = parseDecimal(base::TrimSpace(std::string_view(line).substr(5)));
      if (!n || *n < 1 || *n > 65535) continue;
      found_ = true;
      port_ = static_cast<int>(*n);
      buf_.clear();
      cv_.notify_all();
      return {};
    }
    buf_.erase(0, start);
    if (buf_.size() > kScanOverflow) buf_.erase(0, buf_.size() - kScanKeep);
    return {};
  }

  // The helper has ended: no port can come any more.
  void Ended() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  enum class Outcome { kPort, kContextEnded, kTimedOut, kExited };
  // Whichever comes first: the port, the end of ctx, the helper's end, or the limit.
  static Outcome Wait(const std::shared_ptr<PortScanner>& s, const ContextPtr& ctx, Clock::duration limit,
                      int* port) {
    // Registered before the lock is taken: an already ended context runs the callback at once.
    base::CancelHook hook(ctx, [s] {
      std::lock_guard lk(s->mu_);
      s->cv_.notify_all();
    });
    std::unique_lock lk(s->mu_);
    auto until = Clock::now() + limit;
    s->cv_.wait_until(lk, until, [&] { return s->port_.has_value() || ctx->Done() || s->ended_; });
    if (s->port_) {
      *port = *s->port_;
      return Outcome::kPort;
    }
    if (ctx->Done()) return Outcome::kContextEnded;
    return s->ended_ ? Outcome::kExited : Outcome::kTimedOut;
  }

 private:
  const system::WriterPtr logs_;
  std::mutex mu_;  // guards buf_, found_, port_, ended_
  std::condition_variable cv_;
  std::string buf_;  // bytes not yet consumed
  bool found_ = false;
  bool ended_ = false;
  std::optional<int> port_;  // the announced port, once
};

}  // namespace

// Closed once, when a helper has exited.
class Controller::Exited {
 public:
  explicit Exited(std::function<void()> on_close = nullptr) : on_close_(std::move(on_close)) {}
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (on_close_) on_close_();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // True when closed within d.
  bool WaitFor(Clock::duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  const std::function<void()> on_close_;
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

// The command connection. The helper streams its packets to every connection, this one too: a thread reads and
// drops them so the helper never stalls on it, and notes when the helper has closed the connection.
class Controller::CommandConn {
 public:
  explicit CommandConn(int fd) : fd_(fd), drain_([this] { drain(); }) {}
  ~CommandConn() {
    // shutdown, unlike close, wakes the drain thread's blocked read.
    ::shutdown(fd_, SHUT_RDWR);
    drain_.join();
    ::close(fd_);
  }
  CommandConn(const CommandConn&) = delete;
  CommandConn& operator=(const CommandConn&) = delete;

  // text and a line feed, all within limit.
  Status WriteLine(const std::string& text, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    // A connection the helper has already closed would take the first write without complaint and lose it.
    if (closedByPeer(deadline)) return Fail(Error::FromErrno(EPIPE, "write"));
    const std::string line = text + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fail(Error(base::kDeadlineExceeded, "write: i/o timeout"));
      timeval tv{};
      tv.tv_sec = static_cast<decltype(tv.tv_sec)>(left.count() / 1'000'000);
      tv.tv_usec = static_cast<decltype(tv.tv_usec)>(left.count() % 1'000'000);
      if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        return Fail(Error::FromErrno(errno, "setsockopt SO_SNDTIMEO"));
      }
#if defined(MSG_NOSIGNAL)
      constexpr int kFlags = MSG_NOSIGNAL;
#else
      constexpr int kFlags = 0;  // the socket has SO_NOSIGPIPE instead
#endif
      ssize_t n = ::send(fd_, line.data() + off, line.size() - off, kFlags);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return Fail(Error(base::kDeadlineExceeded, "write: i/o timeout"));
        }
        return Fail(Error::FromErrno(errno, "write"));
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  }

  // For a fresh connection: whether the helper took it, rather than refusing it (a refused connection is closed
  // at once, before anything is written to it). Taken: the first bytes of the stream have come, or nothing has
  // closed it within `wait` (a helper with nothing to stream yet writes nothing).
  bool Taken(Clock::duration wait) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return reads_ > 0 || closed_by_peer_; });
    return !closed_by_peer_;
  }

 private:
  // Whether the helper has closed the connection, as far as what has arrived by now tells: what is waiting to be
  // read (a close among it) is drained first.
  bool closedByPeer(Clock::time_point deadline) {
    for (;;) {
      std::uint64_t reads;
      {
        std::lock_guard lk(mu_);
        if (closed_by_peer_) return true;
        reads = reads_;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return false;
      std::unique_lock lk(mu_);
      if (!cv_.wait_until(lk, deadline, [&] { return reads_ != reads || closed_by_peer_; })) return false;
    }
  }

  void drain() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard lk(mu_);
        ++reads_;
      }
      cv_.notify_all();
    }
    {
      std::lock_guard lk(mu_);
      closed_by_peer_ = true;
    }
    cv_.notify_all();
  }

  const int fd_;
  std::mutex mu_;  // guards reads_, closed_by_peer_
  std::condition_variable cv_;
  std::uint64_t reads_ = 0;     // reads that brought bytes
  bool closed_by_peer_ = false;  // also set after our own shutdown, when nothing writes any more
  std::thread drain_;  // last: starts once the fields above exist
};

Controller::Controller(system::ExecPtr exec, std::string bin, std::string udid, system::WriterPtr logs)
    : exec_(std::move(exec)),
      bin_(std::move(bin)),
      udid_(std::move(udid)),
      logs_(logs ? std::move(logs) : std::make_shared<Discard>()) {}

Controller::~Controller() {
  teardown(0);
  std::vector<Monitor> monitors;
  {
    std::lock_guard lk(monitorsMu_);
    monitors.swap(monitors_);
  }
  // teardown waited for the helper; one still running (it ignored SIGTERM) is left to itself, and so is the
  // monitor that waits for it. The last reference may be dropped on a monitor's own thread.
  for (auto& m : monitors) {
    if (m.done->Closed() && m.thread.get_id() != std::this_thread::get_id()) {
      m.thread.join();
    } else {
      m.thread.detach();
    }
  }
  std::lock_guard lk(cmdMu_);
  cmdConn_.reset();
}

std::string Controller::Host() const { return kHost; }

void Controller::logf(const std::string& line) { (void)logs_->Write(line); }

base::Result<wda::CaptureSession> Controller::StartCapture(const ContextPtr& ctx_in, const wda::CaptureConfig& c) {
  const ContextPtr ctx = ctx_in ? ctx_in : base::Context::Background();
  teardown(0);

  const std::string codec = c.Codec.empty() ? "h264" : c.Codec;
  std::vector<std::string> args{"--udid",  udid_, "--port",       "0",
                                "--codec", codec, "--parent-pid", std::to_string(::getpid())};
  if (c.FPS > 0) args.insert(args.end(), {"--fps", std::to_string(c.FPS)});
  if (c.Bitrate > 0) args.insert(args.end(), {"--bitrate", std::to_string(c.Bitrate)});
  if (c.Width > 0) args.insert(args.end(), {"--width", std::to_string(c.Width)});
  if (c.Height > 0) args.insert(args.end(), {"--height", std::to_string(c.Height)});

  auto scanner = std::make_shared<PortScanner>(logs_);
  system::ProcSpec spec;
  spec.Name = bin_;
  spec.Args = std::move(args);
  spec.Stdout = scanner;
  spec.Stderr = logs_;
  auto started = exec_->Start(ctx, spec);
  if (!started) return Fail(base::Wrapf(started.error(), "simvideo: spawn {}: {}", bin_, started.error()));
  system::ProcessPtr proc = *started;
  // A helper that fails at start-up (exit status 1 or 2 with its reason in the log) ends the wait at once
  // rather than after the whole limit.
  auto done = std::make_shared<Exited>([scanner] { scanner->Ended(); });
  startMonitor(proc, done);

  int port = 0;
  auto outcome = PortScanner::Wait(scanner, ctx, kPortWait, &port);
  if (outcome != PortScanner::Outcome::kPort) {
    (void)proc->Kill();
    (void)done->WaitFor(kExitWait);
    Error cause = base::Errorf("capturer did not report PORT= within {}", base::FormatDuration(kPortWait));
    if (outcome == PortScanner::Outcome::kContextEnded) {
      Error e = ctx->Err().value_or(Error(base::kCanceled));
      cause = base::Wrapf(e, "waiting for the capturer's PORT line: {}", e);
    } else if (outcome == PortScanner::Outcome::kExited) {
      cause = base::Errorf("capturer exited before reporting PORT= (its log says why)");
    }
    return Fail(base::Wrapf(cause, "simvideo: capturer port handshake (udid {}): {}", udid_, cause));
  }

  wda::CaptureSession s;
  base::metrics::Labels labels;
  {
    std::lock_guard lk(mu_);
    // Every session after the first starts a helper anew: the earlier one ended or was stopped.
    if (nextID_ > 0) labels = metricLabels_.empty() ? base::metrics::Device(udid_, "") : metricLabels_;
    s.ID = ++nextID_;
    s.Codec = codec;
    s.Framing = "scrcpy";
    s.Width = c.Width;
    s.Height = c.Height;
    s.FPS = c.FPS > 0 ? c.FPS : 60;
    s.Bitrate = c.Bitrate;
    s.Port = port;
    s.Clients = 0;
    s.Source = "coresimulator";
    sess_ = s;
    proc_ = proc;
    done_ = done;
  }
  logf(fmt::format("[simvideo {}] capturer up: pid={} port={} codec={}\n", shortUDID(), proc->Pid(), port, codec));
  if (!labels.empty()) base::metrics::Add("nolvo_capture_helper_restarts_total", labels);
  return s;
}

void Controller::SetMetricLabels(base::metrics::Labels labels) {
  std::lock_guard lk(mu_);
  metricLabels_ = std::move(labels);
}

Status Controller::StopCapture(const ContextPtr& /*ctx: not used*/, std::int64_t id) {
  teardown(id);
  return {};
}

Status Controller::ForceKeyframe(const ContextPtr& ctx, std::int64_t id) { return command(ctx, id, "keyframe"); }

Status Controller::SetBitrate(const ContextPtr& ctx, std::int64_t id, int bitrate) {
  return command(ctx, id, fmt::format("bitrate {}", bitrate));
}

void Controller::teardown(std::int64_t id) {
  system::ProcessPtr proc;
  std::shared_ptr<Exited> done;
  {
    std::lock_guard lk(mu_);
    if (!proc_ || (id != 0 && id != sess_.ID)) return;
    proc = std::move(proc_);
    done = std::move(done_);
    sess_ = wda::CaptureSession{};
  }
  {
    std::lock_guard lk(cmdMu_);
    cmdConn_.reset();
    cmdSessID_ = 0;
  }
  (void)proc->Kill();
  if (!done->WaitFor(kExitWait)) {
    logf(fmt::format("[simvideo {}] capturer pid={} did not exit within {} of SIGTERM\n", shortUDID(), proc->Pid(),
                     base::FormatDuration(kExitWait)));
  }
}

Status Controller::command(const ContextPtr& ctx_in, std::int64_t id, const std::string& text) {
  const ContextPtr ctx = ctx_in ? ctx_in : base::Context::Background();
  wda::CaptureSession s;
  bool running = false;
  {
    std::lock_guard lk(mu_);
    s = sess_;
    running = proc_ != nullptr;
  }
  if (!running || id != s.ID) return Fail(base::Errorf("simvideo: no capture session {}", id));

  std::lock_guard lk(cmdMu_);
  for (int attempt = 1;; ++attempt) {
    bool fresh = false;
    if (!cmdConn_ || cmdSessID_ != s.ID) {
      cmdConn_.reset();
      cmdSessID_ = 0;
      auto fd = base::DialTCP(ctx, kHost, s.Port, kDialLimit);
      if (!fd) {
        return Fail(base::Wrapf(fd.error(), "simvideo: dial capturer for {}: {}", base::Quote(text), fd.error()));
      }
      cmdConn_ = std::make_unique<CommandConn>(*fd);
      cmdSessID_ = s.ID;
      fresh = true;
    }
    // A connection the helper refuses is closed at once, and would lose the line unread: a fresh one is written
    // to once the helper has taken it.
    Status st = fresh && !cmdConn_->Taken(kRefusalWait) ? Fail(Error::FromErrno(EPIPE, "write"))
                                                        : cmdConn_->WriteLine(text, kWriteLimit);
    if (st) return {};
    // A broken connection gets one fresh dial.
    cmdConn_.reset();
    cmdSessID_ = 0;
    if (attempt == 2) return Fail(base::Wrapf(st.error(), "simvideo: send {}: {}", base::Quote(text), st.error()));
  }
}

void Controller::startMonitor(system::ProcessPtr proc, std::shared_ptr<Exited> done) {
  std::vector<Monitor> finished;
  {
    std::lock_guard lk(monitorsMu_);
    // Monitors of helpers that have ended are joined here rather than piling up for the destructor.
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      if (it->done->Closed()) {
        finished.push_back(std::move(*it));
        it = monitors_.erase(it);
      } else {
        ++it;
      }
    }
    // The monitor holds the controller weakly: a helper that outlives it (one that ignored SIGTERM) must not
    // hold up its destruction, and then only its exit is noted.
    std::weak_ptr<Controller> weak = weak_from_this();
    monitors_.push_back(Monitor{std::thread([weak, proc, done] {
                                  Status st = proc->Wait();
                                  auto self = weak.lock();
                                  if (!self) {
                                    done->Close();
                                    return;
                                  }
                                  self->monitor(proc, done, st);
                                }),
                                done});
  }
  for (auto& m : finished) m.thread.join();
}

void Controller::monitor(const system::ProcessPtr& proc, const std::shared_ptr<Exited>& done, const Status& st) {
  bool current = false;
  {
    std::lock_guard lk(mu_);
    if (proc_ == proc) {
      current = true;
      proc_.reset();
      sess_ = wda::CaptureSession{};
    }
  }
  done->Close();
  // Nobody asked it to stop: the stream notices the lost packet connection and starts a new capture.
  if (current) {
    logf(fmt::format("[simvideo {}] capturer exited unexpectedly: {}\n", shortUDID(),
                     st ? std::string("<nil>") : st.error().message()));
  }
}

std::shared_ptr<Controller> NewController(system::ExecPtr exec, std::string bin, std::string udid,
                                          system::WriterPtr logs) {
  return std::make_shared<Controller>(std::move(exec), std::move(bin), std::move(udid), std::move(logs));
}

}  // namespace nolvo::simvideo
