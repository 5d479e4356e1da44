/*
 * Turns encoded video into SRTP packets and sends them in batches. An access unit is first planned
 * as fragments that point into its bytes; each fragment is then written behind an RTP header into
 * a ring slot, encrypted and tagged there, and handed to the transport as a span over that slot.
 * The same slots later answer loss reports without encrypting again. Sending needs a successful
 * Arm first, and one mutex covers the ring, the batch, the plan, the numbering and the counters.
 */
#include "bridge/rtp_out.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

namespace nolvo::bridge {

namespace {

constexpr std::size_t kMaxStreams = 8;
constexpr std::size_t kSessionKeySize = 16, kAuthKeySize = 20;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The AES counter-mode key stream of the master key for one label (key derivation rate 0): the IV is the master
// salt with the label in its eighth byte, followed by a zero block counter.
bool derive(std::span<const std::uint8_t> master, std::uint8_t label, std::uint8_t* out, std::size_t n) {
  std::uint8_t iv[16] = {};
  // The salt fills bytes 0 to 13, so the last two bytes stay zero as the block counter.
  std::memcpy(iv, master.data() + SRTPProtector::kMasterKeySize, SRTPProtector::kMasterSaltSize);
  iv[7] ^= label;
  std::vector<std::uint8_t> zeros(n, 0);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // Encrypting zeros in counter mode yields the bare key stream, which is the derived key itself.
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, master.data(), iv) == 1 &&
            EVP_EncryptUpdate(c, out, &len, zeros.data(), int(n)) == 1 && std::size_t(len) == n;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Length of the RTP header with its CSRCs and extension, or 0 when the bytes are not RTP.
std::size_t rtpHeaderSize(const std::uint8_t* p, std::size_t len) {
  if (len < 12 || (p[0] >> 6) != 2) return 0;
  std::size_t h = 12 + 4 * std::size_t(p[0] & 0x0f);
  // The extension's length field counts 32-bit words after its own 4 bytes: with no CSRCs and a
  // length of 1, the header is 12 + 4 + 4 = 20 bytes.
  if (p[0] & 0x10) {
    if (len < h + 4) return 0;
    h += 4 + 4 * std::size_t(be16(p + h + 2));
  }
  return h <= len ? h : 0;
}

}  // namespace

base::Result<std::unique_ptr<SRTPProtector>> SRTPProtector::Create(std::span<const std::uint8_t> master, Tag tag) {
  if (master.size() != kMasterKeySize + kMasterSaltSize) {
    return base::Fail(base::Errorf("SRTP master key and salt: {} bytes, want {}", master.size(),
                                   kMasterKeySize + kMasterSaltSize));
  }
  // Held by the unique_ptr from here on, so each early return below frees whatever contexts exist
  // already.
  std::unique_ptr<SRTPProtector> p(new SRTPProtector());
  p->tag_size_ = tag == Tag::SHA1_80 ? 10 : 4;
  std::uint8_t key[kSessionKeySize], auth[kAuthKeySize];
  // Labels 0, 1 and 2 are SRTP's for the encryption key, the authentication key and the salt.
  if (!derive(master, 0, key, sizeof key) || !derive(master, 1, auth, sizeof auth) ||
      !derive(master, 2, p->salt_.data(), p->salt_.size())) {
    return base::Fail(base::Error("SRTP key derivation failed"));
  }
  p->aes_ = EVP_CIPHER_CTX_new();
  // Only the key is set here; Protect supplies a fresh IV for each packet and keeps this key.
  if (!p->aes_ || EVP_EncryptInit_ex(p->aes_, EVP_aes_128_ctr(), nullptr, key, nullptr) != 1) {
    return base::Fail(base::Error("SRTP cipher is not available"));
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  p->hmac_ = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_MAC_free(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!p->hmac_ || EVP_MAC_init(p->hmac_, auth, sizeof auth, params) != 1) {
    return base::Fail(base::Error("SRTP authentication is not available"));
  }
  return p;
}

SRTPProtector::~SRTPProtector() {
  EVP_CIPHER_CTX_free(aes_);
  EVP_MAC_CTX_free(hmac_);
}

// Extends the 16-bit sequence number with a count of its wraps, judged by the distance from the
// highest number seen. A late packet gets its index without moving the stored state back.
std::uint64_t SRTPProtector::indexOf(std::uint32_t ssrc, std::uint16_t seq) {
  auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.ssrc == ssrc; });
  if (it == streams_.end()) {
    if (streams_.size() >= kMaxStreams) streams_.erase(streams_.begin());
    streams_.push_back(Stream{ssrc, seq, 0});
    return seq;
  }
  std::uint32_t roc = it->roc;
  const int delta = int(seq) - int(it->last_seq);
  // For example, 2 after 65535 gives a delta of -65533: the counter goes up by one and 2 becomes
  // the new reference.
  if (delta < -0x8000) {
    it->roc = ++roc;  // wrapped forward
    it->last_seq = seq;
  } else if (delta > 0x8000) {
    // For example, 65534 arriving after 3 gives 65531, so it belongs to the previous count; only
    // the local copy is lowered.
    if (roc > 0) --roc;  // a late packet from before the last wrap
  } else if (delta > 0) {
    it->last_seq = seq;
  }
  return (std::uint64_t(roc) << 16) | seq;
}

// Encrypts first and authenticates afterwards, since the tag covers the clear header and the
// encrypted payload.
std::size_t SRTPProtector::Protect(std::uint8_t* buf, std::size_t len) {
  const std::size_t h = rtpHeaderSize(buf, len);
  if (!h) return 0;
  const std::uint32_t ssrc = be32(buf + 8);
  const std::uint64_t index = indexOf(ssrc, be16(buf + 2));
  std::uint8_t iv[16] = {};
  std::memcpy(iv, salt_.data(), salt_.size());
  // The SSRC lands on IV bytes 4 to 7 and the 48-bit index on bytes 8 to 13, so streams sharing
  // the key get different key streams; bytes 14 and 15 count blocks.
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= std::uint8_t(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= std::uint8_t(index >> (40 - 8 * i));
  int n = 0;
  if (EVP_EncryptInit_ex(aes_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(aes_, buf + h, &n, buf + h, int(len - h)) != 1) {
    return 0;
  }
  // The rollover count is not sent in the packet, but the tag covers it, so both ends must agree
  // on it.
  const std::uint32_t roc = std::uint32_t(index >> 16);
  const std::uint8_t roc_be[4] = {std::uint8_t(roc >> 24), std::uint8_t(roc >> 16), std::uint8_t(roc >> 8),
                                  std::uint8_t(roc)};
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  // A null key restarts the HMAC with the key given in Create.
  if (EVP_MAC_init(hmac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(hmac_, buf, len) != 1 ||
      EVP_MAC_update(hmac_, roc_be, sizeof roc_be) != 1 || EVP_MAC_final(hmac_, mac, &mac_len, sizeof mac) != 1 ||
      mac_len < tag_size_) {
    return 0;
  }
  // The 20-byte HMAC is cut to its first 10 or 4 bytes.
  std::memcpy(buf + len, mac, tag_size_);
  return len + tag_size_;
}

void PlanRTPPayloads(std::span<const std::uint8_t> au, bool h265, std::size_t max_payload,
                     std::vector<RTPFragment>& out) {
  out.clear();
  const std::size_t hdr = h265 ? 2 : 1;
  const std::size_t n = au.size();
  const std::uint8_t* p = au.data();
  // Start codes are 00 00 01 (a fourth leading zero ends the NAL unit before); a NAL unit's trailing zero bytes
  // are padding.
  auto nextStart = [&](std::size_t from) {
    // Written as i + 3 <= n because n - 3 would wrap around for inputs shorter than three bytes.
    for (std::size_t i = from; i + 3 <= n; ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    }
    return n;
  };
  // Bytes before the first start code are ignored; without any start code the plan stays empty.
  std::size_t sc = nextStart(0);
  while (sc < n) {
    const std::size_t begin = sc + 3;
    sc = nextStart(begin);
    std::size_t end = sc;
    while (end > begin && p[end - 1] == 0) --end;
    if (end - begin < hdr) continue;
    const std::uint8_t* nal = p + begin;
    const std::size_t len = end - begin;
    const int type = h265 ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
    if (type == (h265 ? 35 : 9)) continue;  // access unit delimiter
    if (len <= max_payload) {
      out.push_back(RTPFragment{{}, 0, nal, len, false});
      continue;
    }
    // The extra byte is the fragmentation header, which carries the start and stop bits and the
    // original type.
    const std::size_t prefix = hdr + 1;
    if (max_payload <= prefix) return;  // cannot carry anything
    const std::size_t chunk = max_payload - prefix;
    // Starts after the NAL header, which the prefix replaces. With max_payload 1388, an H.264 unit
    // of 3000 bytes gives chunks of 1386, 1386 and 227 bytes.
    for (std::size_t off = hdr; off < len; off += chunk) {
      RTPFragment f;
      f.prefix_len = std::uint8_t(prefix);
      const std::uint8_t start = off == hdr ? 0x80 : 0, stop = off + chunk >= len ? 0x40 : 0;
      if (h265) {
        // The first byte keeps its outer bits and takes type 49 (FU); the real type moves to the
        // third byte.
        f.prefix = {std::uint8_t((nal[0] & 0x81) | (49 << 1)), nal[1], std::uint8_t(start | stop | type)};
      } else {
        // The top three bits stay, and type 28 (FU-A) replaces the original type.
        f.prefix = {std::uint8_t((nal[0] & 0xe0) | 28), std::uint8_t(start | stop | type), 0};
      }
      f.data = nal + off;
      f.len = std::min(chunk, len - off);
      out.push_back(f);
    }
  }
  // Set after the loop, because units skipped at the end must not take the marker with them.
  if (!out.empty()) out.back().last = true;
}

RTPOut::RTPOut(std::size_t history) {
  std::size_t n = 1;
  while (n < std::max<std::size_t>(history, kBatch)) n <<= 1;
  history_.resize(n);
  batch_.reserve(kBatch);
}

void RTPOut::Arm(std::unique_ptr<SRTPProtector> protector, Transmit transmit) {
  std::lock_guard lk(mu_);
  if (armed_.load() || !protector || !transmit) return;
  protector_ = std::move(protector);
  transmit_ = std::move(transmit);
  // Stored last, with release order, so a thread that sees armed() true also sees the protector
  // and the transmit function.
  armed_.store(true, std::memory_order_release);
}

bool RTPOut::Send(std::size_t n, const Fill& fill) {
  // Checking before taking the lock is enough, as armed_ is never cleared.
  if (!armed()) return false;
  std::lock_guard lk(mu_);
  sendLocked(n, fill);
  return true;
}

void RTPOut::sendLocked(std::size_t n, const Fill& fill) {
  // Leaves space behind the packet for the tag that Protect appends.
  const std::size_t room = kSlotSize - protector_->TagSize();
  batch_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    Slot& s = history_[next_];
    // Marked empty before the bytes are overwritten, so Resend cannot match a slot whose new
    // packet failed.
    s.len = 0;
    std::size_t len = fill(i, s.bytes.data(), room);
    std::size_t out = len > 0 && len <= room ? protector_->Protect(s.bytes.data(), len) : 0;
    if (!out) {
      // next_ stays put, so the following packet reuses this slot and the ring has no gaps.
      ++counters_.skipped;
      continue;
    }
    // The header is in the clear: the slot is found again by the packet's own SSRC and sequence number.
    s.len = out;
    s.resends = 0;
    s.seq = be16(s.bytes.data() + 2);
    s.ssrc = be32(s.bytes.data() + 8);
    next_ = (next_ + 1) & (history_.size() - 1);
    batch_.emplace_back(s.bytes.data(), out);
    ++counters_.sent;
    if (batch_.size() == kBatch) {
      transmit_(batch_);
      batch_.clear();
    }
  }
  if (!batch_.empty()) transmit_(batch_);
  batch_.clear();
}

bool RTPOut::SendAccessUnit(const Track& track, std::span<const std::uint8_t> au, std::uint32_t rtp_ts,
                            std::uint16_t first_seq) {
  if (!armed()) return false;
  std::lock_guard lk(mu_);
  // The 12 bytes are the fixed RTP header written below. The plan points into au, so it is used up
  // before this call returns.
  PlanRTPPayloads(au, track.h265, kMaxPacket - 12, plan_);
  // first_seq counts only once; later access units go on from next_seq_, which wraps from 65535 to
  // 0.
  if (!numbering_) {
    next_seq_ = first_seq;
    numbering_ = true;
  }
  sendLocked(plan_.size(), [&](std::size_t i, std::uint8_t* dst, std::size_t cap) -> std::size_t {
    const RTPFragment& f = plan_[i];
    const std::size_t len = 12 + f.prefix_len + f.len;
    // Checked before a number is taken, so a fragment that does not fit leaves no hole in the
    // sequence.
    if (len > cap) return 0;
    const std::uint16_t seq = next_seq_++;
    // 0x80 is RTP version 2 without padding, extension or CSRCs; the marker shares the second byte
    // with the payload type.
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
  return true;
}

void RTPOut::Resend(std::span<const NACKed> lost) {
  if (!armed() || lost.empty()) return;
  std::lock_guard lk(mu_);
  batch_.clear();
  const std::size_t mask = history_.size() - 1;
  // With next_ at 0 the subtraction wraps and the mask selects the last slot. If nothing was sent
  // yet, that slot is empty and every request counts as missed.
  const Slot& newest = history_[(next_ - 1) & mask];
  for (const auto& l : lost) {
    // Slots hold the packets in sending order and the payloader numbers them one by one, so the packet sits as many
    // slots back as its number is behind the newest one's.
    bool found = false;
    if (newest.len > 0 && newest.ssrc == l.ssrc) {
      // With next_ = 5 and newest number 100, a request for 98 gives back = 3 and slot 2. The
      // 16-bit cast keeps the distance right across a wrap.
      const std::size_t back = std::size_t(std::uint16_t(newest.seq - l.seq)) + 1;
      Slot& s = history_[(next_ - back) & mask];
      // The distance is only a guess at the place: the slot's own SSRC and number must match
      // before it is sent.
      if (back <= history_.size() && s.len > 0 && s.ssrc == l.ssrc && s.seq == l.seq && s.resends < kMaxResends) {
        ++s.resends;
        // The stored bytes are already encrypted and tagged, so they go out unchanged.
        batch_.emplace_back(s.bytes.data(), s.len);
        found = true;
      }
    }
    ++(found ? counters_.resent : counters_.missed);
    if (batch_.size() == kBatch) {
      transmit_(batch_);
      batch_.clear();
    }
  }
  if (!batch_.empty()) transmit_(batch_);
  batch_.clear();
}

RTPOut::Counters RTPOut::counters() {
  std::lock_guard lk(mu_);
  return counters_;
}

}  // namespace nolvo::bridge
