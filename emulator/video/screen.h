// What the emulated phone shows, and the renderer that draws it at any output size.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "emulator/video/frame.h"

namespace nolvo::emulator {

struct TouchMark {
  int x = 0, y = 0;  // device pixels
  bool down = false;  // still pressed when drawn
};

// The visible state of one emulated device. Plain value: the runner keeps one under its lock and hands the
// renderer a copy per frame.
struct ScreenState {
  std::string device_name = "iPhone";
  int device_width = 1170;   // device pixels
  int device_height = 2532;
  std::string foreground_app = "SpringBoard";
  std::string typed_text;          // everything typed since the last clear (tail shown)
  std::string last_action;         // one line naming the most recent action
  std::deque<TouchMark> touches;   // newest last, capped by AddTouch
  bool busy = false;               // a region of fresh noise every frame (the device's busy_screen)

  static constexpr std::size_t kMaxTouches = 24;
  void AddTouch(int x, int y, bool down);
};

// Draws the phone screen into f (any size; layout scales with the width). capture_us goes into the time
// strip, wall_us is shown as the clock, frame_no as the counter and drives the moving bar.
void RenderScreen(const ScreenState& s, Frame& f, std::uint64_t capture_us, std::uint64_t wall_us,
                  std::uint64_t frame_no);

}  // namespace nolvo::emulator
