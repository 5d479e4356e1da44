#include "bridge/rtcp.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "bridge/media_runtime.h"

namespace nolvo::bridge {

ViewerFeedback parseViewerRTCP(GstBuffer* buf) {
  ViewerFeedback out;
  // Lengths that add up to the packet, version 2, padding only at the end; feedback may come alone (RFC 5506).
  if (!gst_rtcp_buffer_validate_reduced(buf)) return out;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buf, GST_MAP_READ, &rtcp)) return out;
  GstRTCPPacket pkt;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &pkt); more; more = gst_rtcp_packet_move_to_next(&pkt)) {
    out.any = true;
    if (const GstRTCPType type = gst_rtcp_packet_get_type(&pkt); type == GST_RTCP_TYPE_SR || type == GST_RTCP_TYPE_RR) {
      // The library reads blocks up to the end of the whole compound packet: each must lie inside its own.
      const guint count = gst_rtcp_packet_get_rb_count(&pkt);
      const guint need = (type == GST_RTCP_TYPE_SR ? 6 : 1) + 6 * count;
      if (gst_rtcp_packet_get_length(&pkt) < need) {
        gst_rtcp_buffer_unmap(&rtcp);
        return {};
      }
      for (guint i = 0; i < count; ++i) {
        ReportBlock b;
        gint32 lost = 0;
        gst_rtcp_packet_get_rb(&pkt, i, &b.ssrc, &b.fraction_lost, &lost, &b.highest_seq, &b.jitter, &b.lsr, &b.dlsr);
        b.cumulative_lost = lost;
        out.reports.push_back(b);
      }
      continue;
    }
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

std::uint64_t NTPTime(std::chrono::system_clock::time_point t) {
  // 2,208,988,800 s from 1900 to the Unix epoch.
  constexpr std::uint64_t kEpoch = 2208988800ull;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const auto secs = std::uint64_t(us / 1000000), frac_us = std::uint64_t(us % 1000000);
  return ((secs + kEpoch) << 32) | ((frac_us << 32) / 1000000);
}

std::vector<std::uint8_t> BuildSenderReport(const SenderInfo& s, std::string_view cname) {
  std::vector<std::uint8_t> b;
  auto u32 = [&](std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(std::uint8_t(v >> sh));
  };
  // SR: header (no report blocks, length 6 words), SSRC, NTP, RTP time, packet and octet counts.
  b.insert(b.end(), {0x80, 200, 0, 6});
  u32(s.ssrc);
  u32(std::uint32_t(s.ntp >> 32));
  u32(std::uint32_t(s.ntp));
  u32(s.rtp_ts);
  u32(s.packets);
  u32(s.octets);
  // SDES: one chunk, the SSRC, a CNAME item, then the end item and zeros up to a word boundary.
  const std::size_t sdes = b.size();
  const std::size_t n = std::min<std::size_t>(cname.size(), 255);
  b.insert(b.end(), {0x81, 202, 0, 0});
  u32(s.ssrc);
  b.push_back(1);
  b.push_back(std::uint8_t(n));
  b.insert(b.end(), cname.begin(), cname.begin() + std::ptrdiff_t(n));
  b.push_back(0);
  while (b.size() % 4) b.push_back(0);
  const std::size_t words = (b.size() - sdes) / 4 - 1;
  b[sdes + 2] = std::uint8_t(words >> 8);
  b[sdes + 3] = std::uint8_t(words);
  return b;
}

std::optional<std::chrono::microseconds> RoundTrip(std::uint32_t arrival, std::uint32_t lsr, std::uint32_t dlsr) {
  if (lsr == 0) return std::nullopt;
  // Modulo 2^32 (the compact form wraps every 18 hours); a delay that lands before the report is no measurement.
  const std::uint32_t since = arrival - lsr;
  if (since < dlsr || since - dlsr >= 0x80000000u) return std::nullopt;
  return std::chrono::microseconds((std::uint64_t(since - dlsr) * 1000000) >> 16);
}

}  // namespace nolvo::bridge
