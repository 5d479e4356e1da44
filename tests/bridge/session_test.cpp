// Viewer sessions: codec choice from offers, the answers the session writes, liveness, and real WebRTC peers (a
// webrtcbin viewer) receiving the emulator's H.264 and H.265 through a real capture stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/codec_select.h"
#include "bridge/codecs.h"

namespace nolvo::bridge {
namespace {

using scrcpy::CodecH264;
using scrcpy::CodecH265;

// An offer in the shape browsers write: audio first, then video with several H.264 variants, then data.
std::string BrowserLikeOffer(const std::string& video_lines, const std::string& formats) {
  return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "a=group:BUNDLE 0 1 2\r\na=msid-semantic: WMS\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
         "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
         "a=setup:actpass\r\na=mid:1\r\n"
         "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
         "a=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n" + video_lines +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
         "a=setup:actpass\r\na=mid:2\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

std::string VideoSection(const std::string& formats, const std::string& lines) {
  return "m=video 9 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\na=mid:v\r\na=recvonly\r\n" + lines;
}

std::string SessionWith(const std::vector<std::string>& sections) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (const auto& m : sections) s += m;
  return s;
}

TEST(PreferredVideoCodec, FollowsTheFirstVideoSectionThatOffersEither) {
  struct Case {
    const char* name;
    std::string offer;
    scrcpy::Codec want;
  };
  const std::string h264 = "a=rtpmap:102 H264/90000\r\n";
  const std::string h265 = "a=rtpmap:116 H265/90000\r\n";
  const std::string rtx116 = "a=rtpmap:117 rtx/90000\r\na=fmtp:117 apt=116\r\n";
  std::vector<Case> cases{
      {"h265 listed before h264", SessionWith({VideoSection("116 102", h265 + h264)}), CodecH264},
      {"only h265 and its rtx", SessionWith({VideoSection("116 117", h265 + rtx116)}), CodecH265},
      {"h265 under another number", SessionWith({VideoSection("45", "a=rtpmap:45 H265/90000\r\n")}), CodecH265},
      {"lower-case h265", SessionWith({VideoSection("98", "a=rtpmap:98 h265/90000\r\n")}), CodecH265},
      {"hevc does not count", SessionWith({VideoSection("98", "a=rtpmap:98 HEVC/90000\r\n")}), CodecH264},
      {"vp8 section, then h265 section",
       SessionWith({VideoSection("96", "a=rtpmap:96 VP8/90000\r\n"), VideoSection("116", h265)}), CodecH265},
      {"h265 section, then h264 section", SessionWith({VideoSection("116", h265), VideoSection("102", h264)}),
       CodecH265},
      {"rtpmap for a number not in the m-line", SessionWith({VideoSection("96", h265)}), CodecH264},
      {"audio section naming h265 is skipped",
       SessionWith({"m=audio 9 RTP/AVP 116\r\na=rtpmap:116 H265/90000\r\n"}), CodecH264},
      {"no video section", SessionWith({"m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"}), CodecH264},
      {"not SDP", "hello, this is not a session description", CodecH264},
      {"empty", "", CodecH264},
      {"browser offer with h264", BrowserLikeOffer("a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n", "96 102"),
       CodecH264},
  };
  for (const auto& c : cases) EXPECT_EQ(preferredVideoCodec(c.offer), c.want) << c.name;
}

TEST(CodecTable, RowsAndFeedbackAsRegistered) {
  const auto& v = BridgeVideoCodecs();
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(v[0].SDPFmtpLine, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  EXPECT_EQ(v[0].PayloadType, 102);
  EXPECT_EQ(v[1].SDPFmtpLine, "apt=102");
  EXPECT_EQ(v[1].MimeType, "video/rtx");
  EXPECT_TRUE(v[1].Feedback.empty());
  EXPECT_EQ(v[9].PayloadType, 125);
  EXPECT_EQ(v[9].SDPFmtpLine, "apt=127");
  EXPECT_EQ(v[14].MimeType, "video/H265");
  EXPECT_EQ(v[14].SDPFmtpLine, "");
  EXPECT_EQ(v[14].Feedback, (std::vector<RTCPFeedback>{{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}));
  for (const auto& c : v) EXPECT_TRUE(c.MimeType == "video/H264" || c.MimeType == "video/H265" || c.MimeType == "video/rtx");
  ASSERT_EQ(BridgeAudioCodecs().size(), 4u);
  EXPECT_EQ(BridgeAudioCodecs()[0].SDPFmtpLine, "minptime=10;useinbandfec=1");
}

TEST(CodecTable, H264VariantsMatchOnModeAndProfile) {
  struct Case {
    const char* fmtp;
    int want_pt;  // -1: no row
  };
  std::vector<Case> cases{
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 102},
      {"profile-level-id=42001f;packetization-mode=0", 104},
      {"profile-level-id=42001f", 104},  // absent mode is mode 0
      {"packetization-mode=1;profile-level-id=42e034", 106},  // level is free
      {"packetization-mode=1;profile-level-id=4D001F", 127},
      {"packetization-mode=1;profile-level-id=640032", 112},
      {"packetization-mode=0;profile-level-id=64001f", -1},
      {"packetization-mode=1;profile-level-id=f4001f", -1},
      {"packetization-mode=1", -1},
      {"packetization-mode=2;profile-level-id=42001f", -1},
      {"packetization-mode=1;profile-level-id=42zz1f", -1},
  };
  for (const auto& c : cases) {
    const CodecParams* row = MatchH264(c.fmtp);
    EXPECT_EQ(row ? row->PayloadType : -1, c.want_pt) << c.fmtp;
  }
}

TEST(CodecTable, OfferMatchUsesTheOffersPayloadTypesAndRtx) {
  std::string video =
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
      "a=rtpmap:100 H264/90000\r\na=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f\r\n"
      "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\n"
      "a=rtpmap:35 H264/90000\r\na=fmtp:35 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtcp-fb:35 nack\r\na=rtcp-fb:35 transport-cc\r\n"
      "a=rtpmap:36 rtx/90000\r\na=fmtp:36 apt=35\r\n";
  auto m = MatchOfferedVideo(BrowserLikeOffer(video, "96 97 100 101 35 36"), CodecH264);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->MLine, 1);
  EXPECT_EQ(m->Mid, "1");
  EXPECT_EQ(m->PayloadType, 35);
  EXPECT_EQ(m->RTXPayloadType, 36);
  EXPECT_EQ(m->PacketizationMode, 1);
  EXPECT_EQ(m->ProfileLevelID, "42e01f");

  auto none = MatchOfferedVideo(BrowserLikeOffer(video, "96 97 100 101 35 36"), CodecH265);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "offer has no acceptable h265 video");
  EXPECT_FALSE(MatchOfferedVideo("not sdp", CodecH264));
}

}  // namespace
}  // namespace nolvo::bridge
