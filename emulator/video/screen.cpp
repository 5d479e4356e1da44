#include "emulator/video/screen.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "emulator/video/timestrip.h"

namespace nolvo::emulator {

void ScreenState::AddTouch(int x, int y, bool down) {
  touches.push_back({x, y, down});
  while (touches.size() > kMaxTouches) touches.pop_front();
}

namespace {

// A background tint per foreground app, so app switches are visible at a glance.
Yuv AppTint(const std::string& app) {
  std::size_t h = std::hash<std::string>{}(app);
  return Yuv::FromRGB(30 + static_cast<int>(h % 60), 40 + static_cast<int>((h >> 8) % 60),
                      70 + static_cast<int>((h >> 16) % 80));
}

std::string ClockText(std::uint64_t wall_us) {
  std::time_t secs = static_cast<std::time_t>(wall_us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03} UTC", tm.tm_hour, tm.tm_min, tm.tm_sec, (wall_us / 1000) % 1000);
}

// Splits text into lines of at most `cols` characters, keeping the last `rows` lines.
std::vector<std::string> WrapTail(const std::string& text, int cols, int rows) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n' || static_cast<int>(cur.size()) >= cols) {
      lines.push_back(cur);
      cur.clear();
      if (c == '\n') continue;
    }
    cur.push_back(static_cast<unsigned char>(c) < 32 ? ' ' : c);
  }
  lines.push_back(cur);
  if (static_cast<int>(lines.size()) > rows) lines.erase(lines.begin(), lines.end() - rows);
  return lines;
}

}  // namespace

void RenderScreen(const ScreenState& s, Frame& f, std::uint64_t capture_us, std::uint64_t wall_us,
                  std::uint64_t frame_no) {
  const int W = f.width(), H = f.height();
  const int unit = std::max(1, W / 130);  // one font pixel for body text
  const int line = (7 + 4) * unit;
  const Yuv ink = kWhite, dim = Yuv::FromRGB(170, 180, 200), accent = Yuv::FromRGB(255, 200, 40);

  f.Fill(AppTint(s.foreground_app));
  int y = StripHeight(W) + unit * 3;

  // Status bar: clock left, frame counter right.
  f.DrawText(unit * 3, y, ClockText(wall_us), unit, ink);
  std::string counter = fmt::format("#{}", frame_no);
  f.DrawText(W - unit * 3 - Frame::TextWidth(counter, unit), y, counter, unit, ink);
  y += line * 2;

  // Something that moves every frame: a block sweeping across a track.
  const int track_h = unit * 6;
  f.FillRect(0, y, W, track_h, Yuv::FromRGB(20, 20, 30));
  int block = track_h * 2;
  int span = std::max(1, W - block);
  int pos = static_cast<int>((frame_no * static_cast<std::uint64_t>(unit * 4)) % (2 * span));
  if (pos > span) pos = 2 * span - pos;
  f.FillRect(pos, y, block, track_h, accent);
  y += track_h + line;

  int name_scale = unit * 2;
  while (name_scale > 1 && Frame::TextWidth(s.device_name, name_scale) > W - unit * 6) --name_scale;
  f.DrawText(unit * 3, y, s.device_name, name_scale, ink);
  y += line * 2;
  f.DrawText(unit * 3, y, fmt::format("{}X{}", s.device_width, s.device_height), unit, dim);
  y += line * 2;
  f.DrawText(unit * 3, y, "APP: " + s.foreground_app, unit, ink);
  y += line * 2;

  // Typed text in a box.
  const int cols = std::max(1, (W - unit * 10) / (6 * unit));
  const int rows = 6;
  f.StrokeRect(unit * 3, y, W - unit * 6, rows * line + unit * 4, std::max(1, unit / 2), dim);
  int ty = y + unit * 2;
  for (const auto& l : WrapTail(s.typed_text, cols, rows)) {
    f.DrawText(unit * 5, ty, l, unit, ink);
    ty += line;
  }
  y += rows * line + unit * 6;
  if (!s.last_action.empty()) {
    std::string a = s.last_action.substr(0, static_cast<std::size_t>(cols));
    f.DrawText(unit * 3, y, a, unit, dim);
  }

  // The busy region: 4x4-pixel cells of fresh noise each frame, from below the text to above the home
  // indicator. Its entropy is far above any bitrate a device stream is given, so the encoder always spends its
  // whole target here, as it would on video playing on a phone.
  if (s.busy) {
    const int top = std::min(H, y + line * 2) & ~1, bottom = std::max(top, H - unit * 8) & ~1;
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (frame_no * 0xD1B54A32D192ED03ull);
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (int cy = top; cy + 4 <= bottom; cy += 4) {
      for (int cx = 0; cx + 4 <= W; cx += 4) {
        const std::uint64_t r = next();
        const auto luma = static_cast<std::uint8_t>(16 + (r & 0xFF) * 219 / 255);
        for (int dy = 0; dy < 4; ++dy) std::memset(f.plane(0) + static_cast<std::ptrdiff_t>(cy + dy) * f.stride(0) + cx, luma, 4);
        for (int p = 1; p <= 2; ++p) {
          const auto chroma = static_cast<std::uint8_t>(16 + ((r >> (8 * p)) & 0xFF) * 224 / 255);
          for (int dy = 0; dy < 2; ++dy) {
            std::memset(f.plane(p) + static_cast<std::ptrdiff_t>(cy / 2 + dy) * f.stride(p) + cx / 2, chroma, 2);
          }
        }
      }
    }
  }

  // Touch markers, scaled from device pixels to the picture.
  const double sx = s.device_width > 0 ? static_cast<double>(W) / s.device_width : 1.0;
  const double sy = s.device_height > 0 ? static_cast<double>(H) / s.device_height : 1.0;
  const int r = unit * 5;
  for (const auto& t : s.touches) {
    int cx = static_cast<int>(t.x * sx), cy = static_cast<int>(t.y * sy);
    Yuv c = t.down ? accent : Yuv::FromRGB(255, 80, 80);
    f.StrokeRect(cx - r, cy - r, 2 * r, 2 * r, std::max(1, unit / 2), c);
    f.FillRect(cx - unit, cy - unit, 2 * unit, 2 * unit, c);
  }

  // Home indicator.
  f.FillRect(W / 3, H - unit * 4, W / 3, unit, ink);
  // Last, so nothing drawn above (a touch near the top edge) can corrupt the machine-readable time.
  DrawTimeStrip(f, capture_us);
}

}  // namespace nolvo::emulator
