// The session's own video send path: SRTP protection checked byte for byte against GStreamer's SRTP encoder (the
// one webrtcbin would have used), index reuse refused, and the history that answers a viewer's NACKs.
#include "bridge/rtp_out.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include "bridge/direct_send.h"
#include "bridge/rtcp.h"
#include "bridge/srtp_openssl.h"

namespace nolvo::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes masterKey() {
  Bytes k(30);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(0x3c + 7 * i);
  return k;
}

// An RTP packet with csrcs CSRCs, an optional one-word extension and a payload of n bytes.
Bytes rtpPacket(std::uint16_t seq, std::uint32_t ssrc, int csrcs, bool ext, std::size_t n) {
  Bytes p{std::uint8_t(0x80 | (ext ? 0x10 : 0) | csrcs), 102, std::uint8_t(seq >> 8), std::uint8_t(seq)};
  const std::uint32_t ts = 90000u + seq * 3000u;
  for (std::uint32_t v : {ts, ssrc}) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(std::uint8_t(v >> s));
  }
  for (int i = 0; i < 4 * csrcs; ++i) p.push_back(std::uint8_t(i));
  if (ext) p.insert(p.end(), {0xbe, 0xde, 0, 1, 0x10, 0x61, 0, 0});
  for (std::size_t i = 0; i < n; ++i) p.push_back(std::uint8_t(seq * 31 + i));
  return p;
}

struct Harness {
  GstHarness* h;
  Harness(const Bytes& master, const char* auth) {
    gst_init(nullptr, nullptr);
    // The encoder needs its key before it starts.
    GstElement* enc = gst_element_factory_make("srtpenc", nullptr);
    GstBuffer* key = gst_buffer_new_memdup(master.data(), master.size());
    g_object_set(enc, "key", key, "random-key", FALSE, nullptr);
    gst_buffer_unref(key);
    for (const char* p : {"rtp-cipher", "rtcp-cipher"}) gst_util_set_object_arg(G_OBJECT(enc), p, "aes-128-icm");
    for (const char* p : {"rtp-auth", "rtcp-auth"}) gst_util_set_object_arg(G_OBJECT(enc), p, auth);
    h = gst_harness_new_with_element(enc, "rtp_sink_0", "rtp_src_0");
    gst_object_unref(enc);
    gst_harness_set_src_caps_str(h, "application/x-rtp");
  }
  ~Harness() { gst_harness_teardown(h); }
  Bytes Protect(const Bytes& p) {
    if (gst_harness_push(h, gst_buffer_new_memdup(p.data(), p.size())) != GST_FLOW_OK) return {};
    GstBuffer* out = gst_harness_pull(h);
    if (!out) return {};
    Bytes b(gst_buffer_get_size(out));
    gst_buffer_extract(out, 0, b.data(), b.size());
    gst_buffer_unref(out);
    return b;
  }
};

TEST(SRTPProtector, MatchesGStreamersEncoderByteForByte) {
  struct Case {
    SRTPProtector::Tag tag;
    const char* auth;
    std::size_t tag_size;
  };
  for (const auto& c : {Case{SRTPProtector::Tag::SHA1_80, "hmac-sha1-80", 10},
                        Case{SRTPProtector::Tag::SHA1_32, "hmac-sha1-32", 4}}) {
    SCOPED_TRACE(c.auth);
    const Bytes master = masterKey();
    Harness ref(master, c.auth);
    auto p = SRTPProtector::Create(master, c.tag);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->TagSize(), c.tag_size);
    // Two streams; the first crosses the sequence number wrap (its rollover counter goes to 1) and has late
    // packets from before it; headers with CSRCs and an extension; payloads from empty to a full packet.
    struct Pkt {
      std::uint16_t seq;
      std::uint32_t ssrc;
      int csrcs;
      bool ext;
      std::size_t n;
    };
    std::vector<Pkt> pkts;
    for (int i = 0; i < 12; ++i) {
      if (i != 4) {
        pkts.push_back({std::uint16_t(65530 + i), 0x11223344, i % 3, i % 2 == 1, std::size_t(i * 113 % 1200)});
      }
      pkts.push_back({std::uint16_t(1000 + i), 0xcafe0001, 0, false, 1200});
    }
    pkts.push_back({65534, 0x11223344, 0, false, 500});  // late, from before the wrap
    pkts.push_back({6, 0x11223344, 1, true, 0});
    for (const auto& k : pkts) {
      SCOPED_TRACE(k.seq);
      Bytes in = rtpPacket(k.seq, k.ssrc, k.csrcs, k.ext, k.n);
      Bytes want = ref.Protect(in);
      ASSERT_FALSE(want.empty());
      Bytes got = in;
      got.resize(in.size() + (*p)->TagSize());
      ASSERT_EQ((*p)->Protect(got.data(), in.size()), want.size());
      EXPECT_EQ(got, want);
    }
  }
}

// The agent swaps the library's AES counter mode and HMAC-SHA1 for OpenSSL's before any session exists. Both
// sides of this test are libsrtp sessions: one made with the library's own ciphers before the swap, one after. Each
// must read what the other protects, RTP and RTCP with both tag sizes, and the older session must keep working.
TEST(SRTPProtector, OurCiphersMatchTheLibrarysOwn) {
  // The library's own ciphers exist only before the swap, in a process of its own (as ctest runs each test);
  // the library refuses a second initialisation.
  if (srtp_init() != srtp_err_status_ok) GTEST_SKIP() << "the library was set up before this test";
  const Bytes master = masterKey();
  auto session = [&](bool tag80, bool outbound, const Bytes& key) {
    srtp_policy_t policy{};
    if (tag80) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    }
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = const_cast<std::uint8_t*>(key.data());
    policy.window_size = 1024;
    srtp_t s = nullptr;
    EXPECT_EQ(srtp_create(&s, &policy), srtp_err_status_ok);
    return s;
  };
  auto sr = [](std::uint8_t n, std::uint32_t ssrc) {
    Bytes b{0x80, 200, 0, 6, std::uint8_t(ssrc >> 24), std::uint8_t(ssrc >> 16), std::uint8_t(ssrc >> 8),
            std::uint8_t(ssrc)};
    for (int i = 0; i < 20; ++i) b.push_back(std::uint8_t(n + i));
    return b;
  };
  // protect with tx, unprotect with rx: the payload comes back whole. Each pair of sessions has a stream of its own.
  auto roundTrip = [&](srtp_t tx, srtp_t rx, std::uint32_t ssrc, std::uint16_t seq, bool rtcp) {
    const Bytes in = rtcp ? sr(std::uint8_t(seq), ssrc) : rtpPacket(seq, ssrc, 0, false, 900);
    Bytes b = in;
    b.resize(in.size() + SRTP_MAX_TRAILER_LEN);
    int n = int(in.size());
    if ((rtcp ? srtp_protect_rtcp(tx, b.data(), &n) : srtp_protect(tx, b.data(), &n)) != srtp_err_status_ok) {
      return false;
    }
    if (std::equal(in.begin() + 12, in.end(), b.begin() + 12)) return false;  // not encrypted at all
    if ((rtcp ? srtp_unprotect_rtcp(rx, b.data(), &n) : srtp_unprotect(rx, b.data(), &n)) != srtp_err_status_ok) {
      return false;
    }
    b.resize(std::size_t(n));
    return b == in;
  };
  for (bool tag80 : {true, false}) {
    SCOPED_TRACE(tag80 ? "80-bit tag" : "32-bit tag");
    srtp_t lib_tx = session(tag80, true, master), lib_rx = session(tag80, false, master);
    const std::uint16_t first = tag80 ? 65530 : 200;  // the first pair crosses the sequence number wrap
    for (std::uint16_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(roundTrip(lib_tx, lib_rx, 1, std::uint16_t(first + i), i == 2));
    }
    ASSERT_EQ(InitSRTP(), "");
    srtp_t our_tx = session(tag80, true, master), our_rx = session(tag80, false, master);
    for (std::uint16_t i = 0; i < 12; ++i) {
      const auto seq = std::uint16_t(first + i);
      const bool rtcp = i % 4 == 3;
      SCOPED_TRACE(seq);
      EXPECT_TRUE(roundTrip(our_tx, our_rx, 2, seq, rtcp)) << "ours to ours";
      EXPECT_TRUE(roundTrip(lib_tx, our_rx, 3, seq, rtcp)) << "the library's to ours";
      EXPECT_TRUE(roundTrip(our_tx, lib_rx, 4, seq, rtcp)) << "ours to the library's";
    }
    // A wrong key is still refused: the tag is checked, not only computed.
    Bytes other = master;
    other[3] ^= 1;
    srtp_t bad_rx = session(tag80, false, other);
    EXPECT_FALSE(roundTrip(our_tx, bad_rx, 5, 9000, false));
    EXPECT_FALSE(roundTrip(our_tx, bad_rx, 5, 9001, true));
    for (srtp_t s : {lib_tx, lib_rx, our_tx, our_rx, bad_rx}) srtp_dealloc(s);
  }
}

TEST(SRTPProtector, RefusesBadKeysAndLeavesNonRTPAlone) {
  EXPECT_FALSE(SRTPProtector::Create(Bytes(16), SRTPProtector::Tag::SHA1_80));
  EXPECT_FALSE(SRTPProtector::Create(Bytes(46), SRTPProtector::Tag::SHA1_80));
  auto p = SRTPProtector::Create(masterKey(), SRTPProtector::Tag::SHA1_80);
  ASSERT_TRUE(p);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes ext_past_end = rtpPacket(1, 2, 0, true, 0);
  ext_past_end[15] = 9;  // the extension claims nine words
  Bytes csrcs_past_end = rtpPacket(1, 2, 0, false, 8);
  csrcs_past_end[0] = 0x8f;
  for (const auto& c : {Case{"short", Bytes(11, 0x80)}, Case{"version 1", Bytes(40, 0x40)},
                        Case{"extension past the end", ext_past_end}, Case{"CSRCs past the end", csrcs_past_end}}) {
    SCOPED_TRACE(c.what);
    Bytes b = c.bytes;
    b.resize(b.size() + 10);
    EXPECT_EQ((*p)->Protect(b.data(), c.bytes.size()), 0u);
  }
}

// With counter mode, one index protected twice would give two payloads the same key stream: the second is refused
// (whatever its payload), on a late index too, and the stream goes on as the reference encoder has it.
TEST(SRTPProtector, NeverProtectsAnIndexTwice) {
  const Bytes master = masterKey();
  Harness ref(master, "hmac-sha1-80");
  auto p = SRTPProtector::Create(master, SRTPProtector::Tag::SHA1_80);
  ASSERT_TRUE(p);
  auto protect = [&](const Bytes& in) {
    Bytes b = in;
    b.resize(in.size() + (*p)->TagSize());
    b.resize((*p)->Protect(b.data(), in.size()));
    return b;
  };
  for (std::uint16_t seq : {100, 101, 103}) {
    EXPECT_EQ(protect(rtpPacket(seq, 7, 0, false, 300)), ref.Protect(rtpPacket(seq, 7, 0, false, 300)));
  }
  struct Case {
    const char* what;
    Bytes packet;
  };
  for (const auto& c : {Case{"the same packet again", rtpPacket(101, 7, 0, false, 300)},
                        Case{"another payload at a sent index", rtpPacket(103, 7, 1, true, 40)}}) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(protect(c.packet).empty());
  }
  // A late index never sent is protected once, then refused; the stream goes on.
  EXPECT_EQ(protect(rtpPacket(102, 7, 0, false, 300)), ref.Protect(rtpPacket(102, 7, 0, false, 300)));
  EXPECT_TRUE(protect(rtpPacket(102, 7, 0, false, 300)).empty());
  EXPECT_EQ(protect(rtpPacket(104, 7, 0, false, 300)), ref.Protect(rtpPacket(104, 7, 0, false, 300)));
}

struct Sent {
  std::vector<std::size_t> batches;
  std::vector<Bytes> packets;
};

RTPOut::Fill fillFrom(const std::vector<Bytes>& pkts) {
  return [&pkts](std::size_t i, std::uint8_t* dst, std::size_t cap) -> std::size_t {
    if (pkts[i].size() > cap) return 0;
    std::copy(pkts[i].begin(), pkts[i].end(), dst);
    return pkts[i].size();
  };
}

TEST(RTPOut, SendsNothingUnarmedThenBatchesProtectedPackets) {
  RTPOut out(256);
  std::vector<Bytes> pkts;
  for (int i = 0; i < 150; ++i) pkts.push_back(rtpPacket(std::uint16_t(100 + i), 7, 0, false, 1000));
  pkts[10] = Bytes(20, 0);                                     // not RTP
  pkts[11] = rtpPacket(110, 7, 0, false, RTPOut::kSlotSize);  // no room for the tag
  EXPECT_FALSE(out.Send(pkts.size(), fillFrom(pkts)));

  Sent sent;
  // A transport that takes at most 60 packets at a time: the rest of a batch is dropped, and counted.
  out.Arm(*SRTPProtector::Create(masterKey(), SRTPProtector::Tag::SHA1_80), [&](auto batch) {
    sent.batches.push_back(batch.size());
    for (auto b : batch) sent.packets.emplace_back(b.begin(), b.end());
    return std::min<std::size_t>(batch.size(), 60);
  });
  ASSERT_TRUE(out.armed());
  ASSERT_TRUE(out.Send(pkts.size(), fillFrom(pkts)));
  EXPECT_EQ(sent.batches, (std::vector<std::size_t>{64, 64, 20}));
  ASSERT_EQ(sent.packets.size(), 148u);
  EXPECT_EQ(sent.packets[0].size(), pkts[0].size() + 10);
  // The header stays readable, the payload does not.
  EXPECT_TRUE(std::equal(pkts[0].begin(), pkts[0].begin() + 12, sent.packets[0].begin()));
  EXPECT_FALSE(std::equal(pkts[0].begin() + 12, pkts[0].end(), sent.packets[0].begin() + 12));
  auto c = out.counters();
  EXPECT_EQ(c.sent, 148u);
  EXPECT_EQ(c.skipped, 2u);
  EXPECT_EQ(c.dropped, 8u);
}

// A clock the test moves.
struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  RTPOut::Clock fn() {
    return [this] { return t; };
  }
};

TEST(RTPOut, ResendsOnlyWhatTheHistoryStillHolds) {
  FakeClock clock;
  RTPOut out(256, clock.fn());
  Sent sent;
  out.Arm(*SRTPProtector::Create(masterKey(), SRTPProtector::Tag::SHA1_80), [&](auto batch) {
    sent.batches.push_back(batch.size());
    for (auto b : batch) sent.packets.emplace_back(b.begin(), b.end());
    return batch.size();
  });
  // 600 packets whose numbers wrap at 65535; the history keeps the last 256 (seq 65480+344 ...).
  std::vector<Bytes> pkts;
  for (int i = 0; i < 600; ++i) pkts.push_back(rtpPacket(std::uint16_t(65480 + i), 7, 0, false, 300));
  ASSERT_TRUE(out.Send(pkts.size(), fillFrom(pkts)));
  const std::vector<Bytes> first = sent.packets;
  sent = {};

  auto seqAt = [](int i) { return std::uint16_t(65480 + i); };
  std::vector<RTPOut::NACKed> lost{{7, seqAt(599)}, {7, seqAt(344)}, {7, seqAt(343)}, {8, seqAt(500)},
                                   {7, seqAt(450)}, {7, std::uint16_t(seqAt(599) + 1)}};
  out.Resend(lost);
  // Resent as they first went out: the newest, the oldest still held and one between; not what fell out of the
  // history, another SSRC's or a number not yet sent.
  ASSERT_EQ(sent.packets.size(), 3u);
  EXPECT_EQ(sent.packets[0], first[599]);
  EXPECT_EQ(sent.packets[1], first[344]);
  EXPECT_EQ(sent.packets[2], first[450]);
  auto c = out.counters();
  EXPECT_EQ(c.resent, 3u);
  EXPECT_EQ(c.missed, 3u);
  EXPECT_EQ(c.sent, 600u);
  EXPECT_EQ(c.reported, 3u);  // the viewer's losses: only packets of ours still held
  EXPECT_EQ(c.sent_bytes, [&] {
    std::uint64_t n = 0;
    for (const auto& p : first) n += p.size();
    return n;
  }());

  // A long NACK (within the resend budget: under a quarter of what was sent) goes out in batches of at most
  // kBatch, a round trip later.
  clock.t += 2 * RTPOut::kDefaultRTT;
  sent = {};
  std::vector<RTPOut::NACKed> many;
  for (int i = 460; i < 600; ++i) many.push_back({7, seqAt(i)});
  out.Resend(many);
  EXPECT_EQ(sent.batches, (std::vector<std::size_t>{64, 64, 12}));

  // However often a packet is reported lost, it goes again at most kMaxResends times, and not twice within a round
  // trip.
  sent = {};
  for (int round = 0; round < 5; ++round) {
    clock.t += 2 * RTPOut::kDefaultRTT;
    for (int i = 0; i < 3; ++i) out.Resend(std::vector<RTPOut::NACKed>{{7, seqAt(420)}});
  }
  EXPECT_EQ(sent.packets.size(), std::size_t(RTPOut::kMaxResends));
  // A packet asked for again and again is one loss: the first three, the long NACK's less the one among them, and
  // the one asked for fifteen times.
  EXPECT_EQ(out.counters().reported, 3u + 139u + 1u);
}

// A viewer that reports every packet lost, again and again (a NACK storm): resends stay within a quarter of what
// the stream sends, over the whole run and in every window, and a packet is not sent again before a round trip
// has passed since its last resend.
TEST(RTPOut, ANACKStormIsPacedToAShareOfTheStream) {
  struct Case {
    std::chrono::microseconds rtt;  // 0: not yet measured
  };
  for (const auto& c : {Case{std::chrono::microseconds(0)}, Case{std::chrono::milliseconds(300)}}) {
    SCOPED_TRACE(c.rtt.count());
    FakeClock clock;
    RTPOut out(4096, clock.fn());
    std::size_t media = 0, resent = 0;
    bool resending = false;
    std::vector<std::size_t> resent_per_window(20, 0), media_per_window(20, 0);
    std::size_t window = 0;
    std::map<std::uint16_t, std::vector<std::chrono::steady_clock::time_point>> resent_at;
    out.Arm(*SRTPProtector::Create(masterKey(), SRTPProtector::Tag::SHA1_80), [&](auto batch) {
      for (auto b : batch) {
        (resending ? resent : media) += b.size();
        (resending ? resent_per_window : media_per_window)[window] += b.size();
        if (resending) resent_at[std::uint16_t((b[2] << 8) | b[3])].push_back(clock.t);
      }
      return batch.size();
    });
    if (c.rtt.count() > 0) out.SetRTT(c.rtt);
    // 8 Mbps for two seconds: ten 1000-byte packets every 10 ms; after each, the viewer NACKs the last 200.
    std::uint16_t seq = 0;
    std::vector<Bytes> pkts;
    for (int tick = 0; tick < 200; ++tick) {
      window = std::size_t(tick / 10);
      pkts.clear();
      for (int i = 0; i < 10; ++i) pkts.push_back(rtpPacket(seq++, 9, 0, false, 988));
      ASSERT_TRUE(out.Send(pkts.size(), fillFrom(pkts)));
      std::vector<RTPOut::NACKed> lost;
      for (int back = 1; back <= 200 && back <= seq; ++back) lost.push_back({9, std::uint16_t(seq - back)});
      resending = true;
      out.Resend(lost);
      resending = false;
      clock.t += std::chrono::milliseconds(10);
    }
    EXPECT_GT(resent, 0u);
    EXPECT_LE(double(resent), RTPOut::kResendShare * double(media) + 1500);
    for (std::size_t w = 1; w < resent_per_window.size(); ++w) {
      EXPECT_LE(double(resent_per_window[w]),
                RTPOut::kResendShare * double(media_per_window[w - 1] + media_per_window[w]))
          << "window " << w;
    }
    auto k = out.counters();
    EXPECT_GT(k.paced, 0u);
    EXPECT_EQ(k.resent_bytes, resent);
    const auto rtt = c.rtt.count() > 0 ? c.rtt : std::chrono::microseconds(RTPOut::kDefaultRTT);
    for (const auto& [at_seq, times] : resent_at) {
      EXPECT_LE(times.size(), std::size_t(RTPOut::kMaxResends)) << at_seq;
      for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], rtt) << at_seq;
    }
  }
}

// Access units from GStreamer's own encoders (x264, x265), Annex B.
std::vector<Bytes> encodedUnits(bool h265, int n) {
  gst_init(nullptr, nullptr);
  const std::string desc = std::string("videotestsrc pattern=ball num-buffers=") + std::to_string(n) +
                           " ! video/x-raw,width=640,height=480 ! " +
                           (h265 ? "x265enc key-int-max=4 ! video/x-h265" : "x264enc key-int-max=4 ! video/x-h264") +
                           ",stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(desc.c_str(), nullptr);
  if (!pipe) return {};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  std::vector<Bytes> out;
  while (GstSample* smp = [&] {
    GstSample* x = nullptr;
    g_signal_emit_by_name(sink, "pull-sample", &x);
    return x;
  }()) {
    GstBuffer* b = gst_sample_get_buffer(smp);
    Bytes u(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, u.data(), u.size());
    out.push_back(std::move(u));
    gst_sample_unref(smp);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return out;
}

// The NAL units of an Annex-B stream, without access unit delimiters and trailing zero bytes.
std::vector<Bytes> nalUnits(const Bytes& au, bool h265) {
  std::vector<Bytes> out;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
  }
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    while (end > starts[k] && au[end - 1] == 0) --end;
    Bytes nal(au.begin() + std::ptrdiff_t(starts[k]), au.begin() + std::ptrdiff_t(end));
    if (nal.empty() || (h265 ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f) == (h265 ? 35 : 9)) continue;
    out.push_back(std::move(nal));
  }
  return out;
}

// The payloads, put into RTP packets as the send path does, come back out of GStreamer's depayloader as the
// same NAL units, a whole access unit per marker.

// ---- RTCP ---------------------------------------------------------------------------------------------------------

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// A sender report and its CNAME as GStreamer's own RTCP parser reads them back: one valid compound packet, the
// sender information as given, the CNAME cut at the 255 bytes an item holds.
TEST(RTCP, SenderReportWithCNAMEReadsBack) {
  gst_init(nullptr, nullptr);
  const SenderInfo info{0xdeadbeef, 0x0123456789abcdefull, 0xfffffff0, 4242, 0x7fffffff};
  for (std::size_t len : {1, 2, 3, 4, 5, 16, 255, 300}) {
    SCOPED_TRACE(len);
    const std::string cname(len, 'c');
    const Bytes b = BuildSenderReport(info, cname);
    EXPECT_EQ(b.size() % 4, 0u);
    GstBuffer* buf = gst_buffer_new_memdup(b.data(), b.size());
    ASSERT_TRUE(gst_rtcp_buffer_validate(buf));  // a full compound packet: it starts with the report
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    ASSERT_TRUE(gst_rtcp_buffer_map(buf, GST_MAP_READ, &rtcp));
    GstRTCPPacket p;
    ASSERT_TRUE(gst_rtcp_buffer_get_first_packet(&rtcp, &p));
    ASSERT_EQ(gst_rtcp_packet_get_type(&p), GST_RTCP_TYPE_SR);
    EXPECT_EQ(gst_rtcp_packet_get_rb_count(&p), 0u);
    guint32 ssrc = 0, rtp = 0, packets = 0, octets = 0;
    guint64 ntp = 0;
    gst_rtcp_packet_sr_get_sender_info(&p, &ssrc, &ntp, &rtp, &packets, &octets);
    EXPECT_EQ(ssrc, info.ssrc);
    EXPECT_EQ(ntp, info.ntp);
    EXPECT_EQ(rtp, info.rtp_ts);
    EXPECT_EQ(packets, info.packets);
    EXPECT_EQ(octets, info.octets);
    ASSERT_TRUE(gst_rtcp_packet_move_to_next(&p));
    ASSERT_EQ(gst_rtcp_packet_get_type(&p), GST_RTCP_TYPE_SDES);
    EXPECT_EQ(gst_rtcp_packet_sdes_get_item_count(&p), 1u);
    // The chunk by hand (GStreamer's entry reader misses an item in a chunk of two words): SSRC, the CNAME item,
    // an end item and zeros to the word's end.
    const std::size_t at = 28, n = std::min<std::size_t>(len, 255);
    EXPECT_EQ(std::size_t(gst_rtcp_packet_get_length(&p)), (4 + 2 + n + 1 + 3) / 4);
    EXPECT_EQ(Bytes(b.begin() + at + 4, b.begin() + at + 8), (Bytes{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(b[at + 8], 1);  // CNAME
    EXPECT_EQ(b[at + 9], n);
    EXPECT_EQ(std::string(b.begin() + at + 10, b.begin() + at + 10 + std::ptrdiff_t(n)), cname.substr(0, 255));
    EXPECT_TRUE(std::all_of(b.begin() + at + 10 + std::ptrdiff_t(n), b.end(), [](std::uint8_t x) { return x == 0; }));
    EXPECT_GE(b.size(), at + 10 + n + 1);
    EXPECT_FALSE(gst_rtcp_packet_move_to_next(&p));
    gst_rtcp_buffer_unmap(&rtcp);
    gst_buffer_unref(buf);
  }
}

// Report blocks from a viewer's receiver and sender reports; a packet that is not a valid compound packet is
// refused whole, however it is broken, and reading it never goes past its end.
TEST(RTCP, ReportBlocksAndBrokenCompoundPackets) {
  auto block = [](Bytes& b, std::uint32_t ssrc, std::uint32_t lsr, std::uint32_t dlsr) {
    put32(b, ssrc);
    put32(b, 0x05fffffe);  // 5/256 lost, -2 cumulative
    put32(b, 0x0001fff0);
    put32(b, 77);
    put32(b, lsr);
    put32(b, dlsr);
  };
  auto rr = [&](std::vector<std::array<std::uint32_t, 3>> blocks) {
    Bytes b{std::uint8_t(0x80 | blocks.size()), 201, 0, std::uint8_t(1 + 6 * blocks.size())};
    put32(b, 0x1111);
    for (auto [s, l, d] : blocks) block(b, s, l, d);
    return b;
  };
  auto sr = [&](std::vector<std::array<std::uint32_t, 3>> blocks) {
    Bytes b{std::uint8_t(0x80 | blocks.size()), 200, 0, std::uint8_t(6 + 6 * blocks.size())};
    for (int i = 0; i < 6; ++i) put32(b, 0x2222 + i);
    for (auto [s, l, d] : blocks) block(b, s, l, d);
    return b;
  };
  Bytes pli{0x81, 206, 0, 2};
  put32(pli, 0x1111);
  put32(pli, 0xabcd);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const ReportBlock a{0xabcd, 5, -2, 0x0001fff0, 77, 0x12345678, 0x00010000};
  const ReportBlock z{0x9999, 5, -2, 0x0001fff0, 77, 0, 0};
  Bytes short_rr = rr({{0xabcd, 0x12345678, 0x00010000}});
  short_rr.resize(short_rr.size() - 4);  // the last word is missing
  Bytes few_words = cat({rr({{0xabcd, 1, 2}}), pli});
  few_words[0] = 0x82;  // two blocks claimed, room for one: the second would be read from the PLI
  Bytes long_length = rr({});
  long_length[3] = 9;  // a length past the end
  Bytes version1 = rr({});
  version1[0] = 0x40;
  Bytes padded_first = cat({rr({}), pli});
  padded_first[0] |= 0x20;  // padding is for the last packet only
  struct Case {
    const char* what;
    Bytes packet;
    bool any;
    std::vector<ReportBlock> reports;
    int pli;
  };
  const std::vector<Case> cases{
      {"receiver report, one block", rr({{0xabcd, 0x12345678, 0x00010000}}), true, {a}, 0},
      {"sender report, two blocks, then a PLI", cat({sr({{0xabcd, 0x12345678, 0x00010000}, {0x9999, 0, 0}}), pli}),
       true, {a, z}, 1},
      {"receiver report without blocks", rr({}), true, {}, 0},
      {"feedback alone (reduced size)", pli, true, {}, 1},
      {"truncated", short_rr, false, {}, 0},
      {"blocks beyond their packet", few_words, false, {}, 0},
      {"length past the end", long_length, false, {}, 0},
      {"half a header", Bytes{0x80, 201}, false, {}, 0},
      {"version 1", version1, false, {}, 0},
      {"padding before the end", padded_first, false, {}, 0},
      {"noise", Bytes(37, 0xa5), false, {}, 0},
      {"nothing", Bytes{}, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = parseViewerRTCP(std::span<const std::uint8_t>(c.packet));
    EXPECT_EQ(f.any, c.any);
    EXPECT_EQ(f.reports, c.reports);
    EXPECT_EQ(f.pli, c.pli);
    if (!c.any) {
      EXPECT_TRUE(f.nack.empty() && f.remb.empty() && f.fir == 0);
    }
  }
}

// RFC 3550 6.4.1: arrival less the report's time less the reporter's delay, in 1/65536 s, across the wrap.
TEST(RTCP, RoundTripFromAReportBlock) {
  using std::chrono::microseconds;
  struct Case {
    const char* what;
    std::uint32_t arrival, lsr, dlsr;
    std::optional<microseconds> want;
  };
  for (const auto& c : std::vector<Case>{
           {"RFC 3550's example", 0xb7108000u /* 46864.500 s */, 0xb7052000u /* 46853.125 s */,
            0x00054000u /* 5.250 s */, microseconds(6125000)},
           {"no report yet", 0x10000, 0, 0, std::nullopt},
           {"across the wrap", 0x00008000u, 0xffff8000u, 0x00008000u, microseconds(500000)},
           {"zero", 0x20000, 0x10000, 0x10000, microseconds(0)},
           {"delay longer than the time since", 0x20000, 0x10000, 0x10001, std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RoundTrip(c.arrival, c.lsr, c.dlsr), c.want);
  }
  // The compact form of an NTP time: its middle 32 bits.
  EXPECT_EQ(CompactNTP(0x0123456789abcdefull), 0x456789abu);
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + microseconds(250000));
  EXPECT_EQ(NTPTime(t), ((1700000000ull + 2208988800ull) << 32) | 0x40000000u);
}

// The own path's sender report, SRTCP-protected with the media's key: it decrypts at the viewer's end, counts
// what was sent (payload octets), carries the RTP time of the instant it left on the track's clock, follows the
// first access unit at once; a viewer's block on it measures the round trip, which then paces resends.
TEST(RTPOut, SenderReportsAndTheRoundTripTheyMeasure) {
  FakeClock clock;
  RTPOut out(256, clock.fn());
  out.SetCNAME("viewer-cname");
  Sent sent;
  out.Arm(*SRTPProtector::Create(masterKey(), SRTPProtector::Tag::SHA1_32), [&](auto batch) {
    sent.batches.push_back(batch.size());
    for (auto b : batch) sent.packets.emplace_back(b.begin(), b.end());
    return batch.size();
  });
  // An access unit of three NAL units (one of them fragmented) sampled 20 ms before it is sent.
  Bytes au;
  for (std::size_t n : {20, 3000, 500}) {
    au.insert(au.end(), {0, 0, 0, 1, 0x65});
    for (std::size_t i = 1; i < n; ++i) au.push_back(std::uint8_t(i | 1));
  }
  const RTPOut::Track track{false, 102, 0x5eed};
  const std::uint32_t rtp0 = 0xfffff000;
  ASSERT_TRUE(out.SendAccessUnit(track, au, rtp0, 500, clock.t - std::chrono::milliseconds(20)));
  ASSERT_GE(sent.packets.size(), 3u);
  const std::size_t media = sent.packets.size() - 1;
  std::uint32_t payload = 0;
  for (std::size_t i = 0; i < media; ++i) payload += std::uint32_t(sent.packets[i].size() - 12 - 4);
  EXPECT_EQ(out.counters().reports, 1u);

  // The viewer's end: libsrtp with the same key takes the report (RTCP is always under the 80-bit tag).
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_inbound;
  Bytes key = masterKey();
  policy.key = key.data();
  policy.window_size = 1024;
  srtp_t rx = nullptr;
  ASSERT_EQ(srtp_create(&rx, &policy), srtp_err_status_ok);
  auto unprotect = [&](Bytes b) -> std::optional<Bytes> {
    int n = int(b.size());
    if (srtp_unprotect_rtcp(rx, b.data(), &n) != srtp_err_status_ok) return std::nullopt;
    b.resize(std::size_t(n));
    return b;
  };
  auto report = unprotect(sent.packets.back());
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, BuildSenderReport(
                         SenderInfo{0x5eed, [&] {
                                      std::uint64_t ntp = 0;
                                      for (int i = 0; i < 8; ++i) ntp = (ntp << 8) | (*report)[8 + i];
                                      return ntp;
                                    }(),
                                    rtp0 + 20 * 90, std::uint32_t(media), payload},
                         "viewer-cname"));

  // A second later, the next report: RTP time has run on by 90,000 (wrapping), counts are as before.
  clock.t += std::chrono::seconds(1);
  sent = {};
  ASSERT_TRUE(out.SendReports());
  ASSERT_EQ(sent.packets.size(), 1u);
  report = unprotect(sent.packets[0]);
  ASSERT_TRUE(report);
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t((*report)[at]) << 24) | (std::uint32_t((*report)[at + 1]) << 16) |
           (std::uint32_t((*report)[at + 2]) << 8) | (*report)[at + 3];
  };
  EXPECT_EQ(be32(16), rtp0 + 20 * 90 + 90000);
  EXPECT_EQ(be32(20), std::uint32_t(media));
  const std::uint32_t lsr = std::uint32_t((std::uint64_t(be32(8)) << 16) | (be32(12) >> 16));
  srtp_dealloc(rx);

  // The viewer answers 150 ms later, having held the report 100 ms (6554/65536 s): a round trip of 50 ms. Blocks
  // on another SSRC or on a report never sent measure nothing.
  clock.t += std::chrono::milliseconds(150);
  EXPECT_FALSE(out.OnReportBlock(0x1234, lsr, 6554));
  EXPECT_FALSE(out.OnReportBlock(0x5eed, lsr + 99, 6554));
  EXPECT_FALSE(out.measuredRTT());
  auto rtt = out.OnReportBlock(0x5eed, lsr, 6554);
  ASSERT_TRUE(rtt);
  EXPECT_NEAR(double(rtt->count()), 50000, 200);
  ASSERT_TRUE(out.measuredRTT());
  EXPECT_EQ(out.counters().rtt_samples, 1u);

  // Resends are paced by it: a packet goes again 60 ms after its last resend (which the 100 ms assumed before the
  // measurement would have held back).
  const std::uint16_t seq = 500;  // the small first packet: well within the resend budget
  out.Resend(std::vector<RTPOut::NACKed>{{0x5eed, seq}});
  clock.t += std::chrono::milliseconds(60);
  out.Resend(std::vector<RTPOut::NACKed>{{0x5eed, seq}});
  EXPECT_EQ(out.counters().resent, 2u);
  EXPECT_EQ(out.counters().paced, 0u);
}

// New DTLS keys: what is sent from then on is what GStreamer's encoder makes with them (a fresh SRTP context, the
// numbering going on), the history under the old keys is not sent again, and a sender report follows the next
// unit. A fall back drops the keys for good: nothing more is sent, arming again is refused, and the numbering goes
// on for the peer connection's path.
TEST(RTPOut, NewKeysReKeyAndAFallBackStopsForGood) {
  FakeClock clock;
  RTPOut out(256, clock.fn());
  Sent sent;
  auto transmit = [&](auto batch) {
    for (auto b : batch) sent.packets.emplace_back(b.begin(), b.end());
    return batch.size();
  };
  const Bytes k1 = masterKey();
  Bytes k2 = k1;
  for (auto& b : k2) b ^= 0x5a;
  out.Arm(*SRTPProtector::Create(k1, SRTPProtector::Tag::SHA1_80), transmit);
  EXPECT_TRUE(out.ArmedWith(k1, SRTPProtector::Tag::SHA1_80));
  EXPECT_FALSE(out.ArmedWith(k2, SRTPProtector::Tag::SHA1_80));
  EXPECT_FALSE(out.ArmedWith(k1, SRTPProtector::Tag::SHA1_32));
  const RTPOut::Track track{false, 102, 0x77};
  Bytes au{0, 0, 0, 1};
  for (int i = 0; i < 100; ++i) au.push_back(std::uint8_t(0x65 + i));
  ASSERT_TRUE(out.SendAccessUnit(track, au, 1000, 40000));
  ASSERT_EQ(sent.packets.size(), 2u);  // the packet and the first sender report

  sent = {};
  ASSERT_TRUE(out.Rekey(*SRTPProtector::Create(k2, SRTPProtector::Tag::SHA1_80)));
  EXPECT_TRUE(out.ArmedWith(k2, SRTPProtector::Tag::SHA1_80));
  ASSERT_TRUE(out.SendAccessUnit(track, au, 4000, 0));
  ASSERT_EQ(sent.packets.size(), 2u);
  Bytes plain{0x80, 0x80 | 102, 40001 >> 8, 40001 & 0xff, 0, 0, 4000 >> 8, 4000 & 0xff, 0, 0, 0, 0x77};
  plain.insert(plain.end(), au.begin() + 4, au.end());
  Harness ref(k2, "hmac-sha1-80");
  EXPECT_EQ(sent.packets[0], ref.Protect(plain));
  sent = {};
  out.Resend(std::vector<RTPOut::NACKed>{{0x77, 40000}});
  EXPECT_TRUE(sent.packets.empty());
  EXPECT_EQ(out.counters().missed, 1u);

  out.FallBack();
  EXPECT_FALSE(out.armed());
  EXPECT_TRUE(out.fellBack());
  EXPECT_FALSE(out.SendAccessUnit(track, au, 7000, 0));
  EXPECT_FALSE(out.SendReports());
  out.Resend(std::vector<RTPOut::NACKed>{{0x77, 40001}});
  EXPECT_FALSE(out.Rekey(*SRTPProtector::Create(k2, SRTPProtector::Tag::SHA1_80)));
  out.Arm(*SRTPProtector::Create(k1, SRTPProtector::Tag::SHA1_80), transmit);
  EXPECT_FALSE(out.armed());
  EXPECT_TRUE(sent.packets.empty());
  EXPECT_EQ(out.NextSeq(), std::optional<std::uint16_t>(40002));
  EXPECT_EQ(out.NextSeq(), std::optional<std::uint16_t>(40003));
}

// Key notices from encoders that are not what webrtcbin builds (no handshake yet, so no key; no DTLS encoder in
// it) never arm the own path, and one that comes while it is armed makes it fall back for good.
TEST(DirectSend, KeysThatCannotBeReadNeverArmAndMakeAnArmedPathFallBack) {
  gst_init(nullptr, nullptr);
  GstElement* fresh = gst_element_factory_make("dtlssrtpenc", nullptr);
  ASSERT_TRUE(fresh);
  gst_object_ref_sink(fresh);
  GstElement* other = gst_bin_new(nullptr);
  gst_object_ref_sink(other);
  gst_bin_add(GST_BIN(other), gst_element_factory_make("srtpenc", nullptr));
  auto out = std::make_shared<RTPOut>();
  struct Case {
    const char* what;
    GstElement* enc;
    KeyNotice::Kind want;
  };
  for (const auto& c : {Case{"before the handshake", fresh, KeyNotice::StaysOnPeerPath},
                        Case{"without a DTLS encoder", other, KeyNotice::StaysOnPeerPath}}) {
    SCOPED_TRACE(c.what);
    KeyNotice n = OnKeysSet(c.enc, out);
    EXPECT_EQ(n.kind, c.want) << n.why;
    EXPECT_FALSE(n.why.empty());
    EXPECT_FALSE(out->armed());
  }
  out->Arm(*SRTPProtector::Create(masterKey(), SRTPProtector::Tag::SHA1_80), [](auto b) { return b.size(); });
  ASSERT_TRUE(out->armed());
  EXPECT_EQ(OnKeysSet(other, out).kind, KeyNotice::FellBack);
  EXPECT_FALSE(out->armed());
  EXPECT_TRUE(out->fellBack());
  EXPECT_EQ(OnKeysSet(fresh, out).kind, KeyNotice::Ignored);
  gst_object_unref(other);
  gst_object_unref(fresh);
}

// The own send path reads its keys at the DTLS handshake and takes a notice with other keys as a re-key. A peer
// that renegotiates the association (Chromium does not) must therefore be refused by the transport, with the keys
// and the SRTP under them unchanged; should a GStreamer release start to allow it, this test says so. The peer is
// an OpenSSL DTLS client on the transport's own elements.
TEST(DTLSTransport, APeersRenegotiationIsRefusedAndTheFirstKeysStay) {
  gst_init(nullptr, nullptr);
  GstElement* dec = gst_element_factory_make("dtlssrtpdec", nullptr);
  GstElement* enc = gst_element_factory_make("dtlssrtpenc", nullptr);
  ASSERT_TRUE(dec && enc);
  g_object_set(dec, "connection-id", "renegotiation", nullptr);
  g_object_set(enc, "connection-id", "renegotiation", "is-client", FALSE, nullptr);
  std::atomic<int> key_notices{0};  // the transport may signal from a thread of its own
  g_signal_connect(enc, "on-key-set",
                   G_CALLBACK(+[](GstElement*, gpointer n) { ++*static_cast<std::atomic<int>*>(n); }), &key_notices);
  GstHarness* in = gst_harness_new_with_element(dec, "sink", nullptr);  // the peer's records, to the transport
  GstHarness* out = gst_harness_new_with_element(enc, "rtp_sink_0", "src");  // RTP in; records and SRTP out
  gst_object_unref(dec);
  gst_object_unref(enc);
  gst_harness_set_src_caps_str(out, "application/x-rtp");
  gst_harness_set_src_caps_str(in, "application/x-dtls");

  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASSERT_TRUE(ctx && pkey && cert);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, pkey);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("viewer"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  ASSERT_GT(X509_sign(cert, pkey, EVP_sha256()), 0);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, pkey);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  ASSERT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80"), 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, +[](int, X509_STORE_CTX*) { return 1; });  // a fingerprint's job
  SSL* ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);

  std::vector<Bytes> srtp;  // what the transport sent that is not DTLS
  // One turn: the client's records to the transport, then the transport's output for up to 100 ms.
  auto turn = [&] {
    std::uint8_t buf[4096];
    for (int n; (n = BIO_read(wbio, buf, sizeof buf)) > 0;) {
      (void)gst_harness_push(in, gst_buffer_new_memdup(buf, std::size_t(n)));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) {
      GstBuffer* b = gst_harness_try_pull(out);
      if (!b) {
        g_usleep(2000);
        continue;
      }
      Bytes d(gst_buffer_get_size(b));
      gst_buffer_extract(b, 0, d.data(), d.size());
      gst_buffer_unref(b);
      if (!d.empty() && d[0] >= 20 && d[0] <= 63) {
        BIO_write(rbio, d.data(), int(d.size()));
      } else if (!d.empty() && d[0] >= 128 && d[0] <= 191) {
        srtp.push_back(std::move(d));
      }
    }
  };
  for (int i = 0; i < 100 && SSL_do_handshake(ssl) != 1; ++i) turn();
  ASSERT_TRUE(SSL_is_init_finished(ssl));
  for (int i = 0; i < 50 && key_notices == 0; ++i) turn();
  EXPECT_EQ(key_notices, 1);

  // The server's SRTP master key and salt, as the client derives them.
  std::uint8_t km[60];
  ASSERT_EQ(SSL_export_keying_material(ssl, km, sizeof km, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0), 1);
  Bytes server_master(km + 16, km + 32);
  server_master.insert(server_master.end(), km + 46, km + 60);  // keys 16+16, then salts 14+14
  srtp_policy_t policy{};
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = ssrc_any_inbound;
  policy.key = server_master.data();
  policy.window_size = 1024;
  srtp_t rx = nullptr;
  ASSERT_EQ(srtp_create(&rx, &policy), srtp_err_status_ok);
  // Sends a packet through the transport and reads it back with the client's keys.
  auto sendsUnderTheFirstKeys = [&](std::uint16_t seq) {
    srtp.clear();
    const Bytes pkt = rtpPacket(seq, 0x5eed, 0, false, 400);
    if (gst_harness_push(out, gst_buffer_new_memdup(pkt.data(), pkt.size())) != GST_FLOW_OK) return false;
    for (int i = 0; i < 50 && srtp.empty(); ++i) turn();
    if (srtp.size() != 1) return false;
    int n = int(srtp[0].size());
    if (srtp_unprotect(rx, srtp[0].data(), &n) != srtp_err_status_ok) return false;
    return Bytes(srtp[0].begin(), srtp[0].begin() + n) == pkt;
  };
  EXPECT_TRUE(sendsUnderTheFirstKeys(1));

  // The transport fails the renegotiation ("no renegotiation" on its side, a fatal alert to the peer, an error
  // flowing from its decoder), so the association is never re-keyed.
  ASSERT_EQ(SSL_renegotiate(ssl), 1);
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    std::uint8_t b[64];
    const int r = SSL_do_handshake(ssl) == 1 ? SSL_read(ssl, b, sizeof b) : -1;
    refused = r <= 0 && SSL_get_error(ssl, r) == SSL_ERROR_SSL;
    turn();
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(SSL_renegotiate_pending(ssl));
  ERR_clear_error();
  EXPECT_EQ(key_notices, 1);
  EXPECT_TRUE(sendsUnderTheFirstKeys(2));

  srtp_dealloc(rx);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(pkey);
  gst_harness_teardown(out);
  gst_harness_teardown(in);
}

TEST(RTPPayloads, DepayloadBackToTheEncodersNALUnits) {
  for (bool h265 : {false, true}) {
    SCOPED_TRACE(h265 ? "H.265" : "H.264");
    auto units = encodedUnits(h265, 6);
    ASSERT_EQ(units.size(), 6u);
    units[1].insert(units[1].end(), {0, 0, 0, 0});  // padding after the last NAL unit
    GstHarness* h = gst_harness_new_parse(
        h265 ? "rtph265depay ! capsfilter caps=\"video/x-h265,stream-format=byte-stream,alignment=au\""
             : "rtph264depay ! capsfilter caps=\"video/x-h264,stream-format=byte-stream,alignment=au\"");
    gst_harness_set_src_caps_str(h, h265 ? "application/x-rtp,media=video,clock-rate=90000,encoding-name=H265"
                                         : "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264");
    std::uint16_t seq = 65530;
    std::vector<RTPFragment> plan;
    for (std::size_t u = 0; u < units.size(); ++u) {
      SCOPED_TRACE(u);
      PlanRTPPayloads(units[u], h265, 500, plan);
      ASSERT_FALSE(plan.empty());
      bool fragmented = false;
      for (const auto& f : plan) {
        EXPECT_LE(f.prefix_len + f.len, 500u);
        fragmented |= f.prefix_len > 0;
        Bytes pkt = rtpPacket(seq++, 0x1234, 0, false, 0);
        pkt[1] = std::uint8_t((f.last ? 0x80 : 0) | 96);
        const std::uint32_t ts = 3000u * std::uint32_t(u);
        for (int i = 0; i < 4; ++i) pkt[4 + i] = std::uint8_t(ts >> (24 - 8 * i));
        pkt.insert(pkt.end(), f.prefix.begin(), f.prefix.begin() + f.prefix_len);
        pkt.insert(pkt.end(), f.data, f.data + f.len);
        ASSERT_EQ(gst_harness_push(h, gst_buffer_new_memdup(pkt.data(), pkt.size())), GST_FLOW_OK);
      }
      EXPECT_TRUE(plan.back().last);
      if (u == 0) {
        EXPECT_TRUE(fragmented);  // the key frame is larger than a packet
      }
      GstBuffer* out = gst_harness_pull(h);
      ASSERT_TRUE(out);
      Bytes got(gst_buffer_get_size(out));
      gst_buffer_extract(out, 0, got.data(), got.size());
      gst_buffer_unref(out);
      EXPECT_EQ(nalUnits(got, h265), nalUnits(units[u], h265));
    }
    gst_harness_teardown(h);
  }
}

TEST(RTPPayloads, SizesAtTheLimitAndInputWithoutNALUnits) {
  std::vector<RTPFragment> plan;
  auto nal = [](std::size_t n) {
    Bytes b{0, 0, 0, 1, 0x65};
    b.resize(4 + n, 0xab);
    return b;
  };
  PlanRTPPayloads(nal(100), false, 100, plan);  // fits exactly
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].prefix_len, 0);
  EXPECT_EQ(plan[0].len, 100u);
  PlanRTPPayloads(nal(101), false, 100, plan);  // 100 bytes after the NAL header: 98 + 2
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].prefix[0], 0x7c);  // FU-A, NRI of the NAL unit
  EXPECT_EQ(plan[0].prefix[1], 0x85);  // start, type 5
  EXPECT_EQ(plan[0].len + plan[1].len, 100u);
  EXPECT_EQ(plan[1].prefix[1], 0x45);  // end, type 5
  EXPECT_FALSE(plan[0].last);
  EXPECT_TRUE(plan[1].last);
  // 01 bytes inside a NAL unit, one after a single zero, and a start code that ends the input.
  const Bytes ones{0, 0, 1, 0x65, 0xaa, 0x01, 0x00, 0x01, 0x41, 0, 0, 1};
  PlanRTPPayloads(ones, false, 100, plan);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(Bytes(plan[0].data, plan[0].data + plan[0].len), (Bytes{0x65, 0xaa, 0x01, 0x00, 0x01, 0x41}));
  for (const Bytes& in : {Bytes{}, Bytes{1, 2, 3, 4}, Bytes{0, 0, 1}, Bytes{0, 0, 0, 1, 0x09, 0xf0}}) {
    PlanRTPPayloads(in, false, 100, plan);
    EXPECT_TRUE(plan.empty());
  }
}

}  // namespace
}  // namespace nolvo::bridge
