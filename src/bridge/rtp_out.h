// A viewer's video packets on their way out: SRTP protection with the keys the peer connection's DTLS handshake
// agreed, straight to the ICE transport in batches, with a history of what was sent for the viewer's NACKs.
// webrtcbin's own send path handed every packet through some ten elements (RTP session statistics, retransmission
// store, FEC, SRTP's copy, funnels) at a cost per viewer that grew with the bitrate; this one costs one copy, one
// encryption and one batched send per packet. It also writes the streams' sender reports (their RTCP is its to send
// once it sends them) and takes the round trip from the viewer's reports on them. The peer connection still does ICE,
// DTLS, the rest of RTCP and the data channels.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include "base/error.h"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace nolvo::bridge {

// SRTP (RFC 3711) protection of outgoing RTP with AES-128 in counter mode and an HMAC-SHA1 tag, the profiles
// WebRTC's DTLS agrees on, by libsrtp. One protector serves any number of SSRCs, each with its own rollover
// counter. An index is never protected twice: with counter mode that would give the same key stream to two
// payloads, so the library refuses it (a resend sends the bytes protected the first time).
class SRTPProtector {
 public:
  enum class Tag { SHA1_80, SHA1_32 };
  static constexpr std::size_t kMasterKeySize = 16, kMasterSaltSize = 14;
  // master: the 16-byte master key followed by the 14-byte master salt.
  static base::Result<std::unique_ptr<SRTPProtector>> Create(std::span<const std::uint8_t> master, Tag tag);
  ~SRTPProtector();  // the library wipes its session keys
  SRTPProtector(const SRTPProtector&) = delete;
  SRTPProtector& operator=(const SRTPProtector&) = delete;

  std::size_t TagSize() const { return tag_size_; }
  // Whether this protector was made from these keys (compared in constant time).
  bool SameKeys(std::span<const std::uint8_t> master, Tag tag) const;
  // Protects the RTP packet in buf[0, len) in place and appends the tag (buf has room for TagSize() more bytes).
  // Returns the protected length, or 0 when the bytes are not an RTP packet or their index was protected before.
  std::size_t Protect(std::uint8_t* buf, std::size_t len);
  // SRTCP: protects the compound RTCP packet in buf[0, len) in place, appending its index and an 80-bit tag (buf
  // has room for kRTCPTrailer more bytes). Returns the protected length, or 0.
  static constexpr std::size_t kRTCPTrailer = 4 + 10;
  std::size_t ProtectRTCP(std::uint8_t* buf, std::size_t len);

 private:
  SRTPProtector() = default;
  srtp_ctx_t* session_ = nullptr;
  std::size_t tag_size_ = 10;
  Tag tag_ = Tag::SHA1_80;
  std::array<std::uint8_t, kMasterKeySize + kMasterSaltSize> master_{};  // wiped with the protector
};

// One RTP payload of an access unit: a prefix (a fragmentation unit's two or three header bytes, or none) and a run
// of one NAL unit's bytes.
struct RTPFragment {
  std::array<std::uint8_t, 3> prefix{};
  std::uint8_t prefix_len = 0;
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  bool last = false;  // the access unit's last packet (the RTP marker)
};
// Splits an Annex-B access unit into RTP payloads of at most max_payload bytes: a NAL unit that fits goes alone
// (single NAL unit packet), a larger one in fragmentation units (FU-A for H.264, RFC 6184; FU for H.265, RFC 7798).
// Access unit delimiters are left out. out is cleared first; it points into au.
void PlanRTPPayloads(std::span<const std::uint8_t> au, bool h265, std::size_t max_payload,
                     std::vector<RTPFragment>& out);

// A viewer's outgoing video: protects each packet into a history slot and sends the slots in batches. Unarmed it
// sends nothing and the caller keeps the packets on the peer connection's own path.
class RTPOut {
 public:
  // Sends the packets as one batch and returns how many the transport took; the rest are dropped, as a socket would.
  using Transmit = std::function<std::size_t(std::span<const std::span<const std::uint8_t>>)>;
  // Copies packet i into dst (room for cap bytes) and returns its size; 0 skips it.
  using Fill = std::function<std::size_t(std::size_t i, std::uint8_t* dst, std::size_t cap)>;
  struct NACKed {
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    bool operator==(const NACKed&) const = default;
  };
  struct Counters {
    std::uint64_t sent = 0;     // packets protected and handed to the transport
    std::uint64_t sent_bytes = 0;
    std::uint64_t skipped = 0;  // not RTP, or larger than a slot
    std::uint64_t resent = 0;   // NACKed packets sent again
    std::uint64_t missed = 0;   // NACKed packets no longer (or never) held, or sent again too often
    std::uint64_t reported = 0;  // held packets NACKed, each counted once
    std::uint64_t dropped = 0;  // protected, but not taken by the transport
    std::uint64_t paced = 0;    // NACKed packets not sent again: over the resend budget, or resent within an RTT
    std::uint64_t resent_bytes = 0;
    std::uint64_t reports = 0;      // sender reports sent
    std::uint64_t rtt_samples = 0;  // round trips measured from the viewer's report blocks
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kSlotSize = 1500;  // the largest packet is an Ethernet MTU
  static constexpr std::size_t kBatch = 64;

  // history: how many recent packets are kept for retransmission (rounded up to a power of two). clock: for tests.
  explicit RTPOut(std::size_t history = 1024, Clock clock = {});
  // Starts protecting and sending; later calls are ignored.
  void Arm(std::unique_ptr<SRTPProtector> protector, Transmit transmit);
  bool armed() const { return armed_.load(std::memory_order_acquire); }
  // The DTLS handshake set keys anew: what is sent from now on is protected with protector. The history is
  // forgotten (its packets are under the old keys, which the viewer no longer takes) and the next access unit is
  // followed by a sender report. False when not armed.
  bool Rekey(std::unique_ptr<SRTPProtector> protector);
  // Whether the path is armed with a protector made from these keys.
  bool ArmedWith(std::span<const std::uint8_t> master, SRTPProtector::Tag tag);
  // Stops for good, with the keys dropped: nothing is sent with keys that may be stale, and the packets go by the
  // peer connection's own path from now on, numbered on from where this path stopped (NextSeq).
  void FallBack();
  bool fellBack() const { return fell_back_.load(std::memory_order_acquire); }
  // After FallBack: the number of the next packet, when this path had numbered any.
  std::optional<std::uint16_t> NextSeq();
  // Protects and sends n packets; false (and nothing sent) while unarmed.
  bool Send(std::size_t n, const Fill& fill);
  // The video track's RTP format, set before the first access unit.
  struct Track {
    bool h265 = false;
    std::uint8_t pt = 0;
    std::uint32_t ssrc = 0;
  };
  static constexpr std::size_t kMaxPacket = 1400;  // an RTP packet before SRTP's tag, as GStreamer's payloaders
  // Packetises an Annex-B access unit taken at RTP time rtp_ts and sends it; numbering continues from first_seq
  // the first time. sampled_at: when the track's RTP clock read rtp_ts (default: now), which ties the sender
  // reports' RTP times to the packets'. The first unit is followed by the first sender report. False (nothing
  // sent) while unarmed.
  bool SendAccessUnit(const Track& track, std::span<const std::uint8_t> au, std::uint32_t rtp_ts,
                      std::uint16_t first_seq, std::chrono::steady_clock::time_point sampled_at = {});
  // Sends again the packets a viewer reported lost, those the history still holds, as they went out first (a lost
  // packet's SRTP index was never seen by the receiver, so its replay check lets it through). So that a viewer's
  // NACKs cannot multiply the stream: each packet goes again at most kMaxResends times and not twice within one
  // round trip, and resends spend a budget that grows by a quarter of the media bytes sent and holds at most a
  // quarter of what was sent in the last kResendWindow.
  static constexpr int kMaxResends = 3;
  static constexpr double kResendShare = 0.25;
  static constexpr auto kResendWindow = std::chrono::milliseconds(100);
  static constexpr auto kDefaultRTT = std::chrono::milliseconds(100);  // until the viewer's reports tell
  void Resend(std::span<const NACKed> lost);
  // The round trip to the viewer, as its receiver reports measure it.
  void SetRTT(std::chrono::microseconds rtt);
  Counters counters();

  // RTCP for the streams sent. The video's RTP clock runs at 90 kHz.
  static constexpr std::uint32_t kClockRate = 90000;
  static constexpr auto kReportInterval = std::chrono::seconds(1);
  // The source description's CNAME (the answer's, so the viewer ties the report to the stream it was told of).
  void SetCNAME(std::string cname);
  // Marks ssrc as sent by this path from now on (before its first packet): see Owns.
  void Reserve(std::uint32_t ssrc);
  // Whether ssrc's RTCP is this path's to send (reserved or sent on): the peer connection's own reports for it
  // would reuse SRTCP indices under the same key.
  bool Owns(std::uint32_t ssrc);
  // A sender report with the CNAME for each SSRC sent on, protected by SRTCP, sent by the same transport as the
  // media. False while unarmed.
  bool SendReports();
  // A viewer's report block: one on an SSRC of ours that refers to one of our recent sender reports measures the
  // round trip, which then paces resends (smoothed, 1/8 per sample). Returns the sample.
  std::optional<std::chrono::microseconds> OnReportBlock(std::uint32_t ssrc, std::uint32_t lsr, std::uint32_t dlsr);
  std::optional<std::chrono::microseconds> measuredRTT();

 private:
  void sendLocked(std::size_t n, const Fill& fill);
  void flushLocked();  // hands batch_ to the transport and counts what it did not take
  struct Slot {
    std::array<std::uint8_t, kSlotSize> bytes;
    std::size_t len = 0;  // 0: empty
    std::uint32_t ssrc = 0;
    std::uint16_t seq = 0;
    int resends = 0;
    bool reported = false;  // NACKed at least once
    std::chrono::steady_clock::time_point resent_at{};
  };
  std::chrono::steady_clock::time_point now() const;
  // A stream's sender statistics and the anchor of its RTP clock.
  struct Stream {
    std::uint32_t ssrc = 0;
    std::uint32_t packets = 0, octets = 0;
    bool anchored = false;
    std::uint32_t anchor_rtp = 0;
    std::chrono::steady_clock::time_point anchor_at{};
  };
  Stream& streamLocked(std::uint32_t ssrc);
  void sendReportsLocked();
  void earnBudgetLocked(std::size_t media_bytes, std::chrono::steady_clock::time_point t);
  std::mutex mu_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> fell_back_{false};
  std::unique_ptr<SRTPProtector> protector_;
  Transmit transmit_;
  std::vector<Slot> history_;
  std::size_t next_ = 0;
  std::vector<std::span<const std::uint8_t>> batch_;
  std::vector<RTPFragment> plan_;
  bool numbering_ = false;
  std::uint16_t next_seq_ = 0;
  Counters counters_;
  Clock clock_;
  std::chrono::microseconds rtt_ = kDefaultRTT;
  bool rtt_measured_ = false;
  std::vector<Stream> streams_;
  std::string cname_;
  bool first_report_due_ = true;
  // The recent sender reports: their compact NTP times and when they left.
  struct SentReport {
    std::uint32_t ssrc = 0, lsr = 0;
    std::chrono::steady_clock::time_point at{};
  };
  std::array<SentReport, 8> sent_reports_{};
  std::size_t next_report_ = 0;
  // The resend budget: media bytes of the current window and the last whole one, and what may be resent now.
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t window_bytes_ = 0, last_window_bytes_ = 0;
  double budget_ = 0;
};

}  // namespace nolvo::bridge
