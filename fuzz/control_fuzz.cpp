// The viewer's control channel: each message through the parser (held to the encoders the tests use, on every
// byte the parser reads), then touch paths and wheel bursts through the gesture builders the way the handler
// feeds them.
//
// Input: byte 0 picks the device size and byte 1 the gesture's duration; then messages, each as a length byte and
// that many bytes (fewer at the end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "bridge/control.h"
#include "control_messages.h"
#include "fuzz_check.h"

namespace {

using namespace nolvo::bridge;
namespace msg = nolvo::testing;
using nolvo::wda::ActionItem;

struct Size {
  int w, h;
};
// Unknown (0), tiny, and the point and pixel sizes of real phones and tablets.
constexpr Size kSizes[] = {{0, 0}, {1, 1}, {390, 844}, {1170, 2532}, {2048, 2732}, {844, 390}};

bool samePrefix(std::span<const std::uint8_t> a, const msg::ControlBytes& b, std::size_t from, std::size_t to) {
  return a.size() >= to && b.size() >= to && std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
}

std::uint64_t u64be(std::span<const std::uint8_t> b, std::size_t off) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[off + i];
  return v;
}

// What the parser read is what an encoder writes for the same values.
void checkParsed(std::span<const std::uint8_t> m, const ControlMessage& parsed) {
  const std::size_t n = m.size();
  if (std::holds_alternative<std::monostate>(parsed)) {
    FUZZ_CHECK(n == 0 || (m[0] == 0 && n < 14) || m[0] == 1 || (m[0] == 2 && n < 32) || (m[0] == 3 && n < 21));
  } else if (auto* k = std::get_if<KeyMessage>(&parsed)) {
    FUZZ_CHECK(m[0] == 0 && n >= 14);
    FUZZ_CHECK(samePrefix(m, msg::Key(k->Action, k->Keycode), 0, 6));
  } else if (auto* t = std::get_if<TextMessage>(&parsed)) {
    FUZZ_CHECK(m[0] == 1 && n >= 5 + t->Text.size());
    FUZZ_CHECK(samePrefix(m, msg::Text(t->Text), 0, 5 + t->Text.size()));
  } else if (auto* t = std::get_if<TouchMessage>(&parsed)) {
    FUZZ_CHECK(m[0] == 2 && n >= 32);
    const auto enc = msg::Touch(t->Action, t->X, t->Y, t->VideoW, t->VideoH);
    FUZZ_CHECK(samePrefix(m, enc, 0, 2) && samePrefix(m, enc, 10, 22));
    FUZZ_CHECK(t->PointerID == u64be(m, 2));
  } else if (auto* s = std::get_if<ScrollEvent>(&parsed)) {
    FUZZ_CHECK(m[0] == 3 && n >= 21);
    FUZZ_CHECK(samePrefix(m, msg::Scroll(s->X, s->Y, s->VideoW, s->VideoH, s->HScroll, s->VScroll), 0, 17));
  } else if (std::holds_alternative<BackOrScreenOnMessage>(parsed)) {
    FUZZ_CHECK(m[0] == 4);
  } else {
    const auto& u = std::get<UnknownMessage>(parsed);
    FUZZ_CHECK(m[0] >= 5 && u.Type == m[0] && u.Len == n);
  }
}

void checkTouchActions(const std::vector<ActionItem>& items) {
  FUZZ_CHECK(items.size() >= 3 && items.size() <= 26);
  FUZZ_CHECK(items.front().Type == "pointerDown" && items.back().Type == "pointerUp");
  for (const auto& a : items) {
    if (a.Type == "pointerMove") FUZZ_CHECK(a.Duration && *a.Duration >= 1);
  }
}

void checkScroll(const std::vector<ActionItem>& items, Size dev) {
  if (items.empty()) return;
  FUZZ_CHECK(items.size() == 3 && items[1].Type == "pointerMove");
  // However far the wheel turned, the finger stays on the screen.
  if (dev.w > 0 && dev.h > 0) {
    FUZZ_CHECK(*items[1].X >= 0 && *items[1].X < dev.w);
    FUZZ_CHECK(*items[1].Y >= 0 && *items[1].Y < dev.h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Size dev = kSizes[data[0] % std::size(kSizes)];
  const int duration = std::clamp(data[1] * 20, 50, 5000);
  std::span<const std::uint8_t> rest(data + 2, size - 2);

  std::vector<point> path;
  std::uint16_t vw = 0, vh = 0;
  bool scrolling = false;
  ScrollEvent anchor;
  double amount_h = 0, amount_v = 0;
  auto flushScroll = [&] {
    if (!scrolling) return;
    checkScroll(buildScrollSwipe(anchor.X, anchor.Y, anchor.VideoW, anchor.VideoH, dev.w, dev.h, amount_h, amount_v),
                dev);
    scrolling = false;
  };

  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
    const auto m = rest.subspan(1, n);
    rest = rest.subspan(1 + n);
    const ControlMessage parsed = parseControlMessage(m);
    checkParsed(m, parsed);

    if (auto* t = std::get_if<TouchMessage>(&parsed)) {
      (void)scalePoint({t->X, t->Y}, t->VideoW, t->VideoH, dev.w, dev.h);
      if (t->Action == kTouchDown) {
        path.assign(1, point{t->X, t->Y});
        vw = t->VideoW;
        vh = t->VideoH;
      } else if (t->Action == kTouchMove && !path.empty()) {
        path.push_back({t->X, t->Y});
      } else if (t->Action == kTouchUp && !path.empty()) {
        path.push_back({t->X, t->Y});
        (void)isTap(path);
        checkTouchActions(buildTouchActions(path, duration, vw, vh, dev.w, dev.h));
        path.clear();
      }
    } else if (auto* s = std::get_if<ScrollEvent>(&parsed)) {
      if (scrolling && (std::llabs(std::int64_t{s->X} - anchor.X) > 40 || std::llabs(std::int64_t{s->Y} - anchor.Y) > 40)) {
        flushScroll();
      }
      if (!scrolling) {
        anchor = *s;
        amount_h = amount_v = 0;
        scrolling = true;
      }
      amount_h += s->HScroll / 2048.0;
      amount_v += s->VScroll / 2048.0;
    } else if (!std::holds_alternative<std::monostate>(parsed)) {
      flushScroll();  // a burst's time runs out while other messages arrive
    }
  }
  flushScroll();
  if (!path.empty()) checkTouchActions(buildTouchActions(path, duration, vw, vh, dev.w, dev.h));
  return 0;
}
