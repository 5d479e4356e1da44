// RTCP (RFC 3550, 4585) between a session and its viewer: what the viewer's compound packets carry for the session,
// and the sender reports the session's own send path writes for the streams it sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bridge/rtp_out.h"

typedef struct _GstBuffer GstBuffer;

namespace nolvo::bridge {

// A reception report block (of a receiver or sender report): how one SSRC's packets reached the reporter.
struct ReportBlock {
  std::uint32_t ssrc = 0;            // the stream reported on
  std::uint8_t fraction_lost = 0;    // since the last report, in 1/256
  std::int32_t cumulative_lost = 0;  // 24-bit signed
  std::uint32_t highest_seq = 0;     // extended highest sequence number received
  std::uint32_t jitter = 0;          // in RTP time units
  std::uint32_t lsr = 0;             // the middle 32 bits of the last sender report's NTP time; 0: none yet
  std::uint32_t dlsr = 0;            // delay since that report, in 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

// What one compound RTCP packet from a viewer carries for the session: picture-loss indications, full intra
// requests, receiver-estimated maximum bitrates (bits per second, truncated), the packets its NACKs report lost
// (at most kMaxNACKed; the rest are left out) and the report blocks of its receiver and sender reports. A packet
// that is not a valid compound packet (a length running past its end, report blocks beyond their packet, a first
// packet that is not RTCP) carries nothing.
struct ViewerFeedback {
  bool any = false;  // at least one RTCP packet
  int pli = 0, fir = 0;
  std::vector<std::int64_t> remb;
  std::vector<RTPOut::NACKed> nack;
  std::vector<ReportBlock> reports;
};
inline constexpr std::size_t kMaxNACKed = 512;
ViewerFeedback parseViewerRTCP(std::span<const std::uint8_t> packet);
// The same from a buffer GStreamer handed over (the RTP session's on-receiving-rtcp).
ViewerFeedback parseViewerRTCP(GstBuffer* buf);

// NTP time (seconds since 1900 in 32.32 fixed point) of a wall-clock time, and its middle 32 bits, the form in
// which reports refer to a sender report.
std::uint64_t NTPTime(std::chrono::system_clock::time_point t);
inline std::uint32_t CompactNTP(std::uint64_t ntp) { return std::uint32_t(ntp >> 16); }

// A sender report's sender information: at NTP time ntp the stream's RTP clock read rtp_ts, and it had sent packets
// packets carrying octets payload octets.
struct SenderInfo {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp_ts = 0;
  std::uint32_t packets = 0;
  std::uint32_t octets = 0;
};
// A compound packet of a sender report without report blocks (the session receives no media) and a source
// description with the stream's CNAME (not empty; at most 255 bytes of it).
std::vector<std::uint8_t> BuildSenderReport(const SenderInfo& s, std::string_view cname);

// The round trip a report block measures (RFC 3550 6.4.1): its arrival time less the sender report's time and the
// reporter's delay since it, all in compact NTP form. None without a sender report (lsr 0) or for a negative result.
std::optional<std::chrono::microseconds> RoundTrip(std::uint32_t arrival, std::uint32_t lsr, std::uint32_t dlsr);

}  // namespace nolvo::bridge
