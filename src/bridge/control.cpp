/*
 * Turns a viewer's binary control messages into pointer, key and text actions on the device. Each
 * message is parsed into a variant and handled on the caller's task, which only updates gesture
 * state or pushes to bounded queues and does not wait for the device. A scroll task merges wheel
 * events into swipes and puts them on the same queue as keys, text and touches. One worker runs
 * that queue in order and asks for the screen size just before it scales a gesture. Both tasks
 * share ownership of the state with the handler, so closing only signals them.
 */
#include "bridge/control.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/gestures.h"

namespace nolvo::bridge {

using base::Status;
using wda::ActionItem;

namespace {

// The readers here do no bounds checks; parseControlMessage compares the message length with the
// minimum for its type first. Bytes 34 12 (hex) give 0x1234.
std::uint16_t u16le(std::span<const std::uint8_t> b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}
// The same two bytes read as two's complement, so FF FF gives -1; scroll amounts need the sign.
std::int16_t i16le(std::span<const std::uint8_t> b, std::size_t off) { return static_cast<std::int16_t>(u16le(b, off)); }
std::int32_t i32le(std::span<const std::uint8_t> b, std::size_t off) {
  std::uint32_t v = 0;
  // Starts at the highest byte, so the lowest one ends up in the low bits. Building the value
  // unsigned keeps the shifts well defined.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[off + static_cast<std::size_t>(i)];
  return static_cast<std::int32_t>(v);
}
// The eight-byte field of a touch message is the one value read with its highest byte first.
std::uint64_t u64be(std::span<const std::uint8_t> b, std::size_t off) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[off + i];
  return v;
}

// Truncates toward zero; values beyond the 32-bit range (absurd video sizes) saturate instead of overflowing.
std::int32_t truncToInt32(double v) {
  v = std::trunc(v);
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

int clampToInt(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Joins several lambdas into one visitor for std::visit. A variant alternative that no lambda
// accepts fails to compile, so a new message type cannot be forgotten in Handle.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Aggregate deduction (C++20) is not in every compiler: Apple clang needs the guide.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Minimum message lengths, type byte included. Except for text, they are larger than the last byte
// the parser reads, so a shortened message is refused even when the fields in use are there.
constexpr std::size_t kKeyMin = 14, kTextMin = 5, kTouchMin = 32, kScrollMin = 21;
// How far a finger may stray from its start on either axis and still tap, in the viewer's video
// pixels, before any scaling.
constexpr int kTapSlop = 10;
constexpr std::int64_t kBurstJump = 40;
// The most pointer moves sent for one gesture; buildTouchActions thins longer paths down to this.
constexpr std::size_t kMaxMoves = 24;
constexpr std::size_t kOpsCapacity = 16, kScrollCapacity = 64;

}  // namespace

ControlMessage parseControlMessage(std::span<const std::uint8_t> msg) {
  // Empty and too short messages become monostate, which Handle drops silently. Only unknown types
  // come back as UnknownMessage and are logged.
  if (msg.empty()) return std::monostate{};
  const std::size_t n = msg.size();
  switch (msg[0]) {
    case 0:
      if (n < kKeyMin) return std::monostate{};
      return KeyMessage{msg[1], i32le(msg, 2)};
    case 1: {
      if (n < kTextMin) return std::monostate{};
      std::int32_t len = i32le(msg, 1);
      // The length is checked for a negative value before the cast, and compared by subtracting
      // from n, which cannot wrap because n is at least 5 here. A length of 3 needs 8 bytes in
      // all; extra bytes are ignored.
      if (len < 0 || n - kTextMin < static_cast<std::size_t>(len)) return std::monostate{};
      auto text = msg.subspan(kTextMin, static_cast<std::size_t>(len));
      return TextMessage{std::string(text.begin(), text.end())};
    }
    case 2:
      if (n < kTouchMin) return std::monostate{};
      return TouchMessage{msg[1], u64be(msg, 2), i32le(msg, 10), i32le(msg, 14), u16le(msg, 18), u16le(msg, 20)};
    case 3:
      if (n < kScrollMin) return std::monostate{};
      return ScrollEvent{i32le(msg, 1), i32le(msg, 5), u16le(msg, 9), u16le(msg, 11), i16le(msg, 13), i16le(msg, 15)};
    case 4:
      return BackOrScreenOnMessage{};
    default:
      return UnknownMessage{msg[0], n};
  }
}

point scalePoint(point p, std::uint16_t video_w, std::uint16_t video_h, int device_w, int device_h) {
  // Without both sizes there is no ratio, and a zero video size would divide by zero, so the point
  // stays as it is. Otherwise x = 100 in a video 400 wide becomes 300 on a device 1200 wide.
  if (video_w == 0 || video_h == 0 || device_w <= 0 || device_h <= 0) return p;
  return {truncToInt32(static_cast<double>(p.x) / video_w * device_w),
          truncToInt32(static_cast<double>(p.y) / video_h * device_h)};
}

bool isTap(const std::vector<point>& path) {
  if (path.size() < 2) return true;
  const point first = path.front();
  auto strays = [&](point p) {
    // Widened to 64 bits because the coordinates come from the viewer and their difference can
    // exceed 32 bits.
    return std::llabs(std::int64_t{p.x} - first.x) > kTapSlop || std::llabs(std::int64_t{p.y} - first.y) > kTapSlop;
  };
  if (strays(path.back())) return false;
  // The whole path counts, not just its end: a finger that moves 50 pixels away and comes back has
  // made a drag. A distance of exactly 10 is still a tap.
  for (const point& p : path) {
    if (strays(p)) return false;
  }
  return true;
}

void appendTouchPoint(std::vector<point>& path, point p) {
  // A full path is halved in place by keeping every second point: indexes 0, 2, 4 and so on. Index
  // 0 always survives, because it is where the finger went down. Long gestures lose detail evenly
  // instead of losing their end.
  if (path.size() >= kMaxTouchPath) {
    std::size_t kept = 1;
    for (std::size_t i = 2; i < path.size(); i += 2) path[kept++] = path[i];
    path.resize(kept);
  }
  path.push_back(p);
}

std::vector<ActionItem> buildTouchActions(const std::vector<point>& path, int duration_ms, std::uint16_t video_w,
                                          std::uint16_t video_h, int device_w, int device_h) {
  if (path.empty()) return {};
  const point start = scalePoint(path.front(), video_w, video_h, device_w, device_h);
  if (isTap(path)) {
    // Where the finger went down, however long it stayed.
    return {ActionItem::PointerDown(start.x, start.y), ActionItem::Pause(60), ActionItem::PointerUp()};
  }
  std::vector<point> moves(path.begin() + 1, path.end());
  // Thins the moves to 24: 23 at an even stride, then always the last, so the gesture ends where
  // the finger did. With 48 moves the stride is 2, which picks indexes 0, 2 up to 44, and then 47.
  if (moves.size() > kMaxMoves) {
    std::vector<point> kept;
    kept.reserve(kMaxMoves);
    const double stride = static_cast<double>(moves.size()) / static_cast<double>(kMaxMoves);
    for (std::size_t i = 0; i + 1 < kMaxMoves; ++i) kept.push_back(moves[static_cast<std::size_t>(i * stride)]);
    kept.push_back(moves.back());
    moves = std::move(kept);
  }
  // Spreads the duration evenly over the moves: 480 ms over 24 moves gives 20 ms each. There is at
  // least one move here, since isTap takes any path of fewer than two points, so the division is
  // by a positive number.
  const int step = std::max(1, duration_ms / static_cast<int>(moves.size()));
  std::vector<ActionItem> items;
  items.reserve(moves.size() + 2);
  items.push_back(ActionItem::PointerDown(start.x, start.y));
  for (const point& m : moves) {
    const point p = scalePoint(m, video_w, video_h, device_w, device_h);
    items.push_back(ActionItem::PointerMove(p.x, p.y, step));
  }
  items.push_back(ActionItem::PointerUp());
  return items;
}

std::vector<ActionItem> buildScrollSwipe(std::int32_t x, std::int32_t y, std::uint16_t video_w, std::uint16_t video_h,
                                         int device_w, int device_h, double amount_h, double amount_v) {
  const point start = scalePoint({x, y}, video_w, video_h, device_w, device_h);
  // 100 pixels per wheel step, rounded half away from zero, at most 3/5 of the screen either way.
  auto delta = [](double amount, int size) -> std::int64_t {
    // On a screen 1000 pixels high the limit is 600: an amount of 2 moves 200 pixels, an amount of
    // 8 would move 800 and is cut to 600.
    const std::int64_t lim = (3 * std::int64_t{size}) / 5;
    const double d = std::round(amount * 100);
    if (d > static_cast<double>(lim)) return lim;
    if (d < static_cast<double>(-lim)) return -lim;
    return static_cast<std::int64_t>(d);
  };
  auto end = [](std::int64_t s, std::int64_t d, int size) {
    std::int64_t e = s + d;
    // The end point is kept on the screen: from y = 900 with a delta of 200 and height 1000 it
    // stops at 999, which shortens the swipe.
    if (e < 0) e = 0;
    if (e > std::int64_t{size} - 1) e = std::int64_t{size} - 1;
    return e;
  };
  const std::int64_t ex = end(start.x, delta(amount_h, device_w), device_w);
  const std::int64_t ey = end(start.y, delta(amount_v, device_h), device_h);
  // Without movement the actions would amount to a tap on whatever lies under the pointer, so an
  // empty list is returned and the caller sends nothing.
  if (ex == start.x && ey == start.y) return {};
  return {ActionItem::PointerDown(start.x, start.y), ActionItem::PointerMove(clampToInt(ex), clampToInt(ey), 200),
          ActionItem::PointerUp()};
}

bool debounceNavPress(std::map<std::int32_t, ControlClock::time_point>& last, std::int32_t keycode,
                      ControlClock::time_point now) {
  auto it = last.find(keycode);
  // True means that the press is to be ignored. An ignored press does not move the stored time, so
  // repeated presses still let one through each kNavDebounce. Each keycode has its own time.
  if (it == last.end() || now - it->second >= kNavDebounce) {
    last[keycode] = now;
    return false;
  }
  return true;
}

namespace {

// The handler's state. Its two tasks own it with the handler: closing only signals them, so a session that stops
// (on the one GLib thread every viewer shares, say) never waits for an item under way; the tasks end on their
// own, the item within its own limit, and the bridge's Shutdown waits for them.
class controlCore : public std::enable_shared_from_this<controlCore> {
 public:
  controlCore(std::shared_ptr<Bridge> b, std::string session_id, ControlTiming timing)
      : b_(std::move(b)), id_(std::move(session_id)), tag_("session " + id_), timing_(timing) {}
  controlCore(const controlCore&) = delete;
  controlCore& operator=(const controlCore&) = delete;

  // Starts the worker and the scroll task; false (and nothing runs) when either cannot be started.
  bool Start() {
    // Needs the object to be owned by a shared_ptr already, which is why starting is not part of
    // the constructor.
    auto self = shared_from_this();
    for (auto [task, what] :
         {std::pair{&controlCore::worker, "worker"}, std::pair{&controlCore::scrollTask, "scroll task"}}) {
      try {
        // The detached thread holds the core alive through `self`, and HoldShutdown is what makes
        // the bridge wait for it. Both are released when the task function returns.
        std::thread([self, task, hold = b_->HoldShutdown()] { (self.get()->*task)(); }).detach();
      } catch (const std::system_error& e) {
        base::Logf(tag_, "control {} not started: {}", what, e.what());
        // The first task may already be running when the second fails to start; closing makes it
        // end.
        Close();
        return false;
      }
    }
    return true;
  }

  void Close() {
    // Set before the queues close, so a task woken by the closing already sees it and leaves
    // without starting more work.
    quit_.store(true);
    ops_.Close();
    scrolls_.Close();
  }

  void Handle(std::span<const std::uint8_t> msg) {
    if (quit_.load()) return;
    std::visit(overloaded{
                   [](std::monostate) {},
                   [&](const KeyMessage& k) { handleKey(k); },
                   [&](const TextMessage& t) { enqueueText(t.Text); },
                   [&](const TouchMessage& t) { handleTouch(t); },
                   [&](const ScrollEvent& e) {
                     // A push can also fail because the queue has just been closed, and that is
                     // not worth a log line.
                     if (!scrolls_.TryPush(e) && !quit_.load()) {
                       base::Logf(tag_, "scroll queue full; wheel event dropped");
                     }
                   },
                   [&](const BackOrScreenOnMessage&) {
                     base::Logf(tag_, "BACK_OR_SCREEN_ON message ignored (Back arrives as keycode {})", 4);
                   },
                   [&](const UnknownMessage& u) {
                     base::Logf(tag_, "control message type={} len={} ignored", u.Type, u.Len);
                   },
               },
               parseControlMessage(msg));
  }

 private:
  using Clock = ControlClock;
  using Work = std::function<Status(const base::ContextPtr&)>;
  // One unit of device work; `what` serves only for log lines.
  struct wdaOp {
    std::string what;
    Work run;
  };

  void handleKey(const KeyMessage& k) {
    // Only action 0 does anything; each other action of a key is ignored, so one press does not
    // run twice.
    if (k.Action != 0) return;
    switch (k.Keycode) {
      case 3:
        // Capturing `this` is enough: the work runs on the worker, which holds the core alive.
        enqueue("home", [this](const base::ContextPtr& ctx) { return b_->wdaClient()->PressHome(ctx); });
        break;
      case 4:
        // Back and recents are debounced before they reach the queue, as a doubled press would go
        // back twice or switch apps twice. Home is not debounced.
        if (debounced(k.Keycode)) break;
        enqueue("back", [this](const base::ContextPtr& ctx) -> Status {
          auto size = b_->deviceBounds();
          if (!size) return base::Fail(size.error());
          return b_->wdaClient()->PerformActions(ctx, buildBackActions(size->Width, size->Height));
        });
        break;
      case 61:
        enqueueText("\t");
        break;
      case 66:
      case 160:
        enqueueText("\n");
        break;
      case 67:
        enqueueText("\b");
        break;
      case 187:
        if (debounced(k.Keycode)) break;
        enqueue("recents", [this](const base::ContextPtr& ctx) { return b_->wdaClient()->PressAppSwitcher(ctx); });
        break;
      default:
        base::Logf(tag_, "control keycode {} — not mapped on iOS", k.Keycode);
    }
  }

  void handleTouch(const TouchMessage& t) {
    switch (t.Action) {
      case kTouchDown:
        // A gesture still open (its up never came) is dropped.
        path_.assign(1, point{t.X, t.Y});
        // The video size at the start of the gesture scales all of it, so a size change halfway
        // does not bend the path.
        video_w_ = t.VideoW;
        video_h_ = t.VideoH;
        down_at_ = Clock::now();
        break;
      case kTouchMove:
        // An empty path means that no gesture is open, so moves and ups without a down are
        // ignored.
        if (!path_.empty()) appendTouchPoint(path_, {t.X, t.Y});
        break;
      case kTouchUp: {
        if (path_.empty()) return;
        appendTouchPoint(path_, {t.X, t.Y});
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - down_at_).count();
        // A 20 ms flick is stretched to 50 ms, and a drag held for 10 seconds is replayed in 5.
        const int duration = static_cast<int>(std::clamp<long long>(ms, 50, 5000));
        std::vector<point> path = std::move(path_);
        // A moved-from vector has no guaranteed content; clearing it makes sure that no gesture
        // counts as open.
        path_.clear();
        enqueue("touch", [this, path = std::move(path), duration, vw = video_w_, vh = video_h_](
                             const base::ContextPtr& ctx) -> Status {
          // Asked for on the worker, because reading the size may mean a request to the device,
          // which must not hold up message delivery.
          auto size = b_->deviceBounds();
          if (!size) return base::Fail(size.error());
          auto items = buildTouchActions(path, duration, vw, vh, size->Width, size->Height);
          if (items.empty()) return {};
          return b_->wdaClient()->PerformActions(ctx, items);
        });
        break;
      }
      default:
        break;
    }
  }

  bool debounced(std::int32_t keycode) {
    if (!debounceNavPress(last_button_, keycode, Clock::now())) return false;
    base::Logf(tag_, "nav button keycode {} debounced (<{})", keycode, base::FormatDuration(kNavDebounce));
    return true;
  }

  // Never waits: a full queue drops the item and says so.
  bool enqueue(const std::string& what, Work run) {
    if (ops_.TryPush(wdaOp{what, std::move(run)})) return true;
    if (!quit_.load()) base::Logf(tag_, "control queue full; {} dropped", what);
    return false;
  }

  void enqueueText(const std::string& text) {
    // Text typed while a send is still queued joins that send, so fast typing takes one queue
    // slot, not one per key: "a" and then "b" leave together as "ab".
    if (text.empty()) return;
    bool was_pending = false, full = false;
    {
      std::lock_guard lk(text_mu_);
      // The limit counts bytes, and a piece that does not fit is dropped whole, never cut in the
      // middle of a character.
      full = text_buf_.size() + text.size() > kMaxPendingText;
      if (!full) {
        text_buf_ += text;
        was_pending = text_pending_;
        text_pending_ = true;
      }
    }
    if (full) {
      base::Logf(tag_, "control text buffer full; {} bytes of text dropped", text.size());
      return;
    }
    if (was_pending) return;  // the queued send takes this text along
    if (!enqueue("text", [this](const base::ContextPtr& ctx) { return drainText(ctx); })) {
      // The text stays buffered and leaves with the next text typed.
      std::lock_guard lk(text_mu_);
      // Without this reset, later text would wait for a send that was never queued, and nothing
      // typed would arrive any more.
      text_pending_ = false;
    }
  }

  Status drainText(const base::ContextPtr& ctx) {
    std::string text;
    {
      std::lock_guard lk(text_mu_);
      // Buffer and flag change under one lock: text that arrives after this point sees no pending
      // send and queues its own. Typing happens after the lock is released, so the delivery task
      // is not held up by the device.
      text.swap(text_buf_);
      text_pending_ = false;
    }
    return b_->typeText(ctx, text);
  }

  void worker() {
    // Pop waits for work and returns nothing once the queue has closed, which ends the task. Items
    // run one at a time, so gestures never overlap.
    while (auto op = ops_.Pop()) {
      if (quit_.load()) return;  // queued work is abandoned with the session
      // Its own limit: a viewer leaving does not cut off a gesture under way.
      auto ctx = base::Context::WithTimeout(base::Context::Background(), timing_.item_limit);
      auto st = op->run(ctx);
      // A failed item is logged and the next one still runs.
      if (!st) base::Logf(tag_, "control {} failed: {}", op->what, st.error().message());
    }
  }

  // Merges wheel events into one swipe per burst: a burst ends timing_.scroll_burst after its first event, or at
  // once when an event lands more than 40 pixels from where it began.
  void scrollTask() {
    bool pending = false;
    ScrollEvent anchor;
    double amount_h = 0, amount_v = 0;
    Clock::time_point due{};
    auto flush = [&] {
      // Copies the burst by value, because the amounts are reset right below while the swipe may
      // still wait in the queue.
      enqueue("scroll", [this, a = anchor, ah = amount_h, av = amount_v](const base::ContextPtr& ctx) -> Status {
        auto size = b_->deviceBounds();
        if (!size) return base::Fail(size.error());
        auto items = buildScrollSwipe(a.X, a.Y, a.VideoW, a.VideoH, size->Width, size->Height, ah, av);
        if (items.empty()) return {};
        return b_->wdaClient()->PerformActions(ctx, items);
      });
      amount_h = amount_v = 0;
      pending = false;
    };
    while (!quit_.load()) {
      // Checked before each wait, so a steady stream of wheel events cannot put off a burst that
      // is due.
      if (pending && Clock::now() >= due) flush();
      // With a burst open, the wait ends when it is due; with none, there is nothing to time and
      // the task sleeps until an event comes.
      auto ev = pending ? scrolls_.PopFor(due - Clock::now()) : scrolls_.Pop();
      if (quit_.load()) return;
      // Nothing popped means that the burst's time ran out; the check at the top of the loop then
      // sends it.
      if (!ev) continue;
      if (pending && (std::llabs(std::int64_t{ev->X} - anchor.X) > kBurstJump ||
                      std::llabs(std::int64_t{ev->Y} - anchor.Y) > kBurstJump)) {
        // Closing the burst clears `pending`, so the same event goes on to open the next one at
        // its new position.
        flush();
      }
      if (!pending) {
        anchor = *ev;
        amount_h = amount_v = 0;
        // Set once, by the first event, and not extended by later ones, so the delay before a
        // swipe stays bounded.
        due = Clock::now() + timing_.scroll_burst;
      }
      // 2048 counts as one wheel step: two events of 1024 add up to 1.0, which buildScrollSwipe
      // turns into 100 pixels.
      amount_h += ev->HScroll / 2048.0;
      amount_v += ev->VScroll / 2048.0;
      pending = true;
    }
  }

  const std::shared_ptr<Bridge> b_;
  const std::string id_;
  const std::string tag_;
  const ControlTiming timing_;

  // Touched only by the channel's delivery task.
  std::vector<point> path_;
  std::uint16_t video_w_ = 0, video_h_ = 0;
  Clock::time_point down_at_{};
  std::map<std::int32_t, Clock::time_point> last_button_;

  // Text goes through this lock rather than the queue alone, since the delivery task adds to a
  // send that the worker may be about to take.
  std::mutex text_mu_;  // guards text_buf_, text_pending_ (delivery task and worker); no other lock taken under it
  std::string text_buf_;
  bool text_pending_ = false;

  base::BoundedQueue<ScrollEvent> scrolls_{kScrollCapacity};
  base::BoundedQueue<wdaOp> ops_{kOpsCapacity};
  std::atomic<bool> quit_{false};
};

// The part a session owns. Destroying it only signals the core, which lives on until both tasks
// have returned, so dropping the handler does not wait for the device.
class controlHandler final : public ControlHandler {
 public:
  explicit controlHandler(std::shared_ptr<controlCore> core) : core_(std::move(core)) {}
  ~controlHandler() override { core_->Close(); }
  controlHandler(const controlHandler&) = delete;
  controlHandler& operator=(const controlHandler&) = delete;

  void Handle(std::span<const std::uint8_t> msg) override { core_->Handle(msg); }
  void Quit() override { core_->Close(); }

 private:
  const std::shared_ptr<controlCore> core_;
};

}  // namespace

std::unique_ptr<ControlHandler> newControlHandler(std::shared_ptr<Bridge> b, std::string session_id,
                                                  ControlTiming timing) {
  // Callers must check for null: it is returned without a bridge and also when one of the two
  // tasks could not be started.
  if (!b) return nullptr;
  auto core = std::make_shared<controlCore>(std::move(b), std::move(session_id), timing);
  if (!core->Start()) return nullptr;
  return std::make_unique<controlHandler>(std::move(core));
}

}  // namespace nolvo::bridge
