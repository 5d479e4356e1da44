// Viewer sessions: codec choice from offers, the answers the session writes, liveness, and real WebRTC peers (a
// webrtcbin viewer) receiving the emulator's H.264 and H.265 through a real capture stream.
#define GST_USE_UNSTABLE_API  // webrtcbin's gathering state
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "base/log.h"
#include "bridge/codec_select.h"
#include "bridge/codecs.h"
#include "bridge/session.h"
#include "bridge/stream.h"
#include "child.h"
#include "log_capture.h"
#include "proto/methods.h"
#include "test_viewer.h"
#include "wda/client.h"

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

// A video section the offerer refuses (port 0).
std::string RefusedVideoSection(const std::string& formats, const std::string& lines) {
  return "m=video 0 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\na=mid:r\r\na=inactive\r\n" + lines;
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
      {"refused h265 section, then h264 section",
       SessionWith({RefusedVideoSection("116", h265), VideoSection("102", h264)}), CodecH264},
      {"refused h264 section, then h265 section",
       SessionWith({RefusedVideoSection("102", h264), VideoSection("116", h265)}), CodecH265},
      {"bundle-only h265 section on port 0, then h264 section",
       SessionWith({RefusedVideoSection("116", h265 + "a=bundle-only\r\n"), VideoSection("102", h264)}), CodecH265},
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

// ---- real peers -------------------------------------------------------------------------------------------------

using namespace std::chrono_literals;
using testing::TestViewer;

using Logs = testing::LogCapture;

// The session's side of the bridge: a real stream, recorded signalling, a clock the test can move.
class TestHost : public SessionHost {
 public:
  struct Sent {
    std::string method;
    base::OrderedJson params;
  };
  explicit TestHost(std::shared_ptr<Stream> s) : stream_(std::move(s)) {}

  Stream& stream() override { return *stream_; }
  void sendSignal(std::string_view method, const base::OrderedJson& params) override {
    std::function<void(const Sent&)> fn;
    {
      std::lock_guard lk(mu_);
      signals_.push_back({std::string(method), params});
      fn = on_signal_;
    }
    if (fn) fn({std::string(method), params});
  }
  void sendNotification(std::string_view method, const base::OrderedJson& params) override {
    std::lock_guard lk(mu_);
    notifications_.push_back({std::string(method), params});
  }
  void removeSession(const std::string& id, const Session*) override {
    std::lock_guard lk(mu_);
    removed_.push_back(id);
  }
  Clock::time_point now() override {
    std::lock_guard lk(mu_);
    return Clock::now() + offset_;
  }
  std::unique_ptr<ControlHandler> newControlHandler(const std::string&) override {
    struct Recorder : ControlHandler {
      explicit Recorder(TestHost* h) : h(h) {}
      void Handle(std::span<const std::uint8_t> msg) override {
        std::lock_guard lk(h->mu_);
        h->control_.emplace_back(msg.begin(), msg.end());
        h->cv_.notify_all();
      }
      void Quit() override {
        std::lock_guard lk(h->mu_);
        ++h->quits_;
      }
      TestHost* h;
    };
    return std::make_unique<Recorder>(this);
  }

  void OnSignal(std::function<void(const Sent&)> fn) {
    std::lock_guard lk(mu_);
    on_signal_ = std::move(fn);
  }
  void Advance(Clock::duration d) {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  std::vector<Sent> Signals() {
    std::lock_guard lk(mu_);
    return signals_;
  }
  std::vector<Sent> Notifications() {
    std::lock_guard lk(mu_);
    return notifications_;
  }
  std::vector<std::string> Removed() {
    std::lock_guard lk(mu_);
    return removed_;
  }
  int Quits() {
    std::lock_guard lk(mu_);
    return quits_;
  }
  bool WaitControl(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return control_.size() >= n; });
  }
  std::vector<std::vector<std::uint8_t>> Control() {
    std::lock_guard lk(mu_);
    return control_;
  }

 private:
  std::shared_ptr<Stream> stream_;
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::function<void(const Sent&)> on_signal_;
  std::vector<Sent> signals_, notifications_;
  std::vector<std::string> removed_;
  std::vector<std::vector<std::uint8_t>> control_;
  int quits_ = 0;
  Clock::duration offset_{};
};

base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), 30s); }

// Polls a condition until it holds or the limit passes.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

SessionOptions Loopback() {
  SessionOptions o;
  o.local_addresses = {"127.0.0.1"};
  return o;
}

// The emulator's runner with a real capture stream, a host wired to it, and helpers that connect a viewer to a
// session the way the gateway would.
class Rig {
 public:
  Rig() {
    runner = std::make_unique<testing::RunnerProcess>("SESSION-TEST", home.path);
    client = *wda::Client::New(runner->URL());
    stream = Stream::NewStream(client, "", 0, false, nullptr);
    host = std::make_unique<TestHost>(stream);
  }
  ~Rig() {
    for (auto& s : sessions) s->Stop("stopped");
    stream->Stop();
  }

  // Creates a session subscribed to the stream, as admission does.
  std::shared_ptr<Session> NewSession(const std::string& id, SessionOptions o = Loopback()) {
    auto s = newSession(*host, id, {}, o);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    sessions.push_back(*s);
    stream->Subscribe(id, *s);
    stream->RequestKeyframe("new_session");
    return *s;
  }

  // Signalling between one viewer and one session: answer and candidates to the viewer, its candidates to the
  // session. Returns the offer's text.
  std::string Connect(TestViewer& v, const std::shared_ptr<Session>& s, bool candidates_first = false) {
    host->OnSignal([&v, id = s->ID](const TestHost::Sent& m) {
      if (m.params.value("sessionId", "") != id) return;
      if (m.method == proto::kMethodAnswer) {
        EXPECT_TRUE(v.SetAnswer(m.params["sdp"].get<std::string>())) << v.LastError();
      } else if (m.method == proto::kMethodICE) {
        v.AddRemoteCandidate(m.params["sdpMLineIndex"].get<unsigned>(), m.params["candidate"].get<std::string>());
      }
    });
    std::string offer = v.CreateOffer();
    std::weak_ptr<Session> w = s;
    struct Forwarded {
      std::mutex mu;  // guards n
      std::condition_variable cv;
      int n = 0;
    };
    auto fwd = std::make_shared<Forwarded>();
    auto forward = [w, fwd](const TestViewer::Candidate& c) {
      if (auto s = w.lock()) {
        s->HandleRemoteICE({s->ID, c.candidate, std::nullopt, static_cast<std::uint16_t>(c.mline)});
      }
      std::lock_guard lk(fwd->mu);
      ++fwd->n;
      fwd->cv.notify_all();
    };
    if (candidates_first) {
      // The offer reaches the session only after the viewer's first candidate has.
      v.OnCandidate(forward);
      std::unique_lock lk(fwd->mu);
      EXPECT_TRUE(fwd->cv.wait_for(lk, 20s, [&] { return fwd->n > 0; })) << "the viewer gathered no candidate";
      lk.unlock();
      s->HandleOffer(offer);
    } else {
      s->HandleOffer(offer);
      v.OnCandidate(forward);
    }
    return offer;
  }

  // The stream running at 360x780, a session on it and a viewer with these options connected to it.
  struct Watching {
    std::shared_ptr<Session> s;
    std::unique_ptr<TestViewer> v;
  };
  Watching Watch(const std::string& id, const TestViewer::Options& vo) {
    Watching w;
    EXPECT_GT(runner->port, 0);
    EXPECT_TRUE(stream->EnsureStarted(Ctx(), 360, 780, 30));
    w.s = NewSession(id);
    w.v = TestViewer::Create(vo);
    if (w.s && w.v) Connect(*w.v, w.s);
    return w;
  }

  testing::TempDir home;
  std::unique_ptr<testing::RunnerProcess> runner;
  std::shared_ptr<wda::Client> client;
  std::shared_ptr<Stream> stream;
  std::unique_ptr<TestHost> host;
  std::vector<std::shared_ptr<Session>> sessions;
};

std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < sdp.size()) {
    auto j = sdp.find("\r\n", i);
    if (j == std::string::npos) j = sdp.size();
    out.push_back(sdp.substr(i, j - i));
    i = j + 2;
  }
  return out;
}

// The lines of one m-section (from its m= line to the next).
std::vector<std::string> Section(const std::string& sdp, const std::string& kind) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : Lines(sdp)) {
    if (l.starts_with("m=")) in = l.starts_with("m=" + kind + " ");
    if (in) out.push_back(l);
  }
  return out;
}

std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

std::string AnswerOf(TestHost& h, const std::string& id) {
  for (const auto& m : h.Signals()) {
    if (m.method == proto::kMethodAnswer && m.params.value("sessionId", "") == id) return m.params["sdp"];
  }
  return "";
}

TEST(SessionPeer, ViewerDecodesTheEmulatorsVideoInTheCodecItOffers) {
  struct Case {
    std::vector<std::string> offered;
    scrcpy::Codec want;
    const char* decoded;
    bool header_extensions;
  };
  for (const auto& c : {Case{{"H264"}, CodecH264, "H264", false}, Case{{"H265"}, CodecH265, "H265", false},
                        Case{{"H265", "H264"}, CodecH264, "H264", true}}) {
    SCOPED_TRACE(c.decoded);
    Logs logs;
    Rig rig;
    TestViewer::Options vo;
    vo.codecs = c.offered;
    vo.header_extensions = c.header_extensions;
    auto [s, v] = rig.Watch("view-1", vo);
    ASSERT_TRUE(s && v);
    // The stream switches its capture to the viewer's codec; the viewer decodes pictures of that codec.
    EXPECT_TRUE(v->WaitDecodedFrames(30, 30s)) << v->DecodedFrames() << " frames, " << v->LastError() << "\n"
                                               << logs.All();
    EXPECT_EQ(v->DecodedCodec(), c.decoded);
    EXPECT_EQ(s->negotiatedCodec(), c.want);
    EXPECT_EQ(rig.stream->codec(), c.want);
    EXPECT_EQ(logs.Count("[session view-1] first key frame reached the track"), 1);
    // The pictures came by the session's own SRTP send path, not webrtcbin's.
    EXPECT_EQ(logs.Count("[session view-1] video sent directly over ICE"), 1);
    EXPECT_GE(s->directSendCounters().sent, 30u);
    if (c.header_extensions) {
      EXPECT_NE(AnswerOf(*rig.host, "view-1").find("a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid"), std::string::npos);
    }

    // Input on the control channel reaches the control handler byte for byte; the hover channel is opened too.
    EXPECT_TRUE(v->WaitControlOpen(5s));
    ASSERT_TRUE(v->SendControl({2, 0, 1, 2, 3}));
    ASSERT_TRUE(rig.host->WaitControl(1, 5s));
    EXPECT_EQ(rig.host->Control()[0], (std::vector<std::uint8_t>{2, 0, 1, 2, 3}));
    EXPECT_EQ(logs.Count("[session view-1] control data channel open"), 1);
  }
}

// A viewer on a lossy link asks for what it missed; the session sends those packets again from its history and
// the picture goes on.
TEST(SessionPeer, PacketsAViewerReportsLostAreSentAgain) {
  Logs logs;
  Rig rig;
  TestViewer::Options vo;
  vo.drop_every = 40;
  auto [s, v] = rig.Watch("view-1", vo);
  ASSERT_TRUE(s && v);
  EXPECT_TRUE(v->WaitDecodedFrames(60, 30s)) << v->DecodedFrames() << " frames, " << v->LastError() << "\n"
                                             << logs.All();
  EXPECT_GT(v->DroppedPackets(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (s->directSendCounters().resent == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(s->directSendCounters().resent, 0u) << v->DroppedPackets() << " dropped";
}

// The own send path reports on the stream it sends: the viewer's RTP session takes its sender reports (what was
// sent so far, NTP and RTP time from one instant), and the viewer's receiver reports on them measure the round
// trip that paces resends.
TEST(SessionPeer, SenderReportsReachTheViewerAndItsReportsMeasureTheRoundTrip) {
  Logs logs;
  Rig rig;
  auto [s, v] = rig.Watch("view-1", TestViewer::Options{});
  ASSERT_TRUE(s && v);
  ASSERT_TRUE(v->WaitDecodedFrames(10, 30s)) << v->LastError() << "\n" << logs.All();
  auto waitReport = [&](auto pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto r = v->LastSenderReport();
      if ((r && pred(*r)) || std::chrono::steady_clock::now() > deadline) return r;
      std::this_thread::sleep_for(50ms);
    }
  };
  auto first = waitReport([](const TestViewer::SenderReport&) { return true; });
  ASSERT_TRUE(first) << logs.All();
  auto second = waitReport([&](const TestViewer::SenderReport& r) { return r.ntp != first->ntp; });
  ASSERT_TRUE(second && second->ntp != first->ntp);
  const auto sent = s->directSendCounters();
  EXPECT_GE(sent.reports, 2u);
  EXPECT_GT(second->packets, first->packets);
  EXPECT_LE(second->packets, sent.sent);
  EXPECT_GT(second->octets, second->packets * 10u);  // payload octets, not a packet count
  // Both clocks of a report are read at one instant: between two reports the RTP clock ran as far as NTP time,
  // at 90 kHz (20 ms of slack), and NTP time is the wall clock's.
  const double ntp_s = double(second->ntp - first->ntp) / 4294967296.0;
  const double rtp_s = double(std::uint32_t(second->rtp_ts - first->rtp_ts)) / 90000.0;
  EXPECT_NEAR(rtp_s, ntp_s, 0.02);
  const double wall = double(NTPTime(std::chrono::system_clock::now()) >> 32);
  EXPECT_NEAR(double(second->ntp >> 32), wall, 30);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (s->directSendCounters().rtt_samples == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  auto rtt = s->directSendRTT();
  ASSERT_TRUE(rtt) << logs.All();
  EXPECT_LT(*rtt, 5s);  // loopback: anything longer is a misread report
  EXPECT_EQ(logs.Count("[session view-1] round trip to the viewer:"), 1);
}

// A DTLS key notice again (as after a handshake that kept the keys) changes nothing and the picture goes on; one
// whose keys the session cannot trust (here the transport's encoder holds a second SRTP encoder with another key)
// makes the video fall back to the peer connection's own path for good, where it goes on.
TEST(SessionPeer, KeyNoticesKeepTheViewerDecoding) {
  Logs logs;
  Rig rig;
  auto [s, v] = rig.Watch("view-1", TestViewer::Options{});
  ASSERT_TRUE(s && v);
  ASSERT_TRUE(v->WaitDecodedFrames(10, 30s)) << v->LastError() << "\n" << logs.All();
  ASSERT_TRUE(s->sendsDirectly());
  GstElement* src = s->trackSource();
  ASSERT_TRUE(src);
  GstObject* pipeline = gst_element_get_parent(src);
  gst_object_unref(src);
  ASSERT_TRUE(pipeline);
  GstElement* enc = nullptr;
  GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "dtlssrtpenc");
  GValue val = G_VALUE_INIT;
  if (gst_iterator_next(it, &val) == GST_ITERATOR_OK) {
    enc = GST_ELEMENT(g_value_dup_object(&val));
    g_value_unset(&val);
  }
  gst_iterator_free(it);
  gst_object_unref(pipeline);
  ASSERT_TRUE(enc);

  g_signal_emit_by_name(enc, "on-key-set");
  EXPECT_EQ(logs.Count("[session view-1] DTLS keys set again, unchanged"), 1);
  EXPECT_TRUE(s->sendsDirectly());
  int frames = v->DecodedFrames();
  EXPECT_TRUE(v->WaitDecodedFrames(frames + 15, 20s)) << logs.All();

  GstElement* stray = gst_element_factory_make("srtpenc", nullptr);
  const std::vector<std::uint8_t> other(30, 0x11);
  GstBuffer* key = gst_buffer_new_memdup(other.data(), other.size());
  g_object_set(stray, "key", key, nullptr);
  gst_buffer_unref(key);
  ASSERT_TRUE(gst_bin_add(GST_BIN(enc), stray));
  g_signal_emit_by_name(enc, "on-key-set");
  EXPECT_EQ(logs.Count("[session view-1] video back on the peer connection's send path: the SRTP encoder's key is "
                       "not the DTLS key"),
            1);
  EXPECT_FALSE(s->sendsDirectly());
  const auto own = s->directSendCounters().sent;
  frames = v->DecodedFrames();
  EXPECT_TRUE(v->WaitDecodedFrames(frames + 30, 20s)) << logs.All();
  EXPECT_EQ(s->directSendCounters().sent, own);  // nothing more by the own path
  g_signal_emit_by_name(enc, "on-key-set");      // and it stays so
  EXPECT_FALSE(s->sendsDirectly());
  gst_object_unref(enc);
}

TEST(SessionPeer, AnswerCarriesOnlyTheChosenVideoWithItsRtxAndFeedback) {
  Logs logs;
  Rig rig;
  auto s = rig.NewSession("ans-1");
  ASSERT_TRUE(s);
  TestViewer::Options vo;
  vo.with_audio = true;
  vo.codecs = {"H264"};
  auto v = TestViewer::Create(vo);
  ASSERT_TRUE(v);
  std::string offer = rig.Connect(*v, s);
  std::string answer = AnswerOf(*rig.host, "ans-1");
  ASSERT_FALSE(answer.empty()) << logs.All();

  auto offered = MatchOfferedVideo(offer, CodecH264);
  ASSERT_TRUE(offered);
  ASSERT_TRUE(offered->RTXPayloadType) << offer;
  auto video = Section(answer, "video");
  ASSERT_FALSE(video.empty()) << answer;
  std::string pt = std::to_string(offered->PayloadType), rtx = std::to_string(*offered->RTXPayloadType);
  EXPECT_TRUE(video[0].ends_with(" " + pt + " " + rtx)) << video[0];
  EXPECT_EQ(With(video, "a=rtpmap:"), (std::vector<std::string>{"a=rtpmap:" + pt + " H264/90000",
                                                                 "a=rtpmap:" + rtx + " rtx/90000"}));
  EXPECT_EQ(With(video, "a=rtcp-fb:"),
            (std::vector<std::string>{"a=rtcp-fb:" + pt + " goog-remb", "a=rtcp-fb:" + pt + " ccm fir",
                                      "a=rtcp-fb:" + pt + " nack", "a=rtcp-fb:" + pt + " nack pli"}));
  EXPECT_EQ(With(video, "a=fmtp:"),
            (std::vector<std::string>{
                "a=fmtp:" + pt + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                "a=fmtp:" + rtx + " apt=" + pt}));
  EXPECT_EQ(With(video, "a=sendonly").size(), 1u);
  EXPECT_TRUE(With(video, "a=extmap:").empty() || answer.find("transport-wide-cc") == std::string::npos);
  // The track is "video" of the stream "nolvo-ios", in the media-level msid and in every source's msid.
  EXPECT_EQ(With(video, "a=msid:"), (std::vector<std::string>{"a=msid:nolvo-ios video"}));
  std::vector<std::string> ssrc_msids;
  for (const auto& l : With(video, "a=ssrc:")) {
    if (l.find(" msid:") != std::string::npos) ssrc_msids.push_back(l.substr(l.find(" msid:")));
  }
  EXPECT_EQ(ssrc_msids, (std::vector<std::string>(2, " msid:nolvo-ios video"))) << answer;  // the video and its RTX

  // The audio section is answered, not refused: it stays in the answer and carries nothing.
  auto audio = Section(answer, "audio");
  ASSERT_FALSE(audio.empty()) << answer;
  EXPECT_EQ(With(audio, "a=inactive").size(), 1u) << answer;

  // The viewer accepts the answer and the peer connection comes up.
  EXPECT_TRUE(v->WaitConnected(10s)) << v->LastError();
  EXPECT_TRUE(rig.host->Notifications().empty());
}

TEST(SessionPeer, BrowserOfferWithSeveralH264VariantsIsAnsweredWithTheFirstTableMatch) {
  Rig rig;
  auto s = rig.NewSession("browser-1");
  ASSERT_TRUE(s);
  std::string video =
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
      "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\n"
      "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
      "a=rtpmap:100 H264/90000\r\na=rtcp-fb:100 goog-remb\r\na=rtcp-fb:100 transport-cc\r\n"
      "a=rtcp-fb:100 ccm fir\r\na=rtcp-fb:100 nack\r\na=rtcp-fb:100 nack pli\r\n"
      "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f\r\n"
      "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=100\r\n"
      "a=rtpmap:103 H264/90000\r\na=rtcp-fb:103 goog-remb\r\na=rtcp-fb:103 transport-cc\r\n"
      "a=rtcp-fb:103 ccm fir\r\na=rtcp-fb:103 nack\r\na=rtcp-fb:103 nack pli\r\n"
      "a=fmtp:103 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
      "a=rtpmap:104 rtx/90000\r\na=fmtp:104 apt=103\r\n"
      "a=rtpmap:107 H264/90000\r\na=rtcp-fb:107 goog-remb\r\na=rtcp-fb:107 nack\r\n"
      "a=fmtp:107 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f\r\n"
      "a=rtpmap:108 rtx/90000\r\na=fmtp:108 apt=107\r\n";
  std::string offer = BrowserLikeOffer(video, "96 97 100 101 103 104 107 108");
  s->HandleOffer(offer);
  std::string answer = AnswerOf(*rig.host, "browser-1");
  ASSERT_FALSE(answer.empty()) << "notifications: " << rig.host->Notifications().size();
  auto v = Section(answer, "video");
  ASSERT_FALSE(v.empty());
  EXPECT_TRUE(v[0].ends_with(" 103 104")) << v[0];
  EXPECT_EQ(With(v, "a=fmtp:103"),
            (std::vector<std::string>{"a=fmtp:103 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"}));
  EXPECT_EQ(With(v, "a=rtcp-fb:").size(), 4u);
  EXPECT_EQ(answer.find("transport-cc"), std::string::npos);
  EXPECT_EQ(answer.find("VP8"), std::string::npos);
  EXPECT_EQ(With(Section(answer, "audio"), "a=inactive").size(), 1u);
  EXPECT_EQ(Section(answer, "application").size() > 0, true);
  // The simulcast header extensions are accepted under the offer's ids; congestion-control feedback is not.
  EXPECT_EQ(With(v, "a=extmap:"), (std::vector<std::string>{
                                      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid",
                                      "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                                      "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"}));
}

TEST(SessionPeer, OfferFailuresAreReportedAndStopTheSession) {
  struct Case {
    const char* name;
    std::string offer;
    const char* code;
  };
  std::vector<Case> cases{
      {"not SDP", "this is not an offer", "offer_failed"},
      {"only VP8 video",
       BrowserLikeOffer("a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n", "96 97"),
       "answer_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    Rig rig;
    auto s = rig.NewSession("bad-1");
    ASSERT_TRUE(s);
    s->HandleOffer(c.offer);
    auto n = rig.host->Notifications();
    ASSERT_EQ(n.size(), 2u) << logs.All();
    EXPECT_EQ(n[0].method, proto::kMethodStreamError);
    EXPECT_EQ(n[0].params["error"], c.code);
    EXPECT_EQ(n[0].params["sessionId"], "bad-1");
    EXPECT_FALSE(n[0].params["message"].get<std::string>().empty());
    EXPECT_EQ(n[1].method, proto::kMethodStreamStopped);
    EXPECT_EQ(n[1].params, (base::OrderedJson{{"reason", c.code}, {"sessionId", "bad-1"}}));
    EXPECT_TRUE(s->closed());
    EXPECT_EQ(rig.host->Removed(), std::vector<std::string>{"bad-1"});
    EXPECT_TRUE(AnswerOf(*rig.host, "bad-1").empty());
  }
}

// The offer without its video section (audio and data channel only).
std::string WithoutVideo(std::string offer) {
  auto from = offer.find("m=video ");
  auto to = offer.find("m=application ");
  offer.erase(from, to - from);
  offer.replace(offer.find("a=group:BUNDLE 0 1 2"), 20, "a=group:BUNDLE 0 2");
  return offer;
}

// An offer without video that the codec table accepts still gets the H.264 track, and the stream is asked for
// H.264; webrtcbin decides about the answer: a video line with no codec in common has none (as for a sender
// without codecs), an offer without any video line is answered with nothing to send.
TEST(SessionPeer, OfferWithoutAcceptableVideoStillGetsAnH264Track) {
  struct Case {
    const char* name;
    std::string offer;
    bool answered;
  };
  const std::string vp8 = "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
  std::vector<Case> cases{
      {"only VP8 video", BrowserLikeOffer(vp8, "96 97"), false},
      {"only an H.264 profile the table lacks",
       BrowserLikeOffer("a=rtpmap:100 H264/90000\r\n"
                        "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=f4001f\r\n",
                        "100"),
       false},
      {"no video section", WithoutVideo(BrowserLikeOffer(vp8, "96 97")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    Rig rig;
    rig.stream->RequestCodec(CodecH265);  // an earlier viewer's codec; the capture is not running
    auto s = rig.NewSession("novideo-1");
    ASSERT_TRUE(s);
    s->HandleOffer(c.offer);
    EXPECT_EQ(s->negotiatedCodec(), CodecH264) << logs.All();
    EXPECT_EQ(rig.stream->codec(), CodecH264);
    EXPECT_EQ(logs.Count("add h264 track failed"), 0);
    std::string answer = AnswerOf(*rig.host, "novideo-1");
    auto n = rig.host->Notifications();
    if (c.answered) {
      ASSERT_FALSE(answer.empty()) << logs.All();
      EXPECT_TRUE(n.empty());
      EXPECT_TRUE(Section(answer, "video").empty()) << answer;
      EXPECT_EQ(With(Section(answer, "audio"), "a=inactive").size(), 1u) << answer;
      EXPECT_FALSE(s->closed());
    } else {
      EXPECT_TRUE(answer.empty());
      ASSERT_EQ(n.size(), 2u) << logs.All();
      EXPECT_EQ(n[0].params["error"], "answer_failed");
      EXPECT_EQ(logs.Count("[session novideo-1] CreateAnswer failed: offer has no acceptable h264 video"), 1)
          << logs.All();
    }
  }
}

// A refused video section decides nothing: the codec comes from the section the track can be sent on.
TEST(SessionPeer, RefusedVideoSectionDoesNotDecideTheCodec) {
  Logs logs;
  Rig rig;
  auto s = rig.NewSession("refused-1");
  ASSERT_TRUE(s);
  std::string offer = BrowserLikeOffer(
      "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
      "102");
  // webrtcbin wants the transport lines in every section, a refused one included.
  offer.insert(offer.find("m=video "),
               RefusedVideoSection("116",
                                   "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                                   "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:"
                                   "44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\na=setup:actpass\r\na=rtcp-mux\r\n"
                                   "a=rtpmap:116 H265/90000\r\n"));
  ASSERT_EQ(preferredVideoCodec(offer), CodecH264);
  s->HandleOffer(offer);
  std::string answer = AnswerOf(*rig.host, "refused-1");
  ASSERT_FALSE(answer.empty()) << logs.All();
  EXPECT_TRUE(rig.host->Notifications().empty());
  EXPECT_EQ(s->negotiatedCodec(), CodecH264);
  EXPECT_EQ(rig.stream->codec(), CodecH264);
  // The track is sent on the second video line; the refused one carries nothing.
  std::vector<std::vector<std::string>> video;
  for (const auto& l : Lines(answer)) {
    if (l.starts_with("m=")) video.emplace_back();
    if (!video.empty()) video.back().push_back(l);
  }
  std::erase_if(video, [](const auto& sec) { return !sec[0].starts_with("m=video "); });
  ASSERT_EQ(video.size(), 2u) << answer;
  EXPECT_EQ(With(video[0], "a=inactive").size(), 1u) << answer;
  EXPECT_TRUE(With(video[0], "a=msid:").empty()) << answer;
  EXPECT_EQ(With(video[1], "a=rtpmap:"), (std::vector<std::string>{"a=rtpmap:102 H264/90000"})) << answer;
  EXPECT_EQ(With(video[1], "a=sendonly").size(), 1u) << answer;
}

TEST(SessionPeer, StopsOnceAndReplacedSendsNoStoppedNotice) {
  Logs logs;
  Rig rig;
  ASSERT_TRUE(rig.stream->EnsureStarted(Ctx(), 360, 780, 30));
  auto a = rig.NewSession("a");
  auto b = rig.NewSession("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(rig.stream->subscribers(), 2u);

  EXPECT_TRUE(a->Stop("stopped"));
  EXPECT_FALSE(a->Stop("stopped"));
  EXPECT_FALSE(a->Stop("janitor_dead"));
  EXPECT_TRUE(b->Stop("replaced"));
  EXPECT_FALSE(b->Stop("stopped"));

  auto n = rig.host->Notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].method, proto::kMethodStreamStopped);
  EXPECT_EQ(n[0].params, (base::OrderedJson{{"reason", "stopped"}, {"sessionId", "a"}}));
  EXPECT_EQ(rig.host->Removed(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.host->Quits(), 2);
  EXPECT_EQ(rig.stream->subscribers(), 0u);
  EXPECT_EQ(logs.Count("[session a] stopping: stopped"), 1);
  EXPECT_EQ(logs.Count("[session b] stopping: replaced"), 1);

  // A stopped session ignores what still reaches it.
  a->KeepAlive();
  a->RequestFrame();
  a->HandleOffer("v=0\r\n");
  EXPECT_EQ(rig.host->Notifications().size(), 1u);
}

// Access units before the peer connection is up are dropped; after it, delta frames wait for a key frame, and a
// unit of the other codec is dropped silently. The stream is not started, so only these units reach the track.
TEST(SessionPeer, WritesStartAtTheFirstKeyFrameAfterConnecting) {
  Logs logs;
  Rig rig;
  auto s = rig.NewSession("gate-1");
  ASSERT_TRUE(s);
  auto au = [](bool key, scrcpy::Codec c) {
    std::vector<std::uint8_t> d{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84, 0x21, 0xa0};
    return AccessUnit{scrcpy::Bytes::CopyOf(d), key, std::chrono::milliseconds(33), c};
  };
  s->WriteAU(au(true, CodecH264));  // before the offer: no track, not deliverable
  auto v = TestViewer::Create({});
  ASSERT_TRUE(v);
  rig.Connect(*v, s);
  s->WriteAU(au(true, CodecH264));  // maybe not connected yet
  ASSERT_TRUE(v->WaitConnected(10s));
  for (int i = 0; i < 100 && !s->deliverable(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(s->deliverable());
  EXPECT_EQ(s->samplesWritten(), 0u);
  EXPECT_EQ(logs.Count("first key frame"), 0);

  s->WriteAU(au(false, CodecH264));
  s->WriteAU(au(true, CodecH265));
  EXPECT_EQ(s->samplesWritten(), 0u);
  s->WriteAU(au(true, CodecH264));
  s->WriteAU(au(false, CodecH264));
  s->WriteAU(au(true, CodecH265));
  EXPECT_EQ(s->samplesWritten(), 2u);
  EXPECT_EQ(logs.Count("[session gate-1] first key frame reached the track (9 bytes)"), 1);
  EXPECT_EQ(logs.Count("[session gate-1] samples written: 1"), 1);
}

// A track whose branch has stalled keeps a queue bounded in bytes too: the oldest units go, however large they are.
TEST(SessionPeer, StalledTrackQueuesAtMostAFewMegabytes) {
  Logs logs;
  Rig rig;
  auto s = rig.NewSession("stall-1");
  auto v = TestViewer::Create({});
  ASSERT_TRUE(s && v);
  rig.Connect(*v, s);
  ASSERT_TRUE(v->WaitConnected(10s));
  for (int i = 0; i < 100 && !s->deliverable(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(s->deliverable());

  // The branch stalls right behind the queue.
  GstElement* src = s->trackSource();
  ASSERT_TRUE(src);
  GstPad* pad = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
      [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
  auto unit = [](bool key) {
    std::vector<std::uint8_t> d(1 << 20, 0);
    d[3] = 1;
    d[4] = key ? 0x65 : 0x41;
    return AccessUnit{scrcpy::Bytes::CopyOf(d), key, std::chrono::milliseconds(33), CodecH264};
  };
  const AccessUnit key = unit(true), delta = unit(false);
  s->WriteAU(key);
  for (int i = 0; i < 39; ++i) s->WriteAU(delta);  // 40 MiB in all
  EXPECT_EQ(s->samplesWritten(), 40u);
  guint64 queued = 0;
  g_object_get(src, "current-level-bytes", &queued, nullptr);
  EXPECT_GT(queued, 0u);
  EXPECT_LE(queued, guint64(16) << 20);
  // Stopping flushes the stalled branch.
  EXPECT_TRUE(s->Stop("stopped"));
  gst_object_unref(pad);
  gst_object_unref(src);
}

// A viewer that joins a running stream starts from the cached key frame, replayed when its connection comes up.
TEST(SessionPeer, LateJoinerStartsFromTheCachedKeyFrame) {
  Logs logs;
  Rig rig;
  ASSERT_TRUE(rig.stream->EnsureStarted(Ctx(), 360, 780, 30));
  auto first = rig.NewSession("early");
  auto v1 = TestViewer::Create({});
  ASSERT_TRUE(first && v1);
  rig.Connect(*v1, first);
  ASSERT_TRUE(v1->WaitDecodedFrames(10, 20s)) << logs.All();

  auto late = rig.NewSession("late");
  auto v2 = TestViewer::Create({});
  ASSERT_TRUE(late && v2);
  rig.Connect(*v2, late);
  ASSERT_TRUE(v2->WaitDecodedFrames(1, 10s)) << logs.All();
  ASSERT_TRUE(logs.WaitFor("replayed to session late (peer_connected)", 10s));
  // The first sample on the late viewer's track is the replayed key frame, not a fresh one from the encoder.
  std::smatch m1, m2;
  std::string all = logs.All();
  ASSERT_TRUE(std::regex_search(all, m1, std::regex(R"(\[session late\] first key frame reached the track \((\d+) bytes\))")));
  ASSERT_TRUE(std::regex_search(all, m2, std::regex(R"(cached IDR \((\d+) bytes\) replayed to session late \(peer_connected\))")));
  EXPECT_EQ(m1[1], m2[1]);
  EXPECT_TRUE(v2->WaitDecodedFrames(30, 20s));
}

// Candidates of the viewer that arrive before its offer are held and applied after it; the viewer always gets the
// answer before any of the session's candidates.
// What a gateway sends before the offer is held only up to a bound: the rest is dropped, and said once.
TEST(SessionPeer, CandidatesBeforeTheOfferAreHeldUpToFifty) {
  Logs logs;
  Rig rig;
  auto s = rig.NewSession("ice-flood");
  ASSERT_TRUE(s);
  for (int i = 0; i < 200; ++i) {
    s->HandleRemoteICE({"ice-flood", "candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(40000 + i) + " typ host",
                        std::string("0"), std::nullopt});
  }
  EXPECT_EQ(logs.Count("[session ice-flood] queued remote ICE before offer"), 50);
  EXPECT_EQ(logs.Count("[session ice-flood] remote ICE before offer dropped: 50 already queued"), 1);
  s->Stop("stopped");
}

TEST(SessionPeer, CandidatesBeforeTheOfferAreAppliedAfterIt) {
  Logs logs;
  Rig rig;
  ASSERT_TRUE(rig.stream->EnsureStarted(Ctx(), 360, 780, 30));
  auto s = rig.NewSession("early-ice");
  auto v = TestViewer::Create({});
  ASSERT_TRUE(s && v);
  s->HandleRemoteICE({"early-ice", "", std::nullopt, std::nullopt});  // ignored
  rig.Connect(*v, s, /*candidates_first=*/true);
  EXPECT_GE(logs.Count("[session early-ice] queued remote ICE before offer"), 1);
  EXPECT_TRUE(v->WaitDecodedFrames(5, 20s)) << logs.All();
  auto sig = rig.host->Signals();
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(sig[0].method, proto::kMethodAnswer);
  int ice = 0;
  for (const auto& m : sig) {
    if (m.method != proto::kMethodICE) continue;
    ++ice;
    EXPECT_EQ(m.params.size(), 4u);
    EXPECT_TRUE(m.params["candidate"].get<std::string>().starts_with("candidate:"));
    EXPECT_EQ(m.params["sessionId"], "early-ice");
  }
  EXPECT_GE(ice, 1);
  EXPECT_EQ(logs.Count("AddICECandidate failed"), 0);

  // A line that is not a candidate is refused and logged; the session goes on.
  s->HandleRemoteICE({"early-ice", "garbage", std::string("0"), std::nullopt});
  EXPECT_EQ(logs.Count("[session early-ice] AddICECandidate failed: "), 1);
  EXPECT_FALSE(s->closed());
}

// What a finished viewer could leave behind in this process: sockets (ICE, the pipeline's bus) and ICE threads.
struct Leftovers {
  int sockets = 0;
  int ice_threads = 0;
};

std::optional<Leftovers> CountLeftovers() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists("/proc/self/fd", ec)) return std::nullopt;
  Leftovers r;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec).string().starts_with("socket:")) ++r.sockets;
  }
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name.find(":ice") != std::string::npos) ++r.ice_threads;
  }
  return r;
}

// Browsers announce their host candidates under random ".local" names. Resolving them must not keep the session's
// ICE agent (its thread and sockets) alive once the viewer is gone, nor may the pipeline's bus outlive it.
TEST(SessionPeer, FinishedViewersLeaveNoSocketsOrIceThreads) {
  if (!CountLeftovers()) GTEST_SKIP() << "needs /proc";
  Logs logs;
  Rig rig;
  ASSERT_TRUE(rig.stream->EnsureStarted(Ctx(), 360, 780, 30));
  auto view = [&](const std::string& id) {
    auto s = rig.NewSession(id);
    auto v = TestViewer::Create({});
    ASSERT_TRUE(s && v);
    rig.Connect(*v, s);
    for (int i = 0; i < 2; ++i) {
      s->HandleRemoteICE({id,
                          "candidate:90" + std::to_string(i) + " 1 udp 2122260223 6f1e2b9c-40d2-4c3e-9b1a-0" + id +
                              std::to_string(i) + ".local 5000" + std::to_string(i) + " typ host generation 0",
                          std::string("0"), 0});
    }
    EXPECT_TRUE(v->WaitDecodedFrames(3, 20s)) << logs.All();
    EXPECT_TRUE(s->Stop("stopped"));
    std::erase(rig.sessions, s);
  };
  auto settled = [](const Leftovers& limit) {
    std::optional<Leftovers> now;
    for (int i = 0; i < 200; ++i) {
      now = CountLeftovers();
      if (now->sockets <= limit.sockets && now->ice_threads <= limit.ice_threads) break;
      std::this_thread::sleep_for(50ms);
    }
    return *now;
  };
  // One viewer first, so what the process starts once (GStreamer's own threads, caches) is in the baseline.
  view("warm");
  auto base = settled({1 << 20, 0});
  EXPECT_EQ(base.ice_threads, 0);
  for (const char* id : {"v1", "v2", "v3"}) view(id);
  auto after = settled(base);
  EXPECT_LE(after.sockets, base.sockets);
  EXPECT_EQ(after.ice_threads, 0);
}

// The viewer's picture-loss requests come back through RTCP as a replay and an encoder key-frame request; its
// receiver reports keep the session passive once keep-alives stop.
TEST(SessionPeer, ViewerRtcpDrivesKeyFramesAndLiveness) {
  Logs logs;
  Rig rig;
  ASSERT_TRUE(rig.stream->EnsureStarted(Ctx(), 360, 780, 30));
  SessionOptions o = Loopback();
  o.liveness_interval = 200ms;
  auto s = rig.NewSession("rtcp-1", o);
  auto v = TestViewer::Create({});
  ASSERT_TRUE(s && v);
  rig.Connect(*v, s);
  ASSERT_TRUE(v->WaitDecodedFrames(5, 20s)) << logs.All();
  rig.host->Advance(1s);  // outside the replay window of the connect replay
  v->RequestKeyframe();
  // webrtcbin asks with a full intra request when the answer allows one, else with a picture-loss indication.
  EXPECT_TRUE(logs.WaitFor("replayed to session rtcp-1 (fir)", 10s) || logs.Count("replayed to session rtcp-1 (pli)") > 0)
      << logs.All();
  EXPECT_TRUE(logs.WaitFor("[stream] forced keyframe (fir)", 5s) || logs.Count("[stream] forced keyframe (pli)") > 0 ||
              logs.Count("[stream] forced keyframe (coalesced)") > 0);

  // 31 s without a keep-alive while receiver reports keep coming: passive, and the check says so.
  rig.host->Advance(31s);
  EXPECT_TRUE(logs.WaitFor("[session rtcp-1] keepAlive timeout but RTCP fresh; passive, keeping stream alive", 15s))
      << logs.All();
  EXPECT_EQ(s->classify(rig.host->now()), LivenessPassive);
  s->KeepAlive();
  EXPECT_EQ(s->classify(rig.host->now()), LivenessActive);
  EXPECT_FALSE(s->closed());
}

// Picture-loss indications close together cause one cached-key-frame replay; one outside the window another. No
// viewer is connected, so every indication is the test's own, and the window runs on the host's clock, which the
// test moves.
TEST(SessionPeer, PictureLossBurstReplaysTheCachedKeyFrameOnce) {
  Logs logs;
  Rig rig;
  ASSERT_TRUE(rig.stream->EnsureStarted(Ctx(), 360, 780, 30));
  SessionOptions o = Loopback();
  o.replay_window = 1h;
  auto s = rig.NewSession("pli-1", o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitUntil([&] { return rig.stream->cachedIDR().has_value(); }, 20s)) << logs.All();
  ViewerFeedback pli;
  pli.any = true;
  pli.pli = 1;
  ViewerFeedback report;  // a receiver report alone: fresh RTCP and nothing else
  report.any = true;
  // Moves the clock by `gap`, which makes the last RTCP stale, sends the batch and waits until the session has
  // begun to take it (its RTCP is fresh again). Batches are taken one after the other on one thread, so every
  // earlier batch is then done.
  auto deliver = [&](const ViewerFeedback& f, std::chrono::seconds gap) {
    rig.host->Advance(gap);
    ASSERT_NE(s->classify(rig.host->now()), LivenessPassive);
    s->HandleViewerRTCP(f);
    ASSERT_TRUE(WaitUntil([&] { return s->classify(rig.host->now()) == LivenessPassive; }, 10s));
  };
  const std::string replayed = "replayed to session pli-1 (";
  ASSERT_NO_FATAL_FAILURE(deliver(report, 2h));  // past anything earlier: the next indication opens a window
  ASSERT_EQ(logs.Count(replayed), 0) << logs.All();
  ASSERT_NO_FATAL_FAILURE(deliver(pli, 20s));
  ASSERT_NO_FATAL_FAILURE(deliver(pli, 20s));  // 20 s later, well inside the window
  ASSERT_NO_FATAL_FAILURE(deliver(report, 20s));
  EXPECT_EQ(logs.Count("replayed to session pli-1 (pli)"), 1) << logs.All();
  EXPECT_EQ(logs.Count(replayed), 1) << logs.All();
  ASSERT_NO_FATAL_FAILURE(deliver(pli, 2h));
  ASSERT_NO_FATAL_FAILURE(deliver(report, 20s));
  EXPECT_EQ(logs.Count(replayed), 2) << logs.All();
}

// The webrtcbin of a session, found from its track's pipeline; null before the offer.
GstElement* PeerOf(Session& s) {
  GstElement* track = s.trackSource();
  if (!track) return nullptr;
  GstObject* pipeline = gst_object_get_parent(GST_OBJECT(track));
  gst_object_unref(track);
  if (!pipeline) return nullptr;
  GstElement* pc = nullptr;
  GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "webrtcbin");
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    pc = GST_ELEMENT(gst_object_ref(g_value_get_object(&item)));
    g_value_unset(&item);
  }
  gst_iterator_free(it);
  gst_object_unref(pipeline);
  return pc;
}

// True once the session's ICE gathering has completed: webrtcbin emits each local candidate before it says so.
bool WaitGatheringComplete(Session& s, std::chrono::milliseconds limit) {
  GstElement* pc = PeerOf(s);
  if (!pc) return false;
  bool done = WaitUntil(
      [&] {
        GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(pc, "ice-gathering-state", &st, nullptr);
        return st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
      },
      limit);
  gst_object_unref(pc);
  return done;
}

// Local candidates gathered before the answer is out are held until it is sent; of more than 50, only the newest
// 50 are kept.
TEST(SessionPeer, EarlyLocalCandidatesFollowTheAnswerAtMostFifty) {
  Rig rig;
  struct Case {
    int addresses;
    bool at_most_fifty;
  };
  // One loopback address yields a few candidates (UDP, TCP active and passive); 25 yield well over 50.
  for (const auto& c : {Case{1, false}, Case{25, true}}) {
    SCOPED_TRACE(c.addresses);
    SessionOptions o;
    for (int i = 1; i <= c.addresses; ++i) o.local_addresses.push_back("127.0.0." + std::to_string(i));
    std::string id = "early-local-" + std::to_string(c.addresses);
    auto s = rig.NewSession(id, o);
    auto v = TestViewer::Create({});
    ASSERT_TRUE(s && v);
    // Sending the answer lasts until gathering has finished, so every candidate is an early one.
    bool gathered = false;
    rig.host->OnSignal([&](const TestHost::Sent& m) {
      if (m.method == proto::kMethodAnswer) gathered = WaitGatheringComplete(*s, 30s);
    });
    s->HandleOffer(v->CreateOffer());
    EXPECT_TRUE(gathered);
    std::vector<std::string> sent;
    bool answer_first = false;
    for (const auto& m : rig.host->Signals()) {
      if (m.params.value("sessionId", "") != id) continue;
      if (m.method == proto::kMethodAnswer) answer_first = sent.empty();
      if (m.method == proto::kMethodICE) sent.push_back(m.params["candidate"]);
    }
    EXPECT_TRUE(answer_first);
    if (c.at_most_fifty) {
      EXPECT_EQ(sent.size(), 50u);
    } else {
      EXPECT_GE(sent.size(), 1u);
      EXPECT_LT(sent.size(), 50u);
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end()) << "a candidate was sent twice";
    rig.host->OnSignal({});
    s->Stop("stopped");
  }
}

TEST(SessionLiveness, NeverConnectedViewerTurnsDeadButIsNotStopped) {
  Logs logs;
  Rig rig;
  SessionOptions o = Loopback();
  o.liveness_interval = 50ms;
  auto s = rig.NewSession("quiet", o);
  ASSERT_TRUE(s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.Count("[session quiet] keepAlive"), 0);  // still active: the check logs nothing
  rig.host->Advance(31s);
  EXPECT_TRUE(logs.WaitFor("[session quiet] keepAlive+RTCP dead; awaiting janitor reclaim", 5s)) << logs.All();
  EXPECT_EQ(s->classify(rig.host->now()), LivenessDead);
  EXPECT_FALSE(s->closed());
  EXPECT_TRUE(rig.host->Notifications().empty());
}

TEST(SessionLiveness, Classification) {
  using std::chrono::seconds;
  struct Case {
    int keep_alive_age, rtcp_age;
    livenessClass want;
  };
  const auto now = SessionHost::Clock::now();
  for (auto c : {Case{0, 100, LivenessActive}, Case{29, 100, LivenessActive}, Case{31, 10, LivenessPassive},
                 Case{40, 20, LivenessStale}, Case{40, 31, LivenessDead}, Case{30, 20, LivenessStale},
                 Case{30, 14, LivenessPassive}, Case{31, 15, LivenessStale}, Case{100, 30, LivenessStale},
                 Case{31, 31, LivenessDead}}) {
    EXPECT_EQ(classifyLiveness(now, now - seconds(c.keep_alive_age), now - seconds(c.rtcp_age)), c.want)
        << c.keep_alive_age << " " << c.rtcp_age;
  }
  EXPECT_EQ(String(LivenessActive), "active");
  EXPECT_EQ(String(LivenessPassive), "passive");
  EXPECT_EQ(String(LivenessStale), "stale");
  EXPECT_EQ(String(LivenessDead), "dead");
  EXPECT_EQ(String(static_cast<livenessClass>(7)), "unknown");
}

// REMB only comes from browsers, so its number format is checked here: a 6-bit exponent and an 18-bit mantissa.
TEST(SessionRTCP, ViewerFeedbackFromCompoundPackets) {
  auto u32 = [](std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  auto rr = [&](std::vector<std::uint8_t>& b) {  // receiver report without blocks
    b.insert(b.end(), {0x80, 201, 0, 1});
    u32(b, 0x1111);
  };
  auto pli = [&](std::vector<std::uint8_t>& b) {
    b.insert(b.end(), {0x81, 206, 0, 2});
    u32(b, 0x1111);
    u32(b, 0x2222);
  };
  auto fir = [&](std::vector<std::uint8_t>& b) {
    b.insert(b.end(), {0x84, 206, 0, 4});
    u32(b, 0x1111);
    u32(b, 0);
    u32(b, 0x2222);
    u32(b, 0x07000000);
  };
  auto remb = [&](std::vector<std::uint8_t>& b, int exp, std::uint32_t mantissa) {
    b.insert(b.end(), {0x8f, 206, 0, 5});
    u32(b, 0x1111);
    u32(b, 0);
    b.insert(b.end(), {'R', 'E', 'M', 'B', 1});
    b.push_back(static_cast<std::uint8_t>(exp << 2 | mantissa >> 16));
    b.push_back(static_cast<std::uint8_t>(mantissa >> 8));
    b.push_back(static_cast<std::uint8_t>(mantissa));
    u32(b, 0x2222);
  };
  auto nack = [&](std::vector<std::uint8_t>& b, std::uint32_t media, std::vector<std::uint32_t> words) {
    b.insert(b.end(), {0x81, 205, 0, static_cast<std::uint8_t>(2 + words.size())});
    u32(b, 0x1111);
    u32(b, media);
    for (auto w : words) u32(b, w);
  };
  std::vector<std::uint8_t> b;
  rr(b);
  nack(b, 0xabcd, {0xfffe0005, 0x00100000});  // 65534, then 65535 and 1 from the mask (wrapping); 16 alone
  remb(b, 3, 250000);      // 2,000,000 bit/s
  pli(b);
  fir(b);
  remb(b, 0, 0);           // zero is passed on as it is
  remb(b, 63, 0x3ffff);    // beyond 64 bits: the largest value
  auto f = parseViewerRTCP(b);
  EXPECT_TRUE(f.any);
  EXPECT_EQ(f.pli, 1);
  EXPECT_EQ(f.fir, 1);
  EXPECT_EQ(f.remb, (std::vector<std::int64_t>{2'000'000, 0, std::numeric_limits<std::int64_t>::max()}));
  EXPECT_EQ(f.nack, (std::vector<RTPOut::NACKed>{{0xabcd, 65534}, {0xabcd, 65535}, {0xabcd, 1}, {0xabcd, 16}}));

  // A NACK of every packet in range reports at most kMaxNACKed of them.
  std::vector<std::uint8_t> flood;
  nack(flood, 7, std::vector<std::uint32_t>(200, 0x0001ffff));
  EXPECT_EQ(parseViewerRTCP(flood).nack.size(), kMaxNACKed);

  std::vector<std::uint8_t> only_rr;
  rr(only_rr);
  auto r = parseViewerRTCP(only_rr);
  EXPECT_TRUE(r.any);
  EXPECT_EQ(r.pli + r.fir, 0);
  EXPECT_TRUE(r.remb.empty());
  EXPECT_TRUE(r.nack.empty());
  EXPECT_FALSE(parseViewerRTCP(std::vector<std::uint8_t>{}).any);
}

// A program that touches the media stack and exits at once must exit: the shared GLib loop may be only starting
// when the exit asks it to quit. Each run is a fresh copy of this test binary that does just that, with GLib
// criticals fatal.
TEST(SessionRuntime, ProcessExitsRightAfterFirstUse) {
  if (std::getenv("NOLVO_SESSION_EXIT_PROBE")) {
    EXPECT_FALSE(parseViewerRTCP(std::vector<std::uint8_t>{}).any);
    EXPECT_TRUE(parseViewerRTCP(std::vector<std::uint8_t>{0x80, 201, 0, 1, 0, 0, 0, 1}).any);
    std::exit(::testing::Test::HasFailure() ? 3 : 0);
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (int run = 0; run < 20; ++run) {
    testing::Child probe(self, {"--gtest_filter=SessionRuntime.ProcessExitsRightAfterFirstUse"},
                         {{"NOLVO_SESSION_EXIT_PROBE", "1"}, {"G_DEBUG", "fatal-criticals"}});
    auto status = probe.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "run " << run << " did not exit";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "run " << run << " status " << *status << "\n"
                                                                   << probe.Stderr();
  }
}

TEST(SessionICEServers, ConvertedForWebrtcbin) {
  std::vector<proto::ICEServer> in{
      {{}, "u", "p"},
      {{"stun:stun.example.com:19302", "stun:second.example.com:3478"}, "", ""},
      {{"turn:turn.example.com:3478?transport=udp", "turns:turn.example.com:443?transport=tcp"}, "us er", "p@ss"},
  };
  auto conv = convertICEServers(in);
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[0], (ICEServerConfig{{"stun:stun.example.com:19302", "stun:second.example.com:3478"}, {}, {}}));
  EXPECT_EQ(conv[1].Username, "us er");
  EXPECT_EQ(conv[1].Credential, "p@ss");
  auto w = toWebrtcbinICE(conv);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Stun, "stun://stun.example.com:19302");
  EXPECT_EQ(w->Turn, (std::vector<std::string>{"turn://us%20er:p%40ss@turn.example.com:3478?transport=udp",
                                               "turns://us%20er:p%40ss@turn.example.com:443?transport=tcp"}));
  EXPECT_FALSE(toWebrtcbinICE({{{"http://example.com"}, {}, {}}}));

  // Creation takes them; a refused one fails it.
  Rig rig;
  EXPECT_TRUE(newSession(*rig.host, "ice-ok", in, Loopback()));
  auto bad = newSession(*rig.host, "ice-bad", {{{"ftp:x"}, "", ""}}, Loopback());
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace nolvo::bridge
