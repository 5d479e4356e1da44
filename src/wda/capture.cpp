/*
 * Builds the start request for a screen capture, reads the runner's answer into a CaptureSession
 * and writes such a record back out as JSON.
 */
#include "wda/capture.h"

namespace nolvo::wda {

base::Json CaptureStartBody(const CaptureConfig& cfg) {
  base::Json body = {
      {"width", cfg.Width},
      {"height", cfg.Height},
      {"codec", cfg.Codec.empty() ? "h264" : cfg.Codec},
      {"framing", "scrcpy"},
  };
  // An unset rate is left out of the request; it is not sent as 0.
  if (cfg.FPS > 0) body["fps"] = cfg.FPS;
  if (cfg.Bitrate > 0) body["bitrate"] = cfg.Bitrate;
  return body;
}

base::Result<CaptureSession> CaptureSessionFromJson(const base::Json& v) {
  CaptureSession s;
  // The fields are filled straight into s, and Finish gives one status for the whole chain, so a
  // failure drops the partly filled record.
  auto st = base::JsonFields(v)
                .Int("id", s.ID)
                .Str("codec", s.Codec)
                .Str("framing", s.Framing)
                .Int("width", s.Width)
                .Int("height", s.Height)
                .Int("fps", s.FPS)
                .Int("bitrate", s.Bitrate)
                .Int("port", s.Port)
                .Int("clients", s.Clients)
                .Str("source", s.Source)
                .Finish();
  if (!st) return base::Fail(st.error());
  return s;
}

base::OrderedJson ToJson(const CaptureSession& s) {
  return base::OrderedJson{{"id", s.ID},           {"codec", s.Codec}, {"framing", s.Framing},
                           {"width", s.Width},     {"height", s.Height}, {"fps", s.FPS},
                           {"bitrate", s.Bitrate}, {"port", s.Port},   {"clients", s.Clients},
                           {"source", s.Source}};
}

}  // namespace nolvo::wda
