// The viewer's "control" data channel: small binary messages (keys, text, touches, wheel events) in video pixels,
// turned into WDA requests in device pixels and run one at a time on a worker of the viewer's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bridge/session_host.h"
#include "wda/actions.h"

namespace nolvo::bridge {

class Bridge;

struct point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const point&) const = default;
};

// One wheel event; HScroll and VScroll are fixed point, 2048 per wheel step.
struct ScrollEvent {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::uint16_t VideoW = 0;
  std::uint16_t VideoH = 0;
  std::int16_t HScroll = 0;
  std::int16_t VScroll = 0;
  bool operator==(const ScrollEvent&) const = default;
};

// Messages as they come off the wire.
//
//   key    0 | action u8 | keycode i32le | 8 unread                                    >= 14 bytes
//   text   1 | n i32le | n bytes of UTF-8                                             >= 5 + n bytes
//   touch  2 | action u8 | pointer u64be | x i32le | y i32le | vw u16le | vh u16le | 10 unread   >= 32 bytes
//   scroll 3 | x i32le | y i32le | vw u16le | vh u16le | h i16le | v i16le | 4 unread             >= 21 bytes
struct KeyMessage {
  std::uint8_t Action = 0;  // 0 press
  std::int32_t Keycode = 0;  // Android key codes
  bool operator==(const KeyMessage&) const = default;
};
struct TextMessage {
  std::string Text;
  bool operator==(const TextMessage&) const = default;
};
enum : std::uint8_t { kTouchDown = 0, kTouchUp = 1, kTouchMove = 2 };
struct TouchMessage {
  std::uint8_t Action = 0;
  std::uint64_t PointerID = 0;  // one finger only: read, not used
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::uint16_t VideoW = 0;
  std::uint16_t VideoH = 0;
  bool operator==(const TouchMessage&) const = default;
};
// Type 4: the viewer's Back arrives as a keycode as well, so this one is only logged.
struct BackOrScreenOnMessage {
  bool operator==(const BackOrScreenOnMessage&) const = default;
};
struct UnknownMessage {
  std::uint8_t Type = 0;
  std::size_t Len = 0;
  bool operator==(const UnknownMessage&) const = default;
};
// monostate: malformed or empty, dropped without a word.
using ControlMessage =
    std::variant<std::monostate, KeyMessage, TextMessage, TouchMessage, ScrollEvent, BackOrScreenOnMessage, UnknownMessage>;

ControlMessage parseControlMessage(std::span<const std::uint8_t> msg);

// Video pixels to device pixels (truncating); unchanged when either size is unknown.
point scalePoint(point p, std::uint16_t video_w, std::uint16_t video_h, int device_w, int device_h);

// A path that never strays more than 10 pixels from its first point on either axis.
bool isTap(const std::vector<point>& path);

// Points a gesture's path holds at most. Past it the path is thinned, not cut: every second point goes (the first
// stays), so a long drag keeps its shape and a viewer cannot make the path grow without bound.
inline constexpr std::size_t kMaxTouchPath = 4096;
void appendTouchPoint(std::vector<point>& path, point p);

// Typed text held while a send is queued, at most; text beyond it is dropped and logged.
inline constexpr std::size_t kMaxPendingText = 1u << 20;

// One finger's gesture: a tap (down, 60 ms pause, up) or a drag of at most 24 moves sharing duration_ms.
std::vector<wda::ActionItem> buildTouchActions(const std::vector<point>& path, int duration_ms, std::uint16_t video_w,
                                               std::uint16_t video_h, int device_w, int device_h);

// A wheel burst as a 200 ms swipe, 100 device pixels per wheel step, at most 3/5 of the screen; empty when the
// finger would not move.
std::vector<wda::ActionItem> buildScrollSwipe(std::int32_t x, std::int32_t y, std::uint16_t video_w,
                                              std::uint16_t video_h, int device_w, int device_h, double amount_h,
                                              double amount_v);

using ControlClock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kNavDebounce{300};

// True when a press of keycode at now comes less than kNavDebounce after the key's last accepted press; an
// accepted press is stored, a dropped one is not (a held key repeating every 200 ms gets through every 400 ms).
bool debounceNavPress(std::map<std::int32_t, ControlClock::time_point>& last, std::int32_t keycode,
                      ControlClock::time_point now);

// Timing constants; tests lengthen the burst window to make merging independent of scheduling.
struct ControlTiming {
  std::chrono::milliseconds scroll_burst{60};
  std::chrono::milliseconds item_limit{20000};
};

// The handler of one viewer; null when its tasks cannot be started. Quit abandons queued work and returns at once:
// an item already running finishes within its own time limit, and the bridge's Shutdown waits for it. The bridge
// is held until the handler's tasks have ended.
std::unique_ptr<ControlHandler> newControlHandler(std::shared_ptr<Bridge> b, std::string session_id,
                                                  ControlTiming timing = {});

}  // namespace nolvo::bridge
