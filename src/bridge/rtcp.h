// The viewer's RTCP as the session reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bridge/rtp_out.h"

typedef struct _GstBuffer GstBuffer;

namespace nolvo::bridge {

// What one compound RTCP packet from a viewer carries for the session: picture-loss indications, full intra
// requests, receiver-estimated maximum bitrates (bits per second, truncated) and the packets its NACKs report lost
// (at most kMaxNACKed; the rest are left out).
struct ViewerFeedback {
  bool any = false;  // at least one RTCP packet
  int pli = 0, fir = 0;
  std::vector<std::int64_t> remb;
  std::vector<RTPOut::NACKed> nack;
};
inline constexpr std::size_t kMaxNACKed = 512;
ViewerFeedback parseViewerRTCP(std::span<const std::uint8_t> packet);
// The same from a buffer GStreamer handed over (the RTP session's on-receiving-rtcp).
ViewerFeedback parseViewerRTCP(GstBuffer* buf);

}  // namespace nolvo::bridge
