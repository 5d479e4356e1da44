// The capture request and the record of a running capture, as the WDA runner's screen capture service speaks them.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"

namespace nolvo::wda {

// Request of StartCapture. Codec is not sent as is: empty means "h264".
struct CaptureConfig {
  int Width = 0;    // JSON "width"
  int Height = 0;   // "height"
  int FPS = 0;      // "fps", sent only when > 0
  int Bitrate = 0;  // "bitrate" in bits per second, sent only when > 0
  std::string Codec;  // "h264" or "h265"

  bool operator==(const CaptureConfig&) const = default;
};

// A running capture as the runner reports it.
struct CaptureSession {
  std::int64_t ID = 0;        // "id", positive
  std::string Codec;          // "codec": "h264" or "h265"
  std::string Framing;        // "framing": "scrcpy" or "annexb"
  int Width = 0;              // "width"
  int Height = 0;             // "height"
  int FPS = 0;                // "fps"
  std::int64_t Bitrate = 0;   // "bitrate"
  int Port = 0;               // "port": TCP port of the framed video on the runner's host
  int Clients = 0;            // "clients": connected readers
  std::string Source;         // "source": "replaykit" or "screenshot"

  bool operator==(const CaptureSession&) const = default;
};

// The body of a start request: width, height, codec and framing always, fps and bitrate when positive
// (keys in alphabetical order).
base::Json CaptureStartBody(const CaptureConfig& cfg);

// Lenient decode (keys without regard to case, missing or null keys leave zero values).
base::Result<CaptureSession> CaptureSessionFromJson(const base::Json& v);
// Every field, keys in the order of the record.
base::OrderedJson ToJson(const CaptureSession& s);

}  // namespace nolvo::wda

// "{ID:7 Codec:h264 Framing:scrcpy Width:1170 Height:2532 FPS:60 Bitrate:8000000 Port:0 Clients:0 Source:replaykit}"
template <>
struct fmt::formatter<nolvo::wda::CaptureSession> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolvo::wda::CaptureSession& s, Ctx& ctx) const {
    return fmt::format_to(ctx.out(),
                          "{{ID:{} Codec:{} Framing:{} Width:{} Height:{} FPS:{} Bitrate:{} Port:{} Clients:{} Source:{}}}",
                          s.ID, s.Codec, s.Framing, s.Width, s.Height, s.FPS, s.Bitrate, s.Port, s.Clients, s.Source);
  }
};
