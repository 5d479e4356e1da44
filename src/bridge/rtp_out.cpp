/*
 * Sends one viewer's pictures as SRTP packets, resends those the viewer reports lost and writes
 * the sender reports for its streams. An access unit is split into payloads, given RTP headers,
 * encrypted in place in a ring of slots and handed in batches to the transmit callback; a resend
 * takes the same bytes from the same slot. Nothing goes out before Arm supplies keys and a
 * callback, and FallBack ends sending for good, after which NextSeq hands on the numbering. The
 * state shared by these calls is guarded by mu_, and methods ending in Locked expect the caller to
 * hold it.
 */
#include "bridge/rtp_out.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "bridge/rtcp.h"
#include "bridge/srtp_openssl.h"

namespace nolvo::bridge {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Length of the RTP header with its CSRCs and extension, or 0 when the bytes are not RTP.
std::size_t rtpHeaderSize(const std::uint8_t* p, std::size_t len) {
  // Each length is checked before the bytes it covers are read. Two CSRCs and a one-word extension
  // give 12 + 8 = 20, then 20 + 4 + 4 = 28.
  if (len < 12 || (p[0] >> 6) != 2) return 0;
  std::size_t h = 12 + 4 * std::size_t(p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (len < h + 4) return 0;
    h += 4 + 4 * std::size_t(be16(p + h + 2));
  }
  return h <= len ? h : 0;
}

}  // namespace

// Key and salt come as one block, key first, whose exact size is required because it is copied
// into fixed arrays.
base::Result<std::unique_ptr<SRTPProtector>> SRTPProtector::Create(std::span<const std::uint8_t> master, Tag tag) {
  if (master.size() != kMasterKeySize + kMasterSaltSize) {
    return base::Fail(base::Errorf("SRTP master key and salt: {} bytes, want {}", master.size(),
                                   kMasterKeySize + kMasterSaltSize));
  }
  (void)InitSRTP();  // without our ciphers the library's own serve
  std::unique_ptr<SRTPProtector> p(new SRTPProtector());
  p->tag_size_ = tag == Tag::SHA1_80 ? 10 : 4;
  p->tag_ = tag;
  std::copy(master.begin(), master.end(), p->master_.begin());
  // The policy wants a writable key pointer, so it gets a copy on the stack, wiped as soon as
  // srtp_create has derived its session keys, whether or not that succeeded.
  std::array<std::uint8_t, kMasterKeySize + kMasterSaltSize> key{};
  std::copy(master.begin(), master.end(), key.begin());
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (tag == Tag::SHA1_80) {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  }
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);  // SRTCP always carries the 80-bit tag
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = key.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 0;  // an index protected twice is refused
  const srtp_err_status_t st = srtp_create(&p->session_, &policy);
  OPENSSL_cleanse(key.data(), key.size());
  if (st != srtp_err_status_ok) {
    // The destructor runs on this path too, and null keeps it from deallocating a session that was
    // not created.
    p->session_ = nullptr;
    return base::Fail(base::Errorf("SRTP session: error {}", int(st)));
  }
  return p;
}

SRTPProtector::~SRTPProtector() {
  if (session_) srtp_dealloc(session_);
  OPENSSL_cleanse(master_.data(), master_.size());
}

// Compares in constant time; the size test comes first so that the comparison stays inside both
// buffers.
bool SRTPProtector::SameKeys(std::span<const std::uint8_t> master, Tag tag) const {
  return tag == tag_ && master.size() == master_.size() && CRYPTO_memcmp(master.data(), master_.data(), master.size()) == 0;
}

// Encrypts in place and returns the length with the tag, or 0 on failure. The buffer needs
// TagSize() bytes of room after len.
std::size_t SRTPProtector::Protect(std::uint8_t* buf, std::size_t len) {
  // The library reads a malformed header as it is; what is not RTP never reaches it.
  if (!rtpHeaderSize(buf, len)) return 0;
  int n = int(len);
  if (srtp_protect(session_, buf, &n) != srtp_err_status_ok) return 0;
  return std::size_t(n);
}

// Encrypts in place like Protect, but appends the SRTCP trailer, so the caller keeps kRTCPTrailer
// bytes free after len.
std::size_t SRTPProtector::ProtectRTCP(std::uint8_t* buf, std::size_t len) {
  // A compound packet starts with an SR or RR header (version 2) and its sender's SSRC.
  if (len < 8 || (buf[0] >> 6) != 2 || (buf[1] != 200 && buf[1] != 201)) return 0;
  int n = int(len);
  if (srtp_protect_rtcp(session_, buf, &n) != srtp_err_status_ok) return 0;
  return std::size_t(n);
}

// Splits an Annex B access unit into RTP payloads: a NAL unit that fits goes whole, a longer one
// as FU fragments. The fragments point into au, which must outlive out. Bytes before the first
// start code are ignored, and without a start code out stays empty.
void PlanRTPPayloads(std::span<const std::uint8_t> au, bool h265, std::size_t max_payload,
                     std::vector<RTPFragment>& out) {
  out.clear();
  const std::size_t hdr = h265 ? 2 : 1;
  const std::size_t n = au.size();
  const std::uint8_t* p = au.data();
  // Start codes are 00 00 01 (a fourth leading zero ends the NAL unit before); a NAL unit's trailing zero bytes
  // are padding.
  // Every viewer's packetiser scans every picture, so it looks for the rare 01 byte with memchr first.
  auto nextStart = [&](std::size_t from) {
    // i is where the 01 of a start code would be, so the search begins two bytes in, and the two
    // bytes looked back at never lie before from.
    for (std::size_t i = from + 2; i < n; ++i) {
      const void* hit = std::memchr(p + i, 1, n - i);
      if (!hit) break;
      i = std::size_t(static_cast<const std::uint8_t*>(hit) - p);
      if (p[i - 1] == 0 && p[i - 2] == 0) return i - 2;
    }
    return n;
  };
  std::size_t sc = nextStart(0);
  while (sc < n) {
    const std::size_t begin = sc + 3;
    sc = nextStart(begin);
    std::size_t end = sc;
    while (end > begin && p[end - 1] == 0) --end;
    // Too short to hold even its own header: nothing to send.
    if (end - begin < hdr) continue;
    const std::uint8_t* nal = p + begin;
    const std::size_t len = end - begin;
    const int type = h265 ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
    if (type == (h265 ? 35 : 9)) continue;  // access unit delimiter
    if (len <= max_payload) {
      out.push_back(RTPFragment{{}, 0, nal, len, false});
      continue;
    }
    const std::size_t prefix = hdr + 1;
    if (max_payload <= prefix) return;  // cannot carry anything
    const std::size_t chunk = max_payload - prefix;
    // The NAL unit's header is not sent as data, since the prefix carries its fields. With H.264,
    // max_payload 1000 and a 2500-byte unit, chunk is 998 and the offsets 1, 999 and 1997 carry
    // 998, 998 and 503 bytes.
    for (std::size_t off = hdr; off < len; off += chunk) {
      RTPFragment f;
      f.prefix_len = std::uint8_t(prefix);
      const std::uint8_t start = off == hdr ? 0x80 : 0, stop = off + chunk >= len ? 0x40 : 0;
      if (h265) {
        // The type moves to the last prefix byte beside the start and end bits, and 49 takes its
        // place; the other header bits are kept.
        f.prefix = {std::uint8_t((nal[0] & 0x81) | (49 << 1)), nal[1], std::uint8_t(start | stop | type)};
      } else {
        // The same for H.264 with type 28: a unit starting with 0x65 gets the prefix 7c 85 on its
        // first fragment.
        f.prefix = {std::uint8_t((nal[0] & 0xe0) | 28), std::uint8_t(start | stop | type), 0};
      }
      f.data = nal + off;
      f.len = std::min(chunk, len - off);
      out.push_back(f);
    }
  }
  // Set after the loop, so the mark lands on the last payload actually planned even when a
  // delimiter or an empty unit ends the picture.
  if (!out.empty()) out.back().last = true;
}

RTPOut::RTPOut(std::size_t history, Clock clock) : clock_(std::move(clock)) {
  // A power of two lets slot indexes wrap with a mask. At least kBatch slots are needed because a
  // pending batch points into them: with fewer, a new packet would overwrite one not yet
  // transmitted.
  std::size_t n = 1;
  while (n < std::max<std::size_t>(history, kBatch)) n <<= 1;
  history_.resize(n);
  batch_.reserve(kBatch);
  // Until the answer's is known: random, as RFC 7022 has it for a session of its own.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device rd;
  for (int i = 0; i < 16; ++i) cname_.push_back(kDigits[rd() % 16]);
}

// Takes effect once: a second call, or one after FallBack, leaves everything as it was.
void RTPOut::Arm(std::unique_ptr<SRTPProtector> protector, Transmit transmit) {
  std::lock_guard lk(mu_);
  if (armed_.load() || fell_back_.load() || !protector || !transmit) return;
  protector_ = std::move(protector);
  transmit_ = std::move(transmit);
  armed_.store(true, std::memory_order_release);
}

bool RTPOut::Rekey(std::unique_ptr<SRTPProtector> protector) {
  std::lock_guard lk(mu_);
  if (!armed_.load() || !protector) return false;
  protector_ = std::move(protector);
  // Packets encrypted under the old keys are useless to the viewer now, so they are emptied and a
  // later NACK cannot find them. Numbering and packet counts run on.
  for (Slot& s : history_) s.len = 0;
  first_report_due_ = true;
  return true;
}

bool RTPOut::ArmedWith(std::span<const std::uint8_t> master, SRTPProtector::Tag tag) {
  std::lock_guard lk(mu_);
  return armed_.load() && protector_ && protector_->SameKeys(master, tag);
}

// Final, since Arm refuses once fell_back_ is set. Senders test armed_ again under the lock, so
// none of them uses the protector released here.
void RTPOut::FallBack() {
  std::lock_guard lk(mu_);
  fell_back_.store(true, std::memory_order_release);
  armed_.store(false, std::memory_order_release);
  protector_.reset();
  for (Slot& s : history_) s.len = 0;
}

// Continues where SendAccessUnit stopped, so whoever sends next leaves no jump in the sequence
// numbers. Nothing is returned before the fall-back, or if no access unit was ever numbered.
std::optional<std::uint16_t> RTPOut::NextSeq() {
  std::lock_guard lk(mu_);
  if (!fell_back_.load() || !numbering_) return std::nullopt;
  return next_seq_++;
}

std::chrono::steady_clock::time_point RTPOut::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Sets a value to pace resends by without marking it measured: the first sample from a report
// block replaces it rather than being averaged with it.
void RTPOut::SetRTT(std::chrono::microseconds rtt) {
  std::lock_guard lk(mu_);
  if (rtt.count() > 0) rtt_ = rtt;
}

// Media sent earns a share of its size as resend allowance, capped at that share of the busier of
// the current and the last non-empty window. If the share were 0.25, a 1000-byte packet would earn
// 250 bytes. Called with 0 bytes it only rolls the window and applies the cap.
void RTPOut::earnBudgetLocked(std::size_t media_bytes, std::chrono::steady_clock::time_point t) {
  if (t - window_start_ >= kResendWindow) {
    // After a pause (a still screen) the last window's sending still sets the cap: what can be resent is what was
    // sent, each packet a few times at most.
    if (window_bytes_ > 0) last_window_bytes_ = window_bytes_;
    window_bytes_ = 0;
    window_start_ = t;
  }
  window_bytes_ += media_bytes;
  const double cap = kResendShare * double(std::max(window_bytes_, last_window_bytes_));
  budget_ = std::min(budget_ + kResendShare * double(media_bytes), cap);
}

// True means the packets were handled here, not that each one left: those skipped or dropped show
// only in the counters.
bool RTPOut::Send(std::size_t n, const Fill& fill) {
  if (!armed()) return false;
  std::lock_guard lk(mu_);
  if (!armed_.load()) return false;  // fell back meanwhile
  sendLocked(n, fill);
  return true;
}

void RTPOut::sendLocked(std::size_t n, const Fill& fill) {
  const std::size_t room = kSlotSize - protector_->TagSize();
  const auto t = now();
  batch_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    // The slot is emptied first, and next_ moves on only after success, so a packet that fails
    // leaves nothing for a NACK to find and the next one reuses its slot.
    Slot& s = history_[next_];
    s.len = 0;
    std::size_t len = fill(i, s.bytes.data(), room);
    std::size_t out = len > 0 && len <= room ? protector_->Protect(s.bytes.data(), len) : 0;
    if (!out) {
      ++counters_.skipped;
      continue;
    }
    // The header is in the clear: the slot is found again by the packet's own SSRC and sequence number.
    s.len = out;
    s.resends = 0;
    s.reported = false;
    s.resent_at = {};
    s.seq = be16(s.bytes.data() + 2);
    s.ssrc = be32(s.bytes.data() + 8);
    // A sender report counts payload octets: neither header nor padding (nor SRTP's tag).
    Stream& st = streamLocked(s.ssrc);
    const std::size_t head = rtpHeaderSize(s.bytes.data(), len);
    const std::size_t pad = (s.bytes[0] & 0x20) ? s.bytes[len - 1] : 0;
    ++st.packets;
    st.octets += std::uint32_t(len >= head + pad ? len - head - pad : 0);
    // Packets from Send carry no sampling time, so the first one of a stream ties its RTP clock to
    // the time of sending.
    if (!st.anchored) {
      st.anchored = true;
      st.anchor_rtp = be32(s.bytes.data() + 4);
      st.anchor_at = t;
    }
    next_ = (next_ + 1) & (history_.size() - 1);
    batch_.emplace_back(s.bytes.data(), out);
    ++counters_.sent;
    counters_.sent_bytes += out;
    earnBudgetLocked(out, t);
    // Spans in the batch refer to the slots themselves, so they must be transmitted before the
    // ring comes round to them.
    if (batch_.size() == kBatch) flushLocked();
  }
  flushLocked();
}

// Numbers, packetises and sends one picture. first_seq counts only for the first picture; later
// ones continue from next_seq_.
bool RTPOut::SendAccessUnit(const Track& track, std::span<const std::uint8_t> au, std::uint32_t rtp_ts,
                            std::uint16_t first_seq, std::chrono::steady_clock::time_point sampled_at) {
  if (!armed()) return false;
  std::lock_guard lk(mu_);
  if (!armed_.load()) return false;  // fell back meanwhile
  Stream& st = streamLocked(track.ssrc);
  // Anchored anew with each picture, so reports extrapolate from the latest one. A default
  // sampled_at means the time of this call.
  st.anchored = true;
  st.anchor_rtp = rtp_ts;
  st.anchor_at = sampled_at == std::chrono::steady_clock::time_point{} ? now() : sampled_at;
  PlanRTPPayloads(au, track.h265, kMaxPacket - 12, plan_);
  if (!numbering_) {
    next_seq_ = first_seq;
    numbering_ = true;
  }
  sendLocked(plan_.size(), [&](std::size_t i, std::uint8_t* dst, std::size_t cap) -> std::size_t {
    const RTPFragment& f = plan_[i];
    const std::size_t len = 12 + f.prefix_len + f.len;
    // Refused before a number is taken, so a payload that does not fit leaves no gap in the
    // sequence.
    if (len > cap) return 0;
    const std::uint16_t seq = next_seq_++;
    const std::uint8_t h[12] = {0x80,
                                std::uint8_t((f.last ? 0x80 : 0) | (track.pt & 0x7f)),
                                std::uint8_t(seq >> 8),
                                std::uint8_t(seq),
                                std::uint8_t(rtp_ts >> 24),
                                std::uint8_t(rtp_ts >> 16),
                                std::uint8_t(rtp_ts >> 8),
                                std::uint8_t(rtp_ts),
                                std::uint8_t(track.ssrc >> 24),
                                std::uint8_t(track.ssrc >> 16),
                                std::uint8_t(track.ssrc >> 8),
                                std::uint8_t(track.ssrc)};
    std::memcpy(dst, h, sizeof h);
    std::memcpy(dst + 12, f.prefix.data(), f.prefix_len);
    std::memcpy(dst + 12 + f.prefix_len, f.data, f.len);
    return len;
  });
  // Comes after the packets because a stream that has sent none gets no report.
  if (first_report_due_) sendReportsLocked();
  return true;
}

// Sends the stored encrypted bytes again without the protector, which would refuse an index it has
// already used.
void RTPOut::Resend(std::span<const NACKed> lost) {
  if (!armed() || lost.empty()) return;
  std::lock_guard lk(mu_);
  if (!armed_.load()) return;
  batch_.clear();
  const auto t = now();
  earnBudgetLocked(0, t);
  const std::size_t mask = history_.size() - 1;
  const Slot& newest = history_[(next_ - 1) & mask];
  for (const auto& l : lost) {
    // Slots hold the packets in sending order and the payloader numbers them one by one, so the packet sits as many
    // slots back as its number is behind the newest one's.
    Slot* s = nullptr;
    if (newest.len > 0 && newest.ssrc == l.ssrc) {
      // Unsigned 16-bit subtraction survives the wrap: with newest 2 and lost 65534 the difference
      // is 4, so back is 5, counted from next_, which is one past the newest.
      const std::size_t back = std::size_t(std::uint16_t(newest.seq - l.seq)) + 1;
      Slot& at = history_[(next_ - back) & mask];
      // A skipped packet can put numbers and slots out of step; checking the slot's own SSRC and
      // number then gives a miss instead of the wrong packet.
      if (back <= history_.size() && at.len > 0 && at.ssrc == l.ssrc && at.seq == l.seq) s = &at;
    }
    if (s && !s->reported) {
      // Counts a packet once however often the viewer asks for it.
      s->reported = true;
      ++counters_.reported;
    }
    if (!s || s->resends >= kMaxResends) {
      ++counters_.missed;
    } else if ((s->resends > 0 && t - s->resent_at < rtt_) || budget_ < double(s->len)) {
      ++counters_.paced;  // its resend may still be on its way, or the viewer's share is spent
    } else {
      ++s->resends;
      s->resent_at = t;
      budget_ -= double(s->len);
      batch_.emplace_back(s->bytes.data(), s->len);
      ++counters_.resent;
      counters_.resent_bytes += s->len;
    }
    if (batch_.size() == kBatch) flushLocked();
  }
  flushLocked();
}

// Calls transmit_ with mu_ held. Packets it does not take are counted and not retried here, but
// they stay in the history, where a NACK can still fetch them.
void RTPOut::flushLocked() {
  if (batch_.empty()) return;
  const std::size_t took = transmit_(batch_);
  if (took < batch_.size()) counters_.dropped += batch_.size() - took;
  batch_.clear();
}

RTPOut::Stream& RTPOut::streamLocked(std::uint32_t ssrc) {
  for (auto& s : streams_) {
    if (s.ssrc == ssrc) return s;
  }
  streams_.push_back(Stream{ssrc});
  return streams_.back();
}

void RTPOut::SetCNAME(std::string cname) {
  std::lock_guard lk(mu_);
  if (!cname.empty()) cname_ = std::move(cname);
}

// Makes Owns answer true for the SSRC before its first packet; with no packets sent it still gets
// no report.
void RTPOut::Reserve(std::uint32_t ssrc) {
  std::lock_guard lk(mu_);
  streamLocked(ssrc);
}

bool RTPOut::Owns(std::uint32_t ssrc) {
  std::lock_guard lk(mu_);
  return std::any_of(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.ssrc == ssrc; });
}

bool RTPOut::SendReports() {
  if (!armed()) return false;
  std::lock_guard lk(mu_);
  if (!armed_.load()) return false;  // fell back meanwhile
  sendReportsLocked();
  return true;
}

void RTPOut::sendReportsLocked() {
  const auto t = now();
  // Read right beside t, so that both clocks name the same moment: the RTP time is worked out from
  // t and the report pairs it with ntp.
  const std::uint64_t ntp = NTPTime(std::chrono::system_clock::now());
  // One buffer per report, four streams at most. The longest CNAME, 255 bytes, makes a plain
  // packet of 296 bytes.
  std::array<std::array<std::uint8_t, 400>, 4> bufs;
  std::vector<std::span<const std::uint8_t>> out;
  for (const Stream& s : streams_) {
    if (s.packets == 0 || !s.anchored || out.size() == bufs.size()) continue;
    // The RTP clock read anchor_rtp at anchor_at and has run on since at its rate.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(t - s.anchor_at).count();
    // On a 90000 Hz clock, 20 ms after the anchor is 1800 ticks. The sum is cut to 32 bits,
    // wrapping as RTP time does.
    const auto ticks = std::int64_t((since * std::int64_t(kClockRate)) / 1000000);
    const SenderInfo info{s.ssrc, ntp, std::uint32_t(std::int64_t(s.anchor_rtp) + ticks), s.packets, s.octets};
    const std::vector<std::uint8_t> plain = BuildSenderReport(info, cname_);
    auto& b = bufs[out.size()];
    if (plain.size() + SRTPProtector::kRTCPTrailer > b.size()) continue;
    std::memcpy(b.data(), plain.data(), plain.size());
    const std::size_t n = protector_->ProtectRTCP(b.data(), plain.size());
    if (!n) continue;
    out.emplace_back(b.data(), n);
    // Remembered so that OnReportBlock can match the viewer's lsr to its sending time; the oldest
    // entry is overwritten when the ring is full.
    sent_reports_[next_report_] = SentReport{s.ssrc, CompactNTP(ntp), t};
    next_report_ = (next_report_ + 1) % sent_reports_.size();
  }
  // With nothing to send, first_report_due_ stays set and the next access unit tries again.
  if (out.empty()) return;
  first_report_due_ = false;
  const std::size_t took = transmit_(out);
  counters_.reports += took;
  if (took < out.size()) counters_.dropped += out.size() - took;
}

std::optional<std::chrono::microseconds> RTPOut::OnReportBlock(std::uint32_t ssrc, std::uint32_t lsr,
                                                               std::uint32_t dlsr) {
  if (lsr == 0) return std::nullopt;
  std::lock_guard lk(mu_);
  for (const SentReport& r : sent_reports_) {
    // A default time marks an entry not yet used.
    if (r.ssrc != ssrc || r.lsr != lsr || r.at == std::chrono::steady_clock::time_point{}) continue;
    // The arrival in the report's own time scale: its NTP time and how long ago it left, in 1/65536 s.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now() - r.at).count();
    const auto arrival = std::uint32_t(lsr + std::uint32_t((std::uint64_t(std::max<std::int64_t>(since, 0)) << 16) /
                                                           1000000));
    const auto rtt = RoundTrip(arrival, lsr, dlsr);
    if (!rtt) return std::nullopt;
    // A result of zero is raised to 1 µs, keeping the pacing interval above zero.
    const auto sample = std::max(*rtt, std::chrono::microseconds(1));
    // An average weighted 7 to 1 towards the past: 80 ms and a sample of 160 ms give 90 ms. The
    // caller gets the raw sample, not the average.
    rtt_ = rtt_measured_ ? (7 * rtt_ + sample) / 8 : sample;
    rtt_measured_ = true;
    ++counters_.rtt_samples;
    return sample;
  }
  return std::nullopt;
}

std::optional<std::chrono::microseconds> RTPOut::measuredRTT() {
  std::lock_guard lk(mu_);
  if (!rtt_measured_) return std::nullopt;
  return rtt_;
}

RTPOut::Counters RTPOut::counters() {
  std::lock_guard lk(mu_);
  return counters_;
}

}  // namespace nolvo::bridge
