#include "bridge/rtcp.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "bridge/media_runtime.h"

namespace nolvo::bridge {

ViewerFeedback parseViewerRTCP(GstBuffer* buf) {
  ViewerFeedback out;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buf, GST_MAP_READ, &rtcp)) return out;
  GstRTCPPacket pkt;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &pkt); more; more = gst_rtcp_packet_move_to_next(&pkt)) {
    out.any = true;
    if (gst_rtcp_packet_get_type(&pkt) == GST_RTCP_TYPE_RTPFB &&
        gst_rtcp_packet_fb_get_type(&pkt) == GST_RTCP_RTPFB_TYPE_NACK) {
      // Generic NACK: per 32-bit word a lost packet's number and a bitmask of the 16 after it also lost.
      const std::uint32_t ssrc = gst_rtcp_packet_fb_get_media_ssrc(&pkt);
      const guint8* fci = gst_rtcp_packet_fb_get_fci(&pkt);
      const guint16 words = gst_rtcp_packet_fb_get_fci_length(&pkt);
      for (guint16 w = 0; fci && w < words && out.nack.size() < kMaxNACKed; ++w) {
        const std::uint16_t pid = std::uint16_t((fci[4 * w] << 8) | fci[4 * w + 1]);
        const std::uint16_t blp = std::uint16_t((fci[4 * w + 2] << 8) | fci[4 * w + 3]);
        out.nack.push_back({ssrc, pid});
        for (int b = 0; b < 16 && out.nack.size() < kMaxNACKed; ++b) {
          if (blp & (1u << b)) out.nack.push_back({ssrc, std::uint16_t(pid + b + 1)});
        }
      }
      continue;
    }
    if (gst_rtcp_packet_get_type(&pkt) != GST_RTCP_TYPE_PSFB) continue;
    switch (gst_rtcp_packet_fb_get_type(&pkt)) {
      case GST_RTCP_PSFB_TYPE_PLI: ++out.pli; break;
      case GST_RTCP_PSFB_TYPE_FIR: ++out.fir; break;
      case GST_RTCP_PSFB_TYPE_AFB: {
        // REMB: "REMB", number of SSRCs, 6-bit exponent and 18-bit mantissa, then the SSRCs.
        const guint8* fci = gst_rtcp_packet_fb_get_fci(&pkt);
        if (!fci || gst_rtcp_packet_fb_get_fci_length(&pkt) < 2 || std::memcmp(fci, "REMB", 4) != 0) break;
        int exp = fci[5] >> 2;
        std::uint64_t mantissa = (std::uint64_t(fci[5] & 3) << 16) | (std::uint64_t(fci[6]) << 8) | fci[7];
        long double bps = std::ldexp(static_cast<long double>(mantissa), exp);
        out.remb.push_back(bps >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())
                               ? std::numeric_limits<std::int64_t>::max()
                               : static_cast<std::int64_t>(bps));
        break;
      }
      default: break;
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  return out;
}

ViewerFeedback parseViewerRTCP(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return {};
  MediaRuntime::Get();  // GStreamer initialised
  GstBuffer* buf = gst_buffer_new_memdup(packet.data(), packet.size());
  ViewerFeedback f = parseViewerRTCP(buf);
  gst_buffer_unref(buf);
  return f;
}

}  // namespace nolvo::bridge
