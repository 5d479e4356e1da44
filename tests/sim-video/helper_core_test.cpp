// The helper's decisions, driven through its platform seam by a scripted display and encoder; the clients are
// real loopback connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "args.h"
#include "log.h"
#include "scrcpy/reader.h"
#include "scrcpy/source.h"
#include "server.h"

namespace nolvo::simhelper {
namespace {

using namespace std::chrono_literals;

// ---- a scripted platform ----

struct FakeSurface : Surface {
  FakeSurface(int w, int h) : w(w), h(h) {}
  int Width() const override { return w; }
  int Height() const override { return h; }
  std::uint32_t PixelFormat() const override { return 0x79343230; }
  int w, h;
};

struct FakeBuffer : PixelBuffer {
  // Carries nothing but a size. Both WrapSurface and FakeScaler::TakeBuffer hand out this type,
  // and EncodeFrame records the size it sees, which is how a test tells a scaled frame from a
  // native one.
  FakeBuffer(int w, int h) : w(w), h(h) {}
  int Width() const override { return w; }
  int Height() const override { return h; }
  int w, h;
};

struct FakeDisplay : DisplayDescriptor {
  bool RespondsToFramebufferSurface() const override { return true; }
  bool RespondsToSurfacesChangeCallback() const override { return true; }
  bool RespondsToDamageCallback() const override { return damage_supported; }
  bool RespondsToScreenProperties() const override { return false; }
  SurfacePtr FramebufferSurface() override {
    // The lock pairs with SetSize: the test thread can replace the surface while the server is
    // asking for it.
    std::lock_guard lk(mu);
    return surface;
  }
  // Both callbacks are just stored, so a test plays the display by calling damage() or surfaces()
  // itself. Calling an empty std::function throws, so the tests that fire one call start() first.
  void RegisterDamageCallback(const std::string&, std::function<void()> cb) override { damage = std::move(cb); }
  void RegisterSurfacesChangeCallback(const std::string&, std::function<void()> cb) override {
    surfaces = std::move(cb);
  }
  std::optional<ScreenProperties> ReadScreenProperties(ProbeFailure*) override { return std::nullopt; }
  // Swaps in a new surface instead of resizing the old one, so whoever still holds the old pointer
  // keeps seeing the old size. It does not announce the change; the test has to call surfaces()
  // for that.
  void SetSize(int w, int h) {
    std::lock_guard lk(mu);
    surface = std::make_shared<FakeSurface>(w, h);
  }

  std::mutex mu;
  // Tests that never call SetSize rely on this size in their expected payloads and log lines.
  SurfacePtr surface = std::make_shared<FakeSurface>(1170, 2532);
  bool damage_supported = true;
  std::function<void()> damage, surfaces;
};

struct Sample : EncodedSample {
  bool DataReady() const override { return true; }
  // The attachment says "not sync", the inverse of key: a keyframe reports false, any other frame
  // true.
  std::optional<bool> FirstAttachmentNotSync() const override { return !key; }
  // Reports 4-byte length prefixes, which must agree with the prefix EncodeFrame puts in front of
  // data. A sample without sets answers with an error status.
  int ParameterSetCount(bool, std::size_t* count, int* len) const override {
    *count = sets.size();
    *len = 4;
    return sets.empty() ? -1 : 0;
  }
  int ParameterSetAt(bool, std::size_t i, Bytes* out) const override {
    *out = sets.at(i);
    return 0;
  }
  // Points into the sample's own vector, so the bytes are good only while the sample lives and
  // data is left alone.
  bool Data(const std::uint8_t** d, std::size_t* n) const override {
    *d = data.data();
    *n = data.size();
    return true;
  }
  // The timescale of 1,000,000 makes pts a count of microseconds.
  void PresentationTime(std::int64_t* v, std::int32_t* ts) const override {
    *v = pts;
    *ts = 1'000'000;
  }
  bool key = false;
  std::vector<Bytes> sets;
  Bytes data;
  std::int64_t pts = 0;
};

// Set on the thread while the platform runs a frame's work (the Mac's autorelease pool scope).
thread_local bool in_frame_scope = false;

struct Record {
  std::mutex mu;
  int platform_calls_outside_frame = 0;  // surface wraps, encoder builds and encodes made outside RunFrame
  int frame_scopes = 0;
  int sessions_created = 0;
  std::vector<std::pair<int, int>> session_sizes;
  std::vector<bool> frames_forced;  // per submitted frame
  std::vector<std::pair<int, int>> frame_sizes;
  std::vector<std::int64_t> bitrates_set;
  // Makes a 1179-wide session fail, which drives the server into its even-size fallback.
  bool refuse_odd = true;
  bool refuse_live_bitrate = false;
  bool scaler_available = true;
};

struct FakeSession : EncoderSession {
  FakeSession(Record& r, int w, int h, EncoderOutput out) : r(r), w(w), h(h), out(std::move(out)) {}
  int SetProperty(SessionProperty key, const PropertyValue& v) override {
    if (key != SessionProperty::AverageBitRate) return 0;
    std::lock_guard lk(r.mu);
    if (prepared && r.refuse_live_bitrate) return kStatusPropertyNotSupported;
    r.bitrates_set.push_back(v.integer);
    return 0;
  }
  int PrepareToEncodeFrames() override {
    prepared = true;
    return 0;
  }
  std::optional<bool> UsingHardwareAcceleratedEncoder() override { return std::nullopt; }
  int EncodeFrame(const PixelBuffer& f, std::int64_t pts, std::int32_t, bool force) override {
    {
      std::lock_guard lk(r.mu);
      r.platform_calls_outside_frame += !in_frame_scope;
      r.frames_forced.push_back(force);
      r.frame_sizes.push_back({f.Width(), f.Height()});
    }
    auto s = std::make_shared<Sample>();
    s->key = force || first;
    first = false;
    // The parameter sets name the size, so a new size is a new configuration.
    s->sets = {Bytes{0x67, static_cast<std::uint8_t>(w >> 4), static_cast<std::uint8_t>(h >> 4)}, Bytes{0x68, 0xCE}};
    s->data = {0, 0, 0, 3, static_cast<std::uint8_t>(s->key ? 0x65 : 0x41), 0xAA, 0xBB};
    s->pts = pts;
    out(0, false, s);  // delivered at once: the lock order allows it, and it keeps the script deterministic
    return 0;
  }
  void Invalidate() override {}
  Record& r;
  int w, h;
  EncoderOutput out;
  bool prepared = false, first = true;
};

struct FakeScaler : Scaler {
  FakeScaler(int w, int h) : w(w), h(h) {}
  PixelBufferPtr TakeBuffer() override { return std::make_shared<FakeBuffer>(w, h); }
  void Render(const PixelBuffer&, PixelBuffer&, double, double) override {}
  int w, h;
};

struct FakePlatform : Platform {
  bool HasServiceContextClass() override { return true; }
  std::shared_ptr<SimServiceContext> SharedServiceContext(const std::string&, std::string*) override { return nullptr; }
  int CreateCompressionSession(int w, int h, std::uint32_t, EncoderOutput out,
                               std::unique_ptr<EncoderSession>* s) override {
    std::lock_guard lk(r.mu);
    r.platform_calls_outside_frame += !in_frame_scope;
    if (r.refuse_odd && ((w & 1) || (h & 1))) return kStatusParameterError;
    r.sessions_created++;
    r.session_sizes.push_back({w, h});
    *s = std::make_unique<FakeSession>(r, w, h, std::move(out));
    return 0;
  }
  PixelBufferPtr WrapSurface(const SurfacePtr& s) override {
    std::lock_guard lk(r.mu);
    r.platform_calls_outside_frame += !in_frame_scope;
    return std::make_shared<FakeBuffer>(s->Width(), s->Height());
  }
  void RunFrame(const std::function<void()>& work) override {
    {
      std::lock_guard lk(r.mu);
      r.frame_scopes++;
    }
    in_frame_scope = true;
    work();
    in_frame_scope = false;
  }
  std::unique_ptr<Scaler> CreateScaler(std::uint32_t, int w, int h) override {
    if (!r.scaler_available) return nullptr;
    return std::make_unique<FakeScaler>(w, h);
  }
  Record r;
};

// ---- log capture and a client ----

class LogCapture {
 public:
  // Installs a process-wide sink that captures this object, so only one LogCapture may exist at a
  // time. Tests declare it before their Harness, so the server is shut down before the sink goes
  // away.
  LogCapture() {
    SetLogSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  // The sink is removed in the destructor's body, before the mutex and lines it uses are
  // destroyed.
  ~LogCapture() { SetLogSink(nullptr); }
  // The predicate is checked before waiting, so a line logged earlier also counts and no message
  // can be missed. The needle is a plain substring, not a pattern.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return CountLocked(needle) > 0; });
  }
  bool WaitCount(const std::string& needle, int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return CountLocked(needle) >= n; });
  }
  int Count(const std::string& needle) {
    std::lock_guard lk(mu_);
    return CountLocked(needle);
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string s;
    for (auto& l : lines_) s += l;
    return s;
  }

 private:
  // Counts lines, not occurrences: a line holding the needle twice adds one. The caller must hold
  // mu_.
  int CountLocked(const std::string& needle) {
    int n = 0;
    for (auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct Packet {
  // One word as in the stream's framing: bit 63 marks a configuration, bit 62 a keyframe, and the
  // low 62 bits hold the time.
  std::uint64_t flags_pts = 0;
  Bytes payload;
  bool config() const { return flags_pts >> 63; }
  bool key() const { return (flags_pts >> 62) & 1; }
  std::uint64_t pts() const { return flags_pts & ((std::uint64_t{1} << 62) - 1); }
};

// A subscriber, reading with the agent's own framing reader.
class Client {
 public:
  // src_ is declared before reader_ and so is built first, which the reader's constructor argument
  // needs.
  explicit Client(int port) : src_(::socket(AF_INET, SOCK_STREAM, 0)), reader_(src_) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and gtest does
    // not allow that in a constructor.
    EXPECT_EQ(::connect(fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A receive limit of five seconds: if the server sends nothing, Read comes back empty and the
    // test fails instead of hanging.
    timeval tv{5, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    // Skipped after Close(), since the same descriptor number may by then belong to another
    // socket.
    if (!closed_) ::close(fd());
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
  // whole test program. A failed ASSERT leaves only Send, not the test that called it.
  void Send(const std::string& s) { ASSERT_EQ(::send(fd(), s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  std::optional<Packet> Read() {
    auto p = reader_.ReadPacket();
    if (!p) return std::nullopt;
    // Flags and time are joined back into one word so the accessors test the bits themselves. The
    // payload is copied and does not depend on the reader's next packet.
    return Packet{p->Flags() | p->PTS, Bytes(p->Payload.begin(), p->Payload.end())};
  }
  int fd() const { return src_.fd(); }
  void Close() {
    ::close(fd());
    closed_ = true;
  }

 private:
  scrcpy::FdSource src_;
  scrcpy::Reader reader_;
  bool closed_ = false;
};

struct Harness {
  // Limits of 0 mean no fit box. Port 0 lets the system choose a free port, and listenOnPort
  // returns the one it got. start() is left to the tests; several run without it so that frames
  // come only from connections, commands and their own onFrame calls.
  explicit Harness(int maxW = 0, int maxH = 0, int fps = 60) {
    display = std::make_shared<FakeDisplay>();
    server = OrvelServer::initWithDisplay(platform, display, kCodecAVC1, fps, 6'000'000, maxW, maxH);
    port = server->listenOnPort(0);
  }
  ~Harness() { server->Shutdown(); }
  // Declared before the server so that it is destroyed after it; the server's sessions write to
  // platform.r.
  FakePlatform platform;
  std::shared_ptr<FakeDisplay> display;
  std::shared_ptr<OrvelServer> server;
  int port = -1;
};

// ---- tests ----

TEST(HelperArgs, IntegersReadAsTheCLibraryDoes) {
  // Leading white space and one sign are skipped, then digits are read up to the first other
  // character. No digits give 0, as in "- 5", where the space follows the sign. Values beyond 32
  // bits stop at the nearest limit: "2147483648" gives 2147483647.
  struct Case {
    const char* text;
    std::int32_t want;
  } cases[] = {{"42", 42},       {"  +7", 7},         {"-3", -3},        {"12abc", 12},
               {"abc", 0},       {"", 0},             {"99999999999", 2147483647}, {"-99999999999", -2147483648},
               {"2147483648", 2147483647}, {"\t\n 5", 5}, {"- 5", 0}};
  for (const auto& c : cases) EXPECT_EQ(ReadInt32(c.text), c.want) << c.text;
}

TEST(HelperArgs, CommandLines) {
  // An option takes the next word as its value whatever it looks like, so "--udid --verbose"
  // yields a UDID of "--verbose" and leaves verbose off. Option names are case-sensitive, codec
  // names are not. A port of -1 stands for none given.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string udid;
    int port, fps;
    std::string codec;
    bool verbose;
  } cases[] = {
      {{}, false, "", -1, 60, "h264", false},
      {{"--udid", "U"}, false, "U", -1, 60, "h264", false},
      {{"--udid", "U", "--port", "0"}, true, "U", 0, 60, "h264", false},
      {{"--udid", "U", "--port", "x"}, true, "U", 0, 60, "h264", false},  // no digits: port 0
      {{"--udid", "U", "--port", "-1"}, false, "U", -1, 60, "h264", false},
      {{"--udid", "U", "--port", "0", "--fps", "0"}, false, "U", 0, 0, "h264", false},
      {{"--udid", "U", "--port", "0", "--bitrate", "0"}, false, "U", 0, 60, "h264", false},
      {{"--verbose", "--udid", "U", "--port", "5"}, true, "U", 5, 60, "h264", true},
      {{"--port", "5", "--udid", "U", "--verbose"}, true, "U", 5, 60, "h264", true},
      {{"--port", "5", "--udid", "--verbose"}, true, "--verbose", 5, 60, "h264", false},
      {{"--udid", "U", "--port", "5", "--codec", "HEVC"}, true, "U", 5, 60, "hevc", false},
      {{"--udid", "U", "--port", "5", "--fps"}, false, "U", 5, 60, "h264", false},
      {{"--udid", "U", "--port", "5", "--Fps", "30"}, false, "U", 5, 60, "h264", false},
      {{"--udid", "U", "--port", "5", "--bogus", "1"}, false, "U", 5, 60, "h264", false},
  };
  for (const auto& c : cases) {
    Options o;
    // ParseArgs also sets this global, so it is cleared before each row to keep one row's
    // --verbose from showing up in the next.
    gVerbose = false;
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(ParseArgs(c.args, &o), c.ok) << label;
    // For a rejected command line only the result is checked; the other columns of such a row are
    // not compared.
    if (!c.ok) continue;
    EXPECT_EQ(o.udid, c.udid) << label;
    EXPECT_EQ(o.port, c.port) << label;
    EXPECT_EQ(o.fps, c.fps) << label;
    EXPECT_EQ(o.codec, c.codec) << label;
    EXPECT_EQ(o.verbose, c.verbose) << label;
    EXPECT_EQ(gVerbose.load(), c.verbose) << label;
  }
  gVerbose = false;
  EXPECT_EQ(CodecCode("avc"), kCodecAVC1);
  EXPECT_EQ(CodecCode("hevc"), kCodecHVC1);
  EXPECT_FALSE(CodecCode("vp9"));
}

// Worked example: a height limit of 1280 on 1179x2556 scales by 1280/2556, about 0.501, so the
// width becomes 590.4 and ends as 590. With both limits the smaller scale wins. A box is never a
// reason to enlarge, a limit of 0 or less is no limit, and 1x1 shows the floor of 2x2. Without
// scaling an odd width such as 1179 stays odd.
TEST(HelperEncoding, OutputSizeRule) {
  struct Case {
    int maxW, maxH, w, h, outW, outH;
  } cases[] = {
      {0, 0, 1179, 2556, 1179, 2556},    {0, 1280, 1179, 2556, 590, 1280}, {720, 1280, 1179, 2556, 590, 1280},
      {4000, 4000, 1179, 2556, 1179, 2556}, {720, 0, 1170, 2532, 720, 1558}, {1, 1, 1170, 2532, 2, 2},
      {-5, -5, 1170, 2532, 1170, 2532},
  };
  for (const auto& c : cases) {
    Harness h(c.maxW, c.maxH);
    h.server->computeOutputDimsForWidth(c.w, c.h);
    EXPECT_EQ(h.server->outW(), c.outW) << c.maxW << "x" << c.maxH << " " << c.w << "x" << c.h;
    EXPECT_EQ(h.server->outH(), c.outH) << c.maxW << "x" << c.maxH << " " << c.w << "x" << c.h;
  }
}

// Each length prefix becomes the start code 0 0 0 1, whatever the prefix width. In "two units" the
// length 2 takes 0x65 1 and the length 1 takes 0x41. A zero length, a short header or a length
// past the end stops the conversion, and the units already converted are kept. A prefix size of 7
// is read as 4.
TEST(HelperEncoding, AnnexBConversion) {
  struct Case {
    const char* name;
    Bytes in;
    int len;
    Bytes want;
  } cases[] = {
      {"two units", {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41}, 4, {0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x41}},
      {"first length 0", {0, 0, 0, 0, 0, 0, 0, 1, 0x41}, 4, {}},
      {"length past end", {0, 0, 0, 2, 0x65, 1, 0, 0, 0, 9, 0x41}, 4, {0, 0, 0, 1, 0x65, 1}},
      {"2-byte lengths", {0, 1, 0x65, 0, 1, 0x41}, 2, {0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}},
      {"bad size reads 4", {0, 0, 0, 1, 0x65}, 7, {0, 0, 0, 1, 0x65}},
      {"short header", {0, 0}, 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(avccToAnnexB(c.in.data(), c.in.size(), c.len), c.want) << c.name;
}

TEST(HelperServer, NothingIsEncodedWithoutClients) {
  LogCapture log;
  Harness h;
  h.server->start();
  for (int i = 0; i < 5; ++i) h.display->damage();
  std::this_thread::sleep_for(100ms);  // heartbeats at 60 fps come and go
  // The heartbeat may still be running, so the record is read under its lock.
  std::lock_guard lk(h.platform.r.mu);
  EXPECT_EQ(h.platform.r.sessions_created, 0);
}

TEST(HelperServer, SubscribersGetTheConfigurationFirstThenAKeyframe) {
  LogCapture log;
  Harness h;
  ASSERT_GT(h.port, 0);
  h.server->start();
  Client a(h.port);
  auto p1 = a.Read();
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->config());
  EXPECT_EQ(p1->pts(), 0u);
  // Two parameter sets, each behind its own start code: 4+3+4+2 makes the 13 bytes named in the
  // log line below. The size bytes are 1170>>4 = 73 and 2532>>4 = 158; the shift binds tighter
  // than the mask.
  EXPECT_EQ(p1->payload, (Bytes{0, 0, 0, 1, 0x67, 1170 >> 4, 2532 >> 4 & 0xFF, 0, 0, 0, 1, 0x68, 0xCE}));
  auto p2 = a.Read();
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->key());
  EXPECT_FALSE(p2->config());
  EXPECT_EQ(p2->payload, (Bytes{0, 0, 0, 1, 0x65, 0xAA, 0xBB}));
  EXPECT_GT(p2->pts(), 0u);
  // The first subscriber arrives before any encoder has run, so there is no stored configuration
  // to send yet.
  EXPECT_TRUE(log.WaitFor("config=pending"));
  EXPECT_TRUE(log.WaitFor("CONFIG packet (at IDR): 13 bytes"));

  // A later subscriber gets the stored configuration at once, and its first frame is a keyframe.
  Client b(h.port);
  auto q1 = b.Read();
  ASSERT_TRUE(q1);
  EXPECT_TRUE(q1->config());
  std::optional<Packet> q2;
  // Passes over further configuration packets until the first frame. An empty read ends the loop
  // too, and the ASSERT below reports it.
  do q2 = b.Read();
  while (q2 && q2->config());
  ASSERT_TRUE(q2);
  EXPECT_TRUE(q2->key());
  EXPECT_TRUE(log.WaitFor("config=sent"));
  // The same configuration is never broadcast twice.
  EXPECT_EQ(log.Count("CONFIG packet"), 1);
}

// Frames encoded before a new client's key frame (already on their way when it connected) refer to pictures it
// never got: it is sent none of them, while the clients that had the earlier pictures get them all.
TEST(HelperServer, ANewClientGetsNoFrameBeforeItsFirstKeyFrame) {
  LogCapture log;
  Harness h;
  Client a(h.port);
  ASSERT_TRUE(a.Read());  // configuration
  ASSERT_TRUE(a.Read());  // key frame
  const Bytes p_frame{0, 0, 0, 1, 0x41, 0x01};
  for (int i = 0; i < 20; ++i) {
    Client b(h.port);
    auto c = b.Read();
    ASSERT_TRUE(c && c->config()) << "client " << i;
    // The configuration is written as the connection is taken: b is listed now. A frame that was in the encoder
    // reaches every client before b's key frame is made.
    h.server->broadcastFlags(0, 1000 + i, p_frame);
    std::optional<Packet> first = b.Read();
    ASSERT_TRUE(first) << "client " << i;
    EXPECT_TRUE(first->key()) << "client " << i << ": its first frame is not a key frame";
    b.Close();
  }
  // a, which had the earlier pictures, got every frame.
  int p_frames = 0;
  for (int got = 0; got < 20;) {
    auto p = a.Read();
    ASSERT_TRUE(p);
    if (p->payload == p_frame) ++p_frames, ++got;
  }
  EXPECT_EQ(p_frames, 20);
}

TEST(HelperServer, PacingSkipsEarlyFramesUnlessAKeyframeIsDue) {
  LogCapture log;
  Harness h(0, 0, /*fps=*/1);  // a 900 ms minimum gap: early requests are plainly early
  Client a(h.port);
  h.server->onFrame();  // the connection's own request may already have run it
  // These two reads take the configuration and the first keyframe, so the next packet read has to
  // be the one the command causes.
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(a.Read());
  auto frames = [&] {
    std::lock_guard lk(h.platform.r.mu);
    return h.platform.r.frames_forced.size();
  };
  std::size_t before = frames();
  // All five calls fall well inside the 900 ms gap, so none may reach the encoder.
  for (int i = 0; i < 5; ++i) h.server->onFrame();
  EXPECT_EQ(frames(), before);
  // Upper case and a carriage return before the line feed are both accepted. The forced frame
  // ignores the gap.
  a.Send("KEYFRAME\r\n");
  auto p = a.Read();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->key());
  // Declared after the harness, so it is released before Shutdown runs at the end of the test.
  std::lock_guard lk(h.platform.r.mu);
  EXPECT_EQ(h.platform.r.frames_forced.size(), before + 1);
  EXPECT_TRUE(h.platform.r.frames_forced.back());
}

// Frames are made on the heartbeat thread, on the display's callback threads and on a connection's reader: each
// frame's platform work runs inside the platform's frame scope, wherever it runs.
TEST(HelperServer, EveryFramesPlatformWorkRunsInTheFrameScope) {
  LogCapture log;
  Harness h;
  h.server->start();
  Client a(h.port);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.Read());
  std::thread callback([&] { h.display->damage(); });  // a framework thread
  callback.join();
  a.Send("KEYFRAME\r\n");
  std::optional<Packet> p;
  do p = a.Read();
  while (p && !p->key());
  ASSERT_TRUE(p);
  std::lock_guard lk(h.platform.r.mu);
  EXPECT_GT(h.platform.r.frame_scopes, 0);
  EXPECT_FALSE(h.platform.r.frames_forced.empty());
  EXPECT_EQ(h.platform.r.platform_calls_outside_frame, 0);
}

TEST(HelperServer, BitrateCommands) {
  LogCapture log;
  Harness h;
  Client a(h.port);
  ASSERT_TRUE(a.Read());  // config
  ASSERT_TRUE(a.Read());  // keyframe
  // Bad values are logged and ignored, whatever the letter case of the prefix; the bare word is unknown.
  for (const char* bad : {"bitrate 0", "bitrate -5", "BITRATE abc"}) a.Send(std::string(bad) + "\n");
  a.Send("bitrate\n");
  // Commands on one connection are handled in order, so once the last bad value is logged the two
  // before it are as well, and the exact count can be checked.
  EXPECT_TRUE(log.WaitFor("command: bad bitrate BITRATE abc (ignored)"));
  EXPECT_EQ(log.Count("command: bad bitrate"), 3);

  // A line that is not UTF-8 is no command at all.
  a.Send("bitrate 3000000\xff\n");
  a.Send("Bitrate 2500000\n");
  // This line also proves that the non-UTF-8 line sent before it has been dealt with, which gives
  // the zero count for 3000000 its meaning.
  EXPECT_TRUE(log.WaitFor("bitrate retargeted live to 2500000 bps"));
  EXPECT_EQ(h.server->bitrate(), 2500000);
  EXPECT_EQ(log.Count("3000000"), 0);
  {
    std::lock_guard lk(h.platform.r.mu);
    EXPECT_EQ(h.platform.r.bitrates_set.back(), 2500000);
  }
  // A session that refuses a live change is rebuilt at the new rate.
  {
    std::lock_guard lk(h.platform.r.mu);
    h.platform.r.refuse_live_bitrate = true;
  }
  // A line longer than the buffer is cut, and still handled at its line feed.
  a.Send("bitrate 1800000" + std::string(5000, 'x') + "\n");
  // The x's end the number, so the cut line still reads as 1800000. The status -12900 is what
  // FakeSession::SetProperty returned for the live change.
  EXPECT_TRUE(log.WaitFor("bitrate retarget rejected in-flight (-12900); rebuilding encoder at 1800000 bps"));
  EXPECT_TRUE(log.WaitFor("bitrate stored for the (re)built encoder to 1800000 bps"));
  // The next capture builds the new session (the command's own capture request, or the heartbeat's).
  h.server->onFrame();
  EXPECT_TRUE(log.WaitCount("encoder up:", 2));
  std::lock_guard lk(h.platform.r.mu);
  EXPECT_EQ(h.platform.r.sessions_created, 2);
  EXPECT_EQ(h.platform.r.bitrates_set.back(), 1800000);  // the new session's initial rate
}

TEST(HelperServer, RotationRebuildsTheSessionWithANewConfiguration) {
  LogCapture log;
  Harness h;
  h.server->start();
  Client a(h.port);
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(a.Read());
  // The new surface has to be in place before the callback fires, or the server could look and
  // still find the old size.
  h.display->SetSize(2532, 1170);
  h.display->surfaces();
  EXPECT_TRUE(log.WaitFor("framebuffer changed 1170x2532 → 2532x1170 (rotation/resize); rebuilding encoder"));
  auto c = a.Read();
  while (c && !c->config()) c = a.Read();
  ASSERT_TRUE(c);
  // Bytes 0 to 3 are the start code and byte 4 is 0x67, so byte 5 is the width: 2532>>4 = 158,
  // where it was 73 before the rotation.
  EXPECT_EQ(c->payload[5], 2532 >> 4 & 0xFF);
  // The very next packet must be a keyframe, since frames of the old session cannot be decoded
  // with the new configuration.
  auto k = a.Read();
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->key());
  EXPECT_EQ(log.Count("CONFIG packet (at IDR)"), 2);
}

TEST(HelperServer, SessionBuildFallbacks) {
  struct Case {
    const char* name;
    int maxW, maxH, w, h;
    bool scaler;
    std::pair<int, int> session;  // the size of the session that was built
    std::vector<std::string> lines;
  } cases[] = {
      {"odd native size falls back to even", 0, 0, 1179, 2556, true, {1178, 2556},
       {"native 1179x2556 session failed (-12902); falling back to even-dims GPU scale", "encoder up: h264 1178x2556"}},
      {"fit box scales on the GPU", 0, 1280, 1179, 2556, true, {590, 1280},
       {"host GPU scaler engaging: 1179x2556 → 590x1280", "encoder up: h264 590x1280 (src 1179x2556)"}},
      {"box already satisfied", 2000, 3000, 1170, 2532, true, {1170, 2532},
       {"fit-box 2000x3000 satisfied by vended 1170x2532 surface — host scaler OFF"}},
      {"no scaler: native size", 720, 0, 1170, 2532, false, {1170, 2532},
       {"GPU scaler unavailable; encoding native 1170x2532", "hw=NO (software)"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Harness h(c.maxW, c.maxH);
    h.platform.r.scaler_available = c.scaler;
    h.display->SetSize(c.w, c.h);
    Client a(h.port);
    ASSERT_TRUE(a.Read()) << c.name;
    for (const auto& l : c.lines) EXPECT_TRUE(log.WaitFor(l, 1s)) << c.name << ": " << l << "\n" << log.All();
    std::lock_guard lk(h.platform.r.mu);
    ASSERT_FALSE(h.platform.r.session_sizes.empty()) << c.name;
    EXPECT_EQ(h.platform.r.session_sizes.back(), c.session) << c.name;
    EXPECT_EQ(h.platform.r.frame_sizes.back(), c.session) << c.name;
  }
  // Without a scaler the odd size cannot be fixed: the session is never built. Requests go on trying, but after
  // the second failure in a row at most once a second, not at the frame rate.
  LogCapture log;
  Harness h;
  h.platform.r.scaler_available = false;
  h.display->SetSize(1179, 2556);
  const auto t0 = std::chrono::steady_clock::now();
  Client a(h.port);
  EXPECT_TRUE(log.WaitFor("VTCompressionSessionCreate(1178x2556 codec=1635148593) failed: -12902"));
  // Frames keep coming at about 100 a second. The first two failures come at once, the third no sooner than a
  // second after the second; and however slow this machine is, the attempts never outnumber 2 plus one a second.
  std::atomic<bool> stop{false};
  std::thread frames([&] {
    while (!stop) {
      h.server->onFrame();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_TRUE(log.WaitCount("VTCompressionSessionCreate", 3, 30s)) << log.All();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << log.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int attempts = log.Count("VTCompressionSessionCreate");
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  frames.join();
  EXPECT_LE(attempts, 3 + static_cast<int>(elapsed)) << log.All();
}

TEST(HelperServer, HalfClosedClientsStaySubscribedUntilAWriteFails) {
  // A process-wide switch, turned off again at the end so that later tests log as usual.
  LogCapture log;
  gVerbose = true;
  Harness h;
  h.server->start();
  Client a(h.port);
  ASSERT_TRUE(a.Read());
  a.Send("keyframe\n");
  ::shutdown(a.fd(), SHUT_WR);
  EXPECT_TRUE(log.WaitFor("half-closed (commands done; stream continues)"));
  // Still receiving the heartbeat's frames.
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(a.Read());
  EXPECT_EQ(h.server->clientCount(), 1u);
  // With the socket fully closed the server's next writes fail, which is the only thing that ends
  // this subscription.
  a.Close();
  EXPECT_TRUE(log.WaitFor("write failed/backpressure, clients=0)"));
  EXPECT_EQ(log.Count("client dropped"), 1);
  gVerbose = false;
}

TEST(HelperServer, AClientThatDoesNotReadIsDroppedAndOthersGoOn) {
  LogCapture log;
  Harness h;
  Client slow(h.port);
  // A small receive buffer makes the unread data back up into the server's queue sooner.
  int small = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Client fast(h.port);
  ASSERT_TRUE(fast.Read());
  // Big frames until the slow client's queue overflows; the fast one keeps reading.
  Bytes big(256 * 1024, 0x11);
  // At 256 KiB a round, 200 rounds put a ceiling of 50 MiB on the attempt, so a server that never
  // drops anyone fails the test instead of looping for ever.
  for (int i = 0; i < 200 && log.Count("client dropped") == 0; ++i) {
    // The fast client reads on its own thread while the broadcast runs, one packet per round, so
    // its backlog does not grow. The join keeps two threads from using its reader at once.
    std::thread reader([&] { (void)fast.Read(); });
    h.server->broadcastFlags(0, 1, big);
    reader.join();
  }
  EXPECT_TRUE(log.WaitFor("write failed/backpressure, clients=1)"));
  EXPECT_EQ(log.Count("client dropped"), 1);
  EXPECT_EQ(h.server->clientCount(), 1u);
}

}  // namespace
}  // namespace nolvo::simhelper
