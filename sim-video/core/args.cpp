/*
 * Turns the helper's argument words into Options and holds the small text functions that start-up
 * and the client commands share. ParseArgs walks the words as option and value pairs, reading
 * numbers through ReadInt32 and lower-casing the codec so that CodecCode can compare exact names
 * later. Limits are checked once, after the walk, on the values that remain.
 */
#include "args.h"

#include <cctype>
#include <limits>

#include "log.h"
#include "platform.h"

namespace nolvo::simhelper {

const char* const kUsage =
    "usage: nolvo-sim-video --udid <UDID> --port <tcp|0> [--fps 60] [--bitrate 6000000]\n"
    "                       [--codec h264|h265] [--width W] [--height H]\n"
    "                       [--parent-pid P] [--verbose]\n";

std::int32_t ReadInt32(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // The bound is one past the positive limit so that 2147483648 survives for a minus sign to
    // turn into the 32-bit minimum. Leaving here also keeps v far from 64-bit overflow, however
    // many digits follow.
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) break;  // saturated either way
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

bool ParseArgs(const std::vector<std::string>& a, Options* o) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    if (arg == "--verbose") {
      o->verbose = true;
      continue;
    }
    if (i + 1 == a.size()) return false;  // an option without its value, or an unknown last word
    const std::string& v = a[i + 1];
    if (arg == "--udid") {
      o->udid = v;
    } else if (arg == "--port") {
      o->port = ReadInt32(v);
    } else if (arg == "--fps") {
      o->fps = ReadInt32(v);
    } else if (arg == "--bitrate") {
      o->bitrate = ReadInt32(v);
    } else if (arg == "--codec") {
      o->codec = ToLower(v);
    } else if (arg == "--width") {
      o->width = ReadInt32(v);
    } else if (arg == "--height") {
      o->height = ReadInt32(v);
    } else if (arg == "--parent-pid") {
      o->parent_pid = ReadInt32(v);
    } else {
      return false;
    }
    ++i;
  }
  if (o->verbose) gVerbose = true;
  // The port defaults to -1, so leaving out --port fails here while an explicit 0 passes. A frame
  // rate or bitrate without digits reads as 0 and is refused. A repeated option keeps its last
  // value.
  return !o->udid.empty() && o->port >= 0 && o->fps >= 1 && o->bitrate >= 1;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string ToLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::uint32_t> CodecCode(const std::string& c) {
  if (c == "h264" || c == "avc") return kCodecAVC1;
  if (c == "h265" || c == "hevc") return kCodecHVC1;
  return std::nullopt;
}

}  // namespace nolvo::simhelper
