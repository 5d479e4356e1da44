/*
 * Serves WebDriverAgent-style HTTP endpoints for one emulated device, and draws that device's
 * screen into its display from a separate thread. Handlers run on httplib worker threads, change
 * the shared session, screen, pasteboard and capture state under mu_, and mark the screen changed
 * so that the render thread wakes and draws a copy of it. Action handlers also append to a
 * numbered action log, and responses go out through one reply envelope. Bind comes before Serve,
 * and Serve waits for a first picture before listening. Stop may come from another thread, and
 * releases parked requests and the renderer before it stops the server.
 */
#include "emulator/runner/runner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "emulator/display/display.h"
#include "emulator/runner/base64.h"
#include "emulator/runner/touch_plan.h"
#include "emulator/video/png.h"

namespace nolvo::emulator {
namespace {

// A copy of the display's current picture; nothing when the simulator has no display or the writer kept
// overwriting the buffer while it was copied.
std::optional<Frame> DisplayPicture(const std::string& path) {
  // Opened anew for each call, so a display that was re-created since the last screenshot is found
  // by its path.
  auto reader = DisplayReader::Open(path);
  if (!reader) return std::nullopt;
  // A copy that a flip overtook is taken again; when every try is overtaken (a slow, e.g. instrumented, build
  // under a full-rate renderer) the last one still shows the display at its current size and turn, which the
  // state's own picture would not.
  std::optional<Frame> last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    DisplayView v = reader->Front();
    // The two chroma planes are half size in each direction, so a side below 2 would leave them
    // empty.
    if (v.width < 2 || v.height < 2) return std::nullopt;
    Frame& f = last.emplace(v.width, v.height);
    for (int p = 0; p < 3; ++p) {
      // Plane 0 is full size and the other two are halved: a 390x844 picture copies 844 rows of
      // 390 bytes, then twice 422 rows of 195 bytes.
      const int rows = p == 0 ? v.height : v.height / 2, bytes = p == 0 ? v.width : v.width / 2;
      for (int y = 0; y < rows; ++y) {
        // Copied row by row because the source and the copy each have their own stride, which may
        // be wider than the row.
        std::memcpy(f.plane(p) + static_cast<std::ptrdiff_t>(y) * f.stride(p),
                    v.planes[p] + static_cast<std::ptrdiff_t>(y) * v.strides[p], static_cast<std::size_t>(bytes));
      }
    }
    // Checked after the copy, not before it: only then does it tell whether the writer touched
    // this buffer while it was being read.
    if (reader->Intact(v)) return last;
  }
  return last;
}

}  // namespace

namespace {

using base::OrderedJson;

constexpr const char* kHome = "SpringBoard";
// The one element id there is: element/active hands it out and clear accepts no other.
constexpr const char* kActiveElement = "8A00-TEXTFIELD-0001";
// Long enough to look dead to any health check, bounded so parked worker threads come back eventually.
constexpr auto kHangLimit = std::chrono::seconds(120);
// The display renderer's pace.
constexpr auto kFramePeriod = std::chrono::microseconds(16'667);
// The longest gap between pictures when nobody reads the display and nothing changes.
constexpr auto kIdlePeriod = std::chrono::seconds(1);
// A reader counts as watching while its mark is younger than this.
constexpr auto kReaderActive = std::chrono::seconds(1);
constexpr auto kReaderPoll = std::chrono::milliseconds(100);
// How long serving waits for the display's first picture.
constexpr auto kFirstDrawLimit = std::chrono::seconds(5);

std::string NewSessionID() { return NewUDID(); }

}  // namespace

// The order matters: defaults are set first so that ReloadDevice can replace them, and screen_
// then copies its size and name from the result. The render thread starts last, since it reads
// this state at once.
Runner::Runner(RunnerOptions opts) : opts_(std::move(opts)) {
  device_.udid = opts_.udid;
  device_.name = "Emulated iPhone";
  device_.apps = DefaultSystemApps();
  ReloadDevice();
  screen_.device_name = device_.name;
  screen_.device_width = device_.width;
  screen_.device_height = device_.height;
  screen_.busy = device_.busy_screen;
  screen_.foreground_app = kHome;
  // Health checks and capture requests must never queue behind a parked /status.
  svr_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Idle keep-alive connections hold a worker each and delay shutdown until they time out.
  svr_.set_keep_alive_timeout(1);
  ReuseListenAddress(svr_);
  Routes();
  render_thread_ = std::thread([this] { RenderDisplay(); });
}

// The captures are swapped out under mu_ but stopped without it. Each one was given a callback
// into Snapshot, which takes mu_, so stopping them with the lock held could deadlock.
Runner::~Runner() {
  Stop();
  std::map<std::int64_t, std::shared_ptr<CaptureSession>> caps;
  {
    std::lock_guard lk(mu_);
    caps.swap(captures_);
  }
  for (auto& [id, c] : caps) c->Stop();
}

// Looks the device up again by udid, first among the simulators and then, for a runner with a
// device port, among the phones. If neither knows it, device_ stays as it was. The store is read
// before mu_ is taken, so file access does not hold up other requests.
void Runner::ReloadDevice() {
  if (opts_.home.empty()) return;
  Store store(opts_.home);
  auto d = store.Find(opts_.udid);
  if (!d && opts_.device_port > 0) {
    auto phone = FindPhone(store, opts_.udid);
    if (!phone) return;
    EmuDevice pd;
    pd.udid = phone->udid;
    pd.name = phone->name;
    pd.state = "Booted";
    pd.width = phone->width;
    pd.height = phone->height;
    pd.apps = phone->apps;
    d = pd;
  }
  if (!d) return;  // not a known emulated simulator: keep the defaults
  std::lock_guard lk(mu_);
  // Replaces the whole record, so a pointer into device_, such as one from FindApp, is valid only
  // while mu_ stays held.
  device_ = *d;
}

// SO_REUSEADDR lets a restarted server bind a port whose old connections are still in TIME_WAIT.
// It must be set before binding, because httplib applies the options when it creates the socket.
void ReuseListenAddress(httplib::Server& svr) {
  svr.set_socket_options([](socket_t fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
}

// Binds without accepting requests yet, so the caller learns the port before Serve. A positive
// port is taken as given and fails if it is busy; zero or less lets the system pick a free one.
base::Result<int> Runner::Bind() {
  if (opts_.port > 0) {
    if (!svr_.bind_to_port("127.0.0.1", opts_.port)) {
      return base::Fail(base::Errorf("wda emulator: cannot listen on 127.0.0.1:{}", opts_.port));
    }
    bound_port_ = opts_.port;
  } else {
    bound_port_ = svr_.bind_to_any_port("127.0.0.1");
    if (bound_port_ <= 0) return base::Fail(base::Error("wda emulator: cannot listen on 127.0.0.1"));
  }
  return bound_port_;
}

void Runner::Serve() {
  {
    // Serving begins once the display shows this runner's screen, so a capture never starts from the black
    // picture of a display just made, or from what it showed before this runner came.
    std::unique_lock lk(mu_);
    // Ends at the first picture, at a stop or after the limit, so a display that cannot be drawn
    // delays serving but does not prevent it.
    drawn_.wait_for(lk, kFirstDrawLimit, [this] { return first_drawn_ || stopping_; });
  }
  // serving_ and served_ bracket the listen call, which lets Stop tell a server about to start
  // from one that has already ended.
  serving_ = true;
  if (!stopping_) svr_.listen_after_bind();
  served_ = true;
}

int Runner::PhoneCaptureHostPort() {
  std::lock_guard lk(mu_);
  return phone_capture_host_port_;
}

// Can be called more than once and from different threads: main's signal thread calls it, and so
// does the destructor. It must not run on the render thread, which it joins.
void Runner::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so that a thread which has just tested its wait condition cannot miss the
    // notification that follows.
    stopping_ = true;
  }
  held_.notify_all();
  render_.notify_all();
  // The ending render thread also calls MarkDrawn, and that wakes a Serve still waiting for its
  // first picture. It therefore has to happen before the loop below waits for the server to run.
  StopRenderer();
  // httplib's stop does nothing before the server runs: a Stop while Serve is only starting (a SIGTERM right
  // after start-up) waits for it to run, or else the server would go on for good.
  while (serving_ && !served_ && !svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  svr_.stop();
}

// Wraps the value with the current session id, or null when there is none. It takes mu_ itself, so
// a handler must release the lock before replying.
void Runner::Reply(Res& res, OrderedJson value, int status) {
  OrderedJson env;
  env["value"] = std::move(value);
  {
    std::lock_guard lk(mu_);
    env["sessionId"] = session_id_.empty() ? OrderedJson(nullptr) : OrderedJson(session_id_);
  }
  res.status = status;
  res.set_content(env.dump(), "application/json");
}

void Runner::ReplyError(Res& res, int status, const std::string& error, const std::string& message) {
  Reply(res, OrderedJson{{"error", error}, {"message", message}, {"traceback", ""}}, status);
}

void Runner::ReplySessionExists(Res& res, const std::string& current) {
  // The current session is never replaced: its users would be left holding an id that is suddenly unknown.
  ReplyError(res, 500, "session not created",
             "Session already exists: " + current + " (reuse it, or DELETE /session/" + current + " first)");
}

// On false the 404 has already been sent and the handler just returns. With no current session
// every id is refused. The id is the first capture group of the route, so a route using this must
// keep it there.
bool Runner::CheckSession(const Req& req, Res& res) {
  std::string sid = req.matches[1];
  bool ok;
  {
    std::lock_guard lk(mu_);
    ok = !session_id_.empty() && sid == session_id_;
  }
  if (!ok) ReplyError(res, 404, "invalid session id", "Session does not exist: " + sid);
  return ok;
}

// An empty body counts as an empty object, so requests without parameters pass. Nothing returned
// means that the 400 has already been sent.
std::optional<base::Json> Runner::Body(const Req& req, Res& res) {
  if (req.body.empty()) return base::Json::object();
  auto j = base::ParseJson(req.body);
  if (!j) {
    ReplyError(res, 400, "invalid argument", "request body is not JSON: " + j.error().message());
    return std::nullopt;
  }
  return *j;
}

// Adds one action to the in-memory list, to the log file when there is a state directory, and to
// the screen as its last action. It takes mu_ itself, so callers must not hold it. Numbering and
// writing under one lock keeps the file in seq order.
void Runner::Record(OrderedJson action) {
  OrderedJson line;
  std::lock_guard lk(mu_);
  line["seq"] = ++action_seq_;
  line["time_us"] = WallMicros();
  line["udid"] = opts_.udid;
  // The action's own fields follow the common ones; a field named like a common one would
  // overwrite it.
  for (auto& [k, v] : action.items()) line[k] = v;
  screen_.last_action = action.value("kind", std::string());
  ScreenChanged();
  actions_.push_back(line);
  while (actions_.size() > kMaxActions) actions_.pop_front();
  if (!opts_.state_dir.empty()) {
    // Opened for appending and closed again for each action, so a reader of the file sees the line
    // as soon as the action is recorded.
    std::ofstream out(opts_.state_dir + "/actions-" + opts_.udid + ".jsonl", std::ios::app);
    out << line.dump() << '\n';
  }
}

// Returns a copy, so that drawing, which is slow, does not hold mu_.
ScreenState Runner::Snapshot() {
  std::lock_guard lk(mu_);
  return screen_;
}

// Call with mu_ held: the flag is tested and cleared by the render loop under that lock.
void Runner::ScreenChanged() {
  screen_changed_ = true;
  render_.notify_all();
}

// Its own mutex lets the signal thread and the destructor both get here: one joins, and the other
// waits for that and then finds nothing left to join.
void Runner::StopRenderer() {
  std::lock_guard lk(render_join_mu_);
  if (render_thread_.joinable()) render_thread_.join();
}

void Runner::MarkDrawn() {
  {
    std::lock_guard lk(mu_);
    first_drawn_ = true;
  }
  drawn_.notify_all();
}

// Body of the render thread: finds or makes the display, then draws until stopped, until the
// display is gone or until drawing fails. The server goes on without it in the latter cases.
void Runner::RenderDisplay() {
  struct Drawn {
    Runner* r;
    ~Drawn() { r->MarkDrawn(); }
  } drawn{this};  // whichever way this ends, nobody waits for a first picture any longer
  if (opts_.home.empty()) return;
  const std::string path = DisplayPath(opts_.home, opts_.udid);
  // Booting the simulator made its display; a runner of an unknown simulator (or of one booted before
  // displays existed) makes one at the device's size, and a standalone runner removes it again at the end.
  auto record = Store(opts_.home).Find(opts_.udid);
  const bool known = record.has_value();
  bool created = false;
  // An existing display is preferred, so its current size and turn are kept; the device's size
  // matters only when one has to be made.
  auto disp = DisplayWriter::Open(path);
  // A shut-down simulator has no display (this runner is refused and ends).
  if (!disp && known && record->state != "Booted") return;
  if (!disp) {
    int w, h;
    {
      std::lock_guard lk(mu_);
      w = device_.width;
      h = device_.height;
    }
    disp = DisplayWriter::Create(path, w, h);
    created = disp.has_value();
  }
  if (!disp) {
    base::Logf("wda-emulator", "no display, serving without it: {}", disp.error().message());
    return;
  }
  std::uint64_t frame_no = 0;
  for (;;) {
    // Tested before each picture, since otherwise the runner would go on drawing into a display
    // that readers no longer open.
    if (disp->Replaced()) {
      // Re-created (booted again) or removed (shut down, and this runner is about to be killed).
      auto again = DisplayWriter::Open(path);
      if (!again) {
        base::Logf("wda-emulator", "display {} is gone, no longer drawing it", path);
        break;
      }
      disp = std::move(again);
    }
    // Taken before drawing, so the drawing time counts towards the period: a picture that took 5
    // ms leaves about 11.7 ms to wait at full rate.
    const auto drawn = std::chrono::steady_clock::now();
    ScreenState s = Snapshot();
    auto st = disp->Render([&](Frame& f) {
      // Turned sideways: the screen's coordinates follow the display.
      if (f.width() == s.device_height && f.height() == s.device_width) std::swap(s.device_width, s.device_height);
      // Only the local copy of the screen state was turned, for example from 390x844 to 844x390;
      // the shared one keeps its own size.
      const std::uint64_t now = WallMicros();
      RenderScreen(s, f, now, now, frame_no);
    });
    // Releases Serve after the first attempt even if it failed, since the loop then ends and no
    // better picture would come.
    if (frame_no++ == 0) MarkDrawn();
    if (!st) {
      base::Logf("wda-emulator", "display {}: {}, no longer drawing it", path, st.error().message());
      break;
    }
    // Full rate while someone watches; otherwise a picture a second and one after each change. The reader's
    // mark is polled, so a reader that starts watching gets full rate within kReaderPoll.
    std::unique_lock lk(mu_);
    // An idle wait is cut into short steps so that a new reader is noticed. With a picture drawn
    // at 0 ms and a reader arriving at 250 ms, the check at about 300 ms finds it active. The due
    // time then becomes 16.7 ms, which is past, and the next picture is drawn at once.
    for (;;) {
      const bool active = disp->ReaderActiveWithin(kReaderActive);
      const auto due = drawn + (active ? kFramePeriod : kIdlePeriod);
      const auto wake = active ? due : std::min(due, std::chrono::steady_clock::now() + kReaderPoll);
      render_.wait_until(lk, wake, [&] { return stopping_ || screen_changed_; });
      if (stopping_ || screen_changed_ || std::chrono::steady_clock::now() >= due) break;
    }
    // Cleared only here, under the lock, so a change made while the picture was being drawn is
    // still set when the wait begins and gets its own picture. Several changes in that time share
    // one.
    screen_changed_ = false;
    if (stopping_) break;
  }
  // A display made for a known simulator is left in place; only one made for an unknown simulator
  // goes with the runner.
  if (created && !known) (void)RemoveDisplay(path);
}

// Answers at once unless the hang_status fault is set. That fault has no counterpart to clear it,
// so each later call then waits for the limit, which gives a 503, or for Stop, which lets the
// normal answer through.
void Runner::HandleStatus(const Req&, Res& res) {
  auto until = std::chrono::steady_clock::now() + kHangLimit;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!hang_status_ || stopping_) break;
    }
    if (std::chrono::steady_clock::now() > until) {
      ReplyError(res, 503, "unknown error", "status is hanging");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string sid, name;
  {
    // Copied out first because Reply takes mu_ again.
    std::lock_guard lk(mu_);
    sid = session_id_;
    name = device_.name;
  }
  OrderedJson v{{"message", "WebDriverAgent is ready to accept commands"},
                {"state", "success"},
                {"ready", true},
                {"os", {{"name", "iOS"}, {"version", "17.5"}, {"sdkVersion", "17.5"}}},
                {"ios", {{"simulatorVersion", "17.5"}, {"ip", "127.0.0.1"}}},
                {"build", {{"productBundleIdentifier", "com.nolvo.WebDriverAgentRunner"}}},
                {"device", name},
                {"sessionId", sid.empty() ? OrderedJson(nullptr) : OrderedJson(sid)}};
  Reply(res, std::move(v));
}

// Plans the whole gesture before touching any state, so a bad body leaves no touches and no log
// entry. The reply comes only after the gesture's duration, capped at 5 s: a 300 ms swipe answers
// after 300 ms, a 12 s one after 5 s.
void Runner::HandleActions(const Req& req, Res& res) {
  auto body = Body(req, res);
  if (!body) return;
  auto plan = PlanTouches(*body);
  if (!plan) {
    ReplyError(res, 400, "invalid argument", plan.error().message());
    return;
  }
  OrderedJson events = OrderedJson::array();
  {
    std::lock_guard lk(mu_);
    for (const auto& e : plan->events) {
      screen_.AddTouch(e.x, e.y, e.type != "up");
      ScreenChanged();
      events.push_back({{"pointer", e.pointer}, {"type", e.type}, {"x", e.x}, {"y", e.y}, {"at_ms", e.at_ms}});
    }
  }
  Record({{"kind", "actions"}, {"duration_ms", plan->duration_ms}, {"events", events}});
  {
    // Recorded first, so a test sees the action arrive and knows the caller is waiting for it.
    std::unique_lock lk(mu_);
    // Waits only while hold_actions is in force; release_actions, Stop or the time limit lets the
    // request go on.
    held_.wait_for(lk, kHangLimit, [&] { return !hold_actions_ || stopping_; });
  }
  // The gesture takes as long on the emulator as on a device (bounded, so a silly body cannot park a thread).
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(plan->duration_ms, 5000)));
  Reply(res, nullptr);
}

void Runner::HandleCaptureStart(const Req& req, Res& res) {
  auto body = Body(req, res);
  if (!body) return;
  std::string codec = "h264", framing = "scrcpy";
  // Zero stands for a value not given, and is replaced by a default further down.
  int width = 0, height = 0, fps = 0, bitrate = 0;
  auto st = base::JsonFields(*body)
                .Str("codec", codec)
                .Str("framing", framing)
                .Int("width", width)
                .Int("height", height)
                .Int("fps", fps)
                .Int("bitrate", bitrate)
                .Finish();
  if (!st) return ReplyError(res, 400, "invalid argument", st.error().message());
  if (codec.empty()) codec = "h264";
  if (codec != "h264" && codec != "h265") {
    return ReplyError(res, 400, "invalid argument", "unsupported codec " + codec + " (h264 or h265)");
  }
  if (!framing.empty() && framing != "scrcpy") {
    return ReplyError(res, 400, "invalid argument", "unsupported framing " + framing + " (scrcpy)");
  }
  // The bounds are checked before the aspect ratio arithmetic and before any id is used up, so a
  // refused request changes nothing.
  if (width < 0 || height < 0 || fps < 0 || bitrate < 0 || width > 4096 || height > 4096 || fps > 120) {
    return ReplyError(res, 400, "invalid argument", "width, height, fps and bitrate must be in range");
  }
  CaptureParams p;
  {
    std::lock_guard lk(mu_);
    p.id = next_capture_id_++;
    // A missing side follows the device's aspect ratio; neither given means the device's own size.
    if (width > 0 && height == 0) height = static_cast<int>(static_cast<long long>(width) * device_.height / device_.width);
    // On a 390x844 device a height of 422 alone gives a width of 422 * 390 / 844 = 195. The
    // product is taken as long long and the division rounds down.
    if (height > 0 && width == 0) width = static_cast<int>(static_cast<long long>(height) * device_.width / device_.height);
    p.encoder.width = width > 0 ? width : device_.width;
    p.encoder.height = height > 0 ? height : device_.height;
  }
  p.encoder.codec = scrcpy::ParseCodec(codec);
  p.encoder.fps = fps > 0 ? fps : 30;
  p.encoder.bitrate = bitrate > 0 ? bitrate : 4'000'000;
  if (!opts_.home.empty()) p.display_path = DisplayPath(opts_.home, opts_.udid);
  // The callback holds a bare pointer to this runner, so a session must be stopped before the
  // runner goes away; the destructor sees to that.
  auto cap = CaptureSession::Start(p, [this] { return Snapshot(); });
  if (!cap) return ReplyError(res, 500, "unknown error", "start screen capture: " + cap.error().message());
  // Shared, so that a request still using the session keeps it alive after another one has taken
  // it out of the map.
  std::shared_ptr<CaptureSession> s = std::move(*cap);
  OrderedJson desc = s->Describe();
  if (opts_.device_port > 0) {
    // On a phone the capture is reached at its device port; the newest capture takes it over.
    if (auto st = SetPhoneDevicePort(Store(opts_.home), opts_.udid, opts_.video_device_port, s->port()); !st) {
      s->Stop();
      return ReplyError(res, 500, "unknown error", "start screen capture: " + st.error().message());
    }
    // The caller is told the device port; the host port behind it is kept for main, which needs it
    // to clear the mapping at shutdown.
    desc["port"] = opts_.video_device_port;
    std::lock_guard lk(mu_);
    phone_capture_host_port_ = s->port();
  }
  {
    std::lock_guard lk(mu_);
    // Entered only once everything above has succeeded, so a failed start leaves no session to
    // find or stop.
    captures_[p.id] = s;
  }
  base::Logf("wda-emulator", "capture {} started: {}", p.id, desc.dump());
  Record({{"kind", "screencapture.start"}, {"session", desc}});
  Reply(res, std::move(desc));
}

void Runner::HandleCaptureOp(const Req& req, Res& res) {
  std::int64_t id = 0;
  // An id that is not a number, or is too large, leaves id at 0 and goes through the lookup like
  // any other.
  try {
    id = std::stoll(req.matches[1]);
  } catch (...) {
  }
  const std::string op = req.matches[2];
  auto body = Body(req, res);
  if (!body) return;
  std::shared_ptr<CaptureSession> s;
  {
    std::lock_guard lk(mu_);
    auto it = captures_.find(id);
    if (it != captures_.end()) {
      s = it->second;
      // Found and removed under one lock, so of two simultaneous stops only one gets the session
      // and the other is told that it does not exist.
      if (op == "stop") captures_.erase(it);
    }
  }
  if (!s) {
    return ReplyError(res, 400, "invalid argument",
                      "There is no screen capture session with id " + std::string(req.matches[1]));
  }
  if (op == "stop") {
    s->Stop();
    Record({{"kind", "screencapture.stop"}, {"id", id}});
    return Reply(res, nullptr);
  }
  if (op == "keyframe") {
    s->RequestKeyframe();
    Record({{"kind", "screencapture.keyframe"}, {"id", id}});
    return Reply(res, nullptr);
  }
  // The route lets through only stop, keyframe and bitrate, so what remains here is bitrate.
  std::int64_t bitrate = 0;
  // The upper bound also keeps the value within an int for the cast below.
  if (auto st = base::JsonFields(*body).Int("bitrate", bitrate).Finish(); !st || bitrate <= 0 || bitrate > 1'000'000'000) {
    return ReplyError(res, 400, "invalid argument", "bitrate must be a positive number of bits per second");
  }
  s->SetBitrate(static_cast<int>(bitrate));
  Record({{"kind", "screencapture.bitrate"}, {"id", id}, {"bitrate", bitrate}});
  Reply(res, s->Describe());
}

void Runner::HandleFault(const Req& req, Res& res) {
  auto body = Body(req, res);
  if (!body) return;
  std::string kind;
  std::int64_t ms = 0;
  (void)base::JsonFields(*body).Str("kind", kind).Int("ms", ms).Finish();
  // Recorded before the kind is looked at, so an unknown or refused fault also appears in the log.
  Record({{"kind", "fault"}, {"fault", kind}});
  if (kind == "exit") {
    Reply(res, nullptr);
    // Answer first, then vanish the way a crashed runner does.
    std::thread([] {
      // The pause gives the reply time to leave. _exit runs no destructors and main's clean-up is
      // skipped, so the runner's registration stays behind as after a real crash.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::_exit(1);
    }).detach();
    return;
  }
  if (kind == "hang_status") {
    std::lock_guard lk(mu_);
    hang_status_ = true;
  } else if (kind == "drop_captures") {
    // Copied under the lock and dropped outside it, so mu_ is not held while the sessions deal
    // with their clients.
    std::vector<std::shared_ptr<CaptureSession>> caps;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, c] : captures_) caps.push_back(c);
    }
    for (auto& c : caps) c->DropClients();
  } else if (kind == "forget_sessions") {
    std::lock_guard lk(mu_);
    // Clients holding the old id now get a 404, and a new session can be created.
    session_id_.clear();
  } else if (kind == "hold_actions" || kind == "release_actions") {
    {
      std::lock_guard lk(mu_);
      hold_actions_ = kind == "hold_actions";
    }
    held_.notify_all();
  } else if (kind == "slow_sessions") {
    if (ms < 0 || ms > 60'000) return ReplyError(res, 400, "invalid argument", "ms must be from 0 to 60000");
    std::lock_guard lk(mu_);
    session_create_delay_ = std::chrono::milliseconds(ms);
  } else {
    return ReplyError(res, 400, "invalid argument",
                      "unknown fault " + kind +
                          " (exit, hang_status, drop_captures, forget_sessions, slow_sessions, hold_actions, "
                          "release_actions)");
  }
  Reply(res, nullptr);
}

// Registers the handlers; called from the constructor, before the server listens. Handlers capture
// this and run on several threads at once, so each takes mu_ for shared state and releases it
// before Record or Reply.
void Runner::Routes() {
  svr_.Get("/status", [this](const Req& q, Res& r) { HandleStatus(q, r); });

  svr_.Post("/session", [this](const Req& q, Res& r) {
    auto body = Body(q, r);
    if (!body) return;
    std::chrono::milliseconds delay{};
    std::string current;
    {
      std::lock_guard lk(mu_);
      // Checked here and again after the delay, because the lock is not held while sleeping. With
      // a delay of 500 ms, two requests 100 ms apart both pass this check; the first sets its id
      // at 500 ms, and the second finds it at 600 ms and is refused.
      current = session_id_;
      delay = session_create_delay_;
    }
    if (!current.empty()) return ReplySessionExists(r, current);
    // Creation takes its time on a device; a creation that finishes second finds the first one's session.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::string sid = NewSessionID();
    {
      std::lock_guard lk(mu_);
      current = session_id_;
      if (current.empty()) session_id_ = sid;
    }
    if (!current.empty()) return ReplySessionExists(r, current);
    Record({{"kind", "session.create"}, {"sessionId", sid}});
    Reply(r, OrderedJson{{"sessionId", sid}, {"capabilities", {{"device", "iphone"}, {"browserName", "SpringBoard"}}}});
  });
  svr_.Get(R"(/session/([^/]+))", [this](const Req& q, Res& r) {
    if (CheckSession(q, r)) Reply(r, OrderedJson{{"sessionId", std::string(q.matches[1])}});
  });
  svr_.Delete(R"(/session/([^/]+))", [this](const Req& q, Res& r) {
    if (!CheckSession(q, r)) return;
    {
      std::lock_guard lk(mu_);
      // Only the id is dropped: typed text, pasteboard and running captures outlive the session.
      session_id_.clear();
    }
    Reply(r, nullptr);
  });

  svr_.Post(R"(/session/([^/]+)/wda/keys)", [this](const Req& q, Res& r) {
    if (!CheckSession(q, r)) return;
    auto body = Body(q, r);
    if (!body) return;
    const auto* v = base::JsonMember(*body, "value");
    std::string text;
    // Each part is checked before anything is typed, so ["a", 1] is refused without leaving an "a"
    // on the screen, while ["a", "b"] types "ab".
    bool ok = v && v->is_array();
    if (ok) {
      for (const auto& part : *v) {
        if (!part.is_string()) {
          ok = false;
          break;
        }
        text += part.get<std::string>();
      }
    }
    if (!ok) return ReplyError(r, 400, "invalid argument", "value must be an array of strings");
    {
      std::lock_guard lk(mu_);
      screen_.typed_text += text;
      ScreenChanged();
    }
    Record({{"kind", "keys"}, {"text", text}});
    Reply(r, nullptr);
  });

  svr_.Post(R"(/session/([^/]+)/wda/getPasteboard)", [this](const Req& q, Res& r) {
    if (!CheckSession(q, r)) return;
    std::string content;
    {
      std::lock_guard lk(mu_);
      content = pasteboard_;
    }
    Record({{"kind", "pasteboard.get"}});
    // The pasteboard is held decoded and travels as base64 in both directions.
    Reply(r, Base64Encode(content));
  });
  svr_.Post(R"(/session/([^/]+)/wda/setPasteboard)", [this](const Req& q, Res& r) {
    if (!CheckSession(q, r)) return;
    auto body = Body(q, r);
    if (!body) return;
    std::string content, type;
    (void)base::JsonFields(*body).Str("content", content).Str("contentType", type).Finish();
    auto text = Base64Decode(content);
    if (!text) return ReplyError(r, 400, "invalid argument", "content is not valid base64");
    {
      std::lock_guard lk(mu_);
      pasteboard_ = *text;
    }
    Record({{"kind", "pasteboard.set"}, {"text", *text}});
    Reply(r, nullptr);
  });

  svr_.Get(R"(/session/([^/]+)/element/active)", [this](const Req& q, Res& r) {
    if (!CheckSession(q, r)) return;
    // The same id under both keys: the older JSON Wire name and the W3C WebDriver one, so clients
    // of either kind find it.
    Reply(r, OrderedJson{{"ELEMENT", kActiveElement}, {"element-6066-11e4-a52e-4f735466cecf", kActiveElement}});
  });
  svr_.Post(R"(/session/([^/]+)/element/([^/]+)/clear)", [this](const Req& q, Res& r) {
    if (!CheckSession(q, r)) return;
    if (q.matches[2] != kActiveElement) {
      return ReplyError(r, 404, "no such element", "no element with id " + std::string(q.matches[2]));
    }
    {
      std::lock_guard lk(mu_);
      screen_.typed_text.clear();
      ScreenChanged();
    }
    Record({{"kind", "element.clear"}, {"element", std::string(q.matches[2])}});
    Reply(r, nullptr);
  });

  svr_.Post(R"(/session/([^/]+)/wda/apps/(launch|terminate))", [this](const Req& q, Res& r) {
    if (!CheckSession(q, r)) return;
    auto body = Body(q, r);
    if (!body) return;
    std::string bundle;
    (void)base::JsonFields(*body).Str("bundleId", bundle).Finish();
    if (bundle.empty()) return ReplyError(r, 400, "invalid argument", "bundleId is required");
    ReloadDevice();  // apps installed through simctl since start-up
    const bool launch = q.matches[2] == "launch";
    bool was_running = false, installed = false;
    {
      std::lock_guard lk(mu_);
      // The pointer leads into device_, which a concurrent ReloadDevice may replace, so it is used
      // only inside this locked block.
      const EmuApp* app = device_.FindApp(bundle);
      installed = app != nullptr;
      if (installed && launch) {
        foreground_bundle_ = bundle;
        screen_.foreground_app = app->name.empty() ? bundle : app->name;
        ScreenChanged();
      } else if (installed) {
        // Running here means being the last app launched: after launching A and then B,
        // terminating A answers false and leaves B in front.
        was_running = foreground_bundle_ == bundle;
        if (was_running) {
          foreground_bundle_.clear();
          screen_.foreground_app = kHome;
          ScreenChanged();
        }
      }
    }
    if (!installed) {
      return ReplyError(r, 500, "unknown error", "The application '" + bundle + "' is not installed");
    }
    Record({{"kind", launch ? "app.launch" : "app.terminate"}, {"bundleId", bundle}});
    Reply(r, launch ? OrderedJson(nullptr) : OrderedJson(was_running));
  });

  svr_.Post("/wda/homescreen", [this](const Req&, Res& r) {
    {
      std::lock_guard lk(mu_);
      foreground_bundle_.clear();
      screen_.foreground_app = kHome;
      ScreenChanged();
    }
    Record({{"kind", "home"}});
    Reply(r, nullptr);
  });
  svr_.Post("/nolvo/appswitcher", [this](const Req&, Res& r) {
    {
      std::lock_guard lk(mu_);
      // Only the shown name changes. foreground_bundle_ keeps the last launched app, so
      // terminating it from the switcher still answers true.
      screen_.foreground_app = "App Switcher";
      ScreenChanged();
    }
    Record({{"kind", "appswitcher"}});
    Reply(r, nullptr);
  });
  svr_.Post("/nolvo/actions", [this](const Req& q, Res& r) { HandleActions(q, r); });

  svr_.Get("/nolvo/state", [this](const Req&, Res& r) {
    OrderedJson v;
    {
      std::lock_guard lk(mu_);
      OrderedJson bounds{{"left", 0}, {"top", 0}, {"right", device_.width}, {"bottom", device_.height}};
      // One made-up text field stands for the whole screen. Its place follows the device's size:
      // on a 390x844 device it runs from left 40 to right 350 and from top 281 to bottom 401.
      OrderedJson field{{"type", "TextField"},
                        {"label", "Text"},
                        {"value", screen_.typed_text},
                        {"focused", true},
                        {"boundsInScreen",
                         {{"left", 40}, {"top", device_.height / 3}, {"right", device_.width - 40},
                          {"bottom", device_.height / 3 + 120}}}};
      v["a11y_tree"] = {{"type", "Application"},
                        {"label", screen_.foreground_app},
                        {"boundsInScreen", bounds},
                        {"children", OrderedJson::array({field})}};
      v["phone_state"] = {{"foregroundApp", foreground_bundle_.empty() ? "com.apple.springboard" : foreground_bundle_},
                          {"foregroundAppName", screen_.foreground_app},
                          {"orientation", "PORTRAIT"},
                          {"locked", false},
                          {"keyboardVisible", true},
                          {"pasteboardLength", pasteboard_.size()}};
    }
    Reply(r, std::move(v));
  });

  svr_.Get("/screenshot", [this](const Req&, Res& r) {
    // What the simulator's display shows (turned, when rotated); without a display, the screen drawn afresh.
    std::optional<Frame> shown = DisplayPicture(DisplayPath(opts_.home, opts_.udid));
    if (!shown) {
      ScreenState s = Snapshot();
      // Falls back to the portrait or landscape size held in the screen state, as there is no
      // display to take a turn from.
      shown.emplace(s.device_width, s.device_height);
      RenderScreen(s, *shown, WallMicros(), WallMicros(), 0);
    }
    const Frame& f = *shown;
    auto png = EncodePNG(f);
    if (!png) return ReplyError(r, 500, "unknown error", "screenshot: " + png.error().message());
    Reply(r, Base64Encode(std::string_view(reinterpret_cast<const char*>(png->data()), png->size())));
  });

  svr_.Get("/wda/device/info", [this](const Req&, Res& r) {
    // Picks up a device record changed in the store since start-up.
    ReloadDevice();
    OrderedJson v;
    {
      std::lock_guard lk(mu_);
      v = {{"timeZone", device_.time_zone}, {"name", device_.name},   {"model", "iPhone"},
           {"uuid", device_.udid},          {"isSimulator", true},    {"locale", "en_US"},
           {"userInterfaceIdiom", 0},       {"screenWidth", device_.width}, {"screenHeight", device_.height}};
    }
    Reply(r, std::move(v));
  });

  svr_.Post("/nolvo/screencapture/start", [this](const Req& q, Res& r) { HandleCaptureStart(q, r); });
  svr_.Post(R"(/nolvo/screencapture/([^/]+)/(stop|keyframe|bitrate))",
            [this](const Req& q, Res& r) { HandleCaptureOp(q, r); });
  svr_.Get("/nolvo/screencapture", [this](const Req&, Res& r) {
    std::vector<std::shared_ptr<CaptureSession>> caps;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, c] : captures_) caps.push_back(c);
    }
    OrderedJson list = OrderedJson::array();
    // Describe is called on the copied list, without mu_, so a slow session does not block other
    // requests.
    for (auto& c : caps) list.push_back(c->Describe());
    Reply(r, std::move(list));
  });

  svr_.Post("/emulator/fault", [this](const Req& q, Res& r) { HandleFault(q, r); });
  svr_.Get("/emulator/actions", [this](const Req&, Res& r) {
    OrderedJson list = OrderedJson::array();
    {
      std::lock_guard lk(mu_);
      for (const auto& a : actions_) list.push_back(a);
    }
    Reply(r, std::move(list));
  });

  svr_.set_error_handler([this](const Req& q, Res& r) {
    // httplib calls this for error statuses set by handlers too, so only a 404 with no body,
    // meaning that no route matched, is filled in. Replies such as an unknown session id keep
    // their own text.
    if (r.status == 404 && r.body.empty()) {
      ReplyError(r, 404, "unknown command", "Unhandled endpoint: " + q.method + " " + q.path);
    }
  });
  svr_.set_exception_handler([this](const Req&, Res& r, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      // Rethrown to get at the message; an exception not derived from std::exception keeps the
      // general text. Either way the client gets a 500 in the usual envelope.
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ReplyError(r, 500, "unknown error", what);
  });
}

}  // namespace nolvo::emulator
