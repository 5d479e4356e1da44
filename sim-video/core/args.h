// The helper's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolvo::simhelper {

struct Options {
  std::string udid;
  int port = -1;
  int fps = 60;
  int bitrate = 6'000'000;
  std::string codec = "h264";  // lower-cased
  int width = 0;
  int height = 0;
  int parent_pid = 0;
  bool verbose = false;
};

// Decimal as the C library reads it: leading white space and a sign allowed, stops at the first non-digit, no
// digits reads as 0, overflow saturates at the 32-bit limits.
std::int32_t ReadInt32(std::string_view text);

// The arguments after the program name. False on a command-line error (the caller prints kUsage, status 2).
// Sets gVerbose when --verbose is present.
bool ParseArgs(const std::vector<std::string>& args, Options* out);

// 'avc1' for "h264"/"avc", 'hvc1' for "h265"/"hevc" (already lower-cased); nullopt for anything else.
std::optional<std::uint32_t> CodecCode(const std::string& codec);

extern const char* const kUsage;

// White space and line ends removed from both ends.
std::string TrimSpace(std::string_view s);
// ASCII letters lower-cased.
std::string ToLower(std::string s);

}  // namespace nolvo::simhelper
