// The capture port of the runner emulator, read with the agent's packet reader and decoded with libavcodec.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "child.h"
#include "decoder.h"
#include "emulator/capture/capture_session.h"
#include "emulator/display/display.h"
#include "scrcpy/nal.h"
#include "scrcpy/reader.h"
#include "wda/client.h"

namespace nolvo::emulator {
namespace {

using base::Context;
using namespace std::chrono_literals;
using nolvo::testing::DecodedPicture;
using nolvo::testing::Decoder;
using nolvo::testing::RunnerProcess;
using nolvo::testing::TempDir;

base::ContextPtr Ctx() { return Context::WithTimeout(Context::Background(), 20s); }

// A connection to the capture port. Reads fail after 20 s rather than hang when the stream stalls.
class Conn {
 public:
  explicit Conn(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  base::Result<scrcpy::Packet> Next() { return reader_.ReadPacket(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  scrcpy::FdSource src_{-1};
  scrcpy::Reader reader_{src_};

 public:
  // The reader is bound to the fd once it exists.
  void Bind() { src_ = scrcpy::FdSource(fd_); }
};

std::unique_ptr<Conn> Dial(int port, int rcvbuf = 0) {
  auto c = std::make_unique<Conn>(port, rcvbuf);
  c->Bind();
  return c;
}

struct CaptureCase {
  const char* codec;
  scrcpy::Codec id;
};

class CapturePort : public ::testing::TestWithParam<CaptureCase> {
 protected:
  void SetUp() override {
    runner = std::make_unique<RunnerProcess>("CAPTURE-TEST", home.path);
    ASSERT_GT(runner->port, 0) << runner->child.Stderr();
    client = *wda::Client::New(runner->URL());
    auto cap = client->StartCapture(Ctx(), {.Width = 360, .Height = 780, .FPS = 30, .Bitrate = 3'000'000,
                                            .Codec = GetParam().codec});
    ASSERT_TRUE(cap) << cap.error().message();
    session = *cap;
  }
  void TearDown() override {
    if (client && session.ID > 0) (void)client->StopCapture(Ctx(), session.ID);
  }

  // Reads media packets, decoding each; keeps the cached configuration up to date.
  struct Stream {
    explicit Stream(scrcpy::Codec c) : codec(c), dec(c) {}
    scrcpy::Codec codec;
    Decoder dec;
    scrcpy::Bytes config;
    std::uint64_t last_pts = 0;
    std::vector<DecodedPicture> pics;
  };
  // Next media packet (configuration packets are cached); fails the test on a reader error.
  std::optional<scrcpy::Packet> Media(Conn& c, Stream& s) {
    for (;;) {
      auto p = c.Next();
      EXPECT_TRUE(p) << p.error().message();
      if (!p) return std::nullopt;
      if (p->IsConfig) {
        EXPECT_TRUE(scrcpy::ContainsParameterSet(s.codec, p->Payload));
        s.config = p->Payload;
        continue;
      }
      EXPECT_GT(p->PTS, s.last_pts) << "pts must increase strictly";
      s.last_pts = p->PTS;
      EXPECT_FALSE(scrcpy::ContainsParameterSet(s.codec, p->Payload)) << "pictures carry no parameter sets";
      auto au = scrcpy::buildAU(s.codec, s.config, *p);
      EXPECT_TRUE(s.dec.Decode(au.data(), au.size(), s.pics));
      return std::move(*p);
    }
  }

  TempDir home;
  std::unique_ptr<RunnerProcess> runner;
  std::shared_ptr<wda::Client> client;
  wda::CaptureSession session;
};

TEST_P(CapturePort, ConfigThenDecodableKeyFrameCarryingTheCaptureTime) {
  auto c = Dial(session.Port);
  ASSERT_TRUE(c->connected());
  Stream s{GetParam().id};
  ASSERT_TRUE(s.dec.ok());
  // The stream may not have produced parameter sets yet when we connect; either way the first packet we see
  // is a configuration packet and the first picture a key frame.
  auto first = c->Next();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->IsConfig);
  EXPECT_FALSE(first->IsKeyFrame);
  s.config = first->Payload;
  auto key = Media(*c, s);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->IsKeyFrame);
  ASSERT_EQ(s.pics.size(), 1u) << "the key frame alone decodes to a picture";
  EXPECT_EQ(s.pics[0].width, 360);
  EXPECT_EQ(s.pics[0].height, 780);
  ASSERT_TRUE(s.pics[0].strip);
  // The strip holds the wall-clock capture time in microseconds: it reads back as a time near now.
  const auto now = WallMicros();
  EXPECT_LT(*s.pics[0].strip, now + 1'000'000);
  EXPECT_GT(*s.pics[0].strip, now - 60'000'000);

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Media(*c, s));
  EXPECT_EQ(s.pics.size(), 21u);
  // Successive pictures carry successive capture times.
  for (std::size_t i = 1; i < s.pics.size(); ++i) {
    ASSERT_TRUE(s.pics[i].strip);
    EXPECT_GT(*s.pics[i].strip, *s.pics[i - 1].strip);
  }
}

// The capture shows the simulator's display, whoever draws on it: here a second writer paints a picture whose
// time strip holds a value no clock would give, and the stream carries it.
TEST_P(CapturePort, ShowsWhatTheSimulatorsDisplayShows) {
  auto c = Dial(session.Port);
  Stream s{GetParam().id};
  const std::string path = DisplayPath(home.path, "CAPTURE-TEST");
  base::Result<DisplayWriter> w = base::Fail(base::Error("not opened"));
  for (int i = 0; i < 200 && !w; ++i) {
    w = DisplayWriter::Open(path);
    if (!w) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(w) << w.error().message();
  constexpr std::uint64_t kMark = 424242;
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    while (!stop) {
      (void)w->Render([](Frame& f) {
        f.Fill(kWhite);
        DrawTimeStrip(f, kMark);
      });
      std::this_thread::sleep_for(2ms);
    }
  });
  bool seen = false;
  for (int i = 0; i < 90 && !seen; ++i) {
    if (!Media(*c, s)) break;
    for (const auto& p : s.pics) seen = seen || p.strip == kMark;
  }
  stop = true;
  painter.join();
  EXPECT_TRUE(seen) << "no picture of the display's own content in " << s.pics.size() << " pictures";
}

TEST_P(CapturePort, KeyFrameFollowsARequest) {
  auto c = Dial(session.Port);
  Stream s{GetParam().id};
  auto p = Media(*c, s);
  ASSERT_TRUE(p && p->IsKeyFrame);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Media(*c, s));
  ASSERT_TRUE(client->ForceKeyframe(Ctx(), session.ID));
  // The regular interval is 2 s (60 pictures here); a key frame well before that is the requested one.
  int n = 0;
  for (; n < 30; ++n) {
    auto q = Media(*c, s);
    ASSERT_TRUE(q);
    if (q->IsKeyFrame) break;
  }
  EXPECT_LT(n, 30);
}

TEST_P(CapturePort, BitrateChangeShowsInTheOutput) {
  auto c = Dial(session.Port);
  Stream s{GetParam().id};
  auto bytes_over = [&](int pictures) {
    std::size_t total = 0;
    for (int i = 0; i < pictures; ++i) {
      auto q = Media(*c, s);
      if (!q) return total;
      total += q->Payload.size();
    }
    return total;
  };
  bytes_over(15);  // past the start-up key frame
  std::size_t high = bytes_over(60);
  ASSERT_TRUE(client->SetBitrate(Ctx(), session.ID, 150'000));
  bytes_over(20);  // let the rate control settle
  std::size_t low = bytes_over(60);
  EXPECT_LT(low * 2, high) << "high=" << high << " low=" << low;
}

TEST_P(CapturePort, LateJoinerAndStalledClientDoNotDisturbOthers) {
  // A client that never reads, with a tiny receive buffer, fills up at once.
  auto stalled = Dial(session.Port, 4096);
  ASSERT_TRUE(stalled->connected());
  auto a = Dial(session.Port);
  Stream sa{GetParam().id};
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Media(*a, sa));

  // Whatever a client writes is ignored.
  const char junk[] = "keyframe\nbitrate 5\n\x01\x02";
  ASSERT_GT(::send(a->fd(), junk, sizeof junk, 0), 0);

  auto b = Dial(session.Port);
  auto first = b->Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsConfig) << "a late joiner gets the parameter sets first";
  Stream sb{GetParam().id};
  sb.config = first->Payload;
  auto k = Media(*b, sb);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->IsKeyFrame) << "and then a key frame";
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(Media(*a, sa));
    ASSERT_TRUE(Media(*b, sb));
  }
  EXPECT_EQ(sa.pics.size(), 80u);
  EXPECT_EQ(sb.pics.size(), 41u);
}

TEST_P(CapturePort, DropCapturesFaultClosesConnectionsButNotThePort) {
  auto a = Dial(session.Port);
  Stream sa{GetParam().id};
  ASSERT_TRUE(Media(*a, sa));
  auto r = client->Roundtrip(Ctx(), "POST", "/emulator/fault", base::OrderedJson{{"kind", "drop_captures"}});
  ASSERT_TRUE(r) << r.error().message();
  base::Result<scrcpy::Packet> p = a->Next();
  for (int i = 0; i < 200 && p; ++i) p = a->Next();
  ASSERT_FALSE(p) << "the connection must end";

  auto b = Dial(session.Port);
  auto first = b->Next();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->IsConfig);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CapturePort,
                         ::testing::Values(CaptureCase{"h264", scrcpy::CodecH264}, CaptureCase{"h265", scrcpy::CodecH265}),
                         [](const auto& info) { return std::string(info.param.codec); });

}  // namespace
}  // namespace nolvo::emulator
