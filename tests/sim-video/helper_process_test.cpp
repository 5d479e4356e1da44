// nolvo-sim-video as a real process on the emulated host: its start-up failures and exit statuses, and the
// stream of a simulator whose runner draws its screen, decoded with libavcodec.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "child.h"
#include "emulated_device.h"
#include "env_guard.h"
#include "simvideo/controller.h"
#include "system/exec.h"
#include "emulator/state/store.h"
#include "scrcpy/reader.h"
#include "scrcpy/source.h"
#include "wda/actions.h"

namespace nolvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Helper() { return BinDir() + "/nolvo-sim-video"; }
// A sibling of the binary directory: a BinDir() of /x/bin gives /x/emulator-devdir.
std::string DevDir() { return (fs::path(BinDir()).parent_path() / "emulator-devdir").string(); }

// Runs the helper with its standard output in a file, so the test sees exactly what it printed there.
struct HelperRun {
  // The child's command line uses out, so out must stay declared before child. Only standard
  // output goes to the file; standard error is left for Child, which the tests search for log
  // lines.
  HelperRun(const std::string& home, std::vector<std::string> args, std::string devdir = DevDir())
      : out(home + "/helper-" + std::to_string(counter++) + ".out"),
        child("/bin/sh", Args(out, std::move(args)),
              {{"NOLVO_EMULATOR_HOME", home}, {"DEVELOPER_DIR", devdir}}) {}
  static std::vector<std::string> Args(const std::string& out, std::vector<std::string> args) {
    // The word after the script becomes $0, here the helper, and the rest become $@. exec replaces
    // the shell, so signals and the exit status belong to the helper itself. The output path sits
    // in single quotes and must not contain one.
    std::vector<std::string> a{"-c", "exec \"$0\" \"$@\" >'" + out + "'", Helper()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  // Reads the file afresh on each call, so it shows what has been written so far. A file that
  // cannot be opened gives an empty string.
  std::string Stdout() {
    std::ifstream f(out);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  int Port() {
    // The port is taken from the log line and not from standard output, so the PORT= line can be
    // checked separately. -1 means that no such line came within 30 seconds.
    auto p = child.WaitFor(R"(listening on 127\.0\.0\.1:(\d+))", 30s);
    return p ? std::stoi(*p) : -1;
  }
  // Gives each run in this process its own output file, even when several share a home directory.
  static inline int counter = 0;
  std::string out;
  Child child;
};

// Death by a signal becomes 128 plus its number, as shells report it: signal 15 gives 143, which
// cannot pass for a clean exit of 0.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A connection to the helper, read with the agent's own framing reader.
struct Packet {
  bool config_ = false, key_ = false;
  std::vector<std::uint8_t> payload;
  bool config() const { return config_; }
  bool key() const { return key_; }
};

class Conn {
 public:
  explicit Conn(int port) : src_(::socket(AF_INET, SOCK_STREAM, 0)), reader_(src_) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // The result is kept instead of asserted, because one test expects a connection to a stopped
    // helper to fail.
    ok_ = ::connect(src_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Ten seconds without data make Read come back empty, so a silent helper fails a test instead
    // of blocking it.
    timeval tv{10, 0};
    ::setsockopt(src_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { ::close(src_.fd()); }
  bool ok() const { return ok_; }
  void Send(const std::string& s) { (void)::send(src_.fd(), s.data(), s.size(), MSG_NOSIGNAL); }
  // Empty on a timeout, a closed connection or a framing error; callers cannot tell which.
  std::optional<Packet> Read() {
    auto p = reader_.ReadPacket();
    if (!p) return std::nullopt;
    return Packet{p->IsConfig, p->IsKeyFrame, std::vector<std::uint8_t>(p->Payload.begin(), p->Payload.end())};
  }

 private:
  scrcpy::FdSource src_;
  scrcpy::Reader reader_;
  bool ok_ = false;
};

// Decodes the stream's packets (configuration then access units) into pictures.
class Decoder {
 public:
  explicit Decoder(bool hevc) {
    const AVCodec* c = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(c);
    avcodec_open2(ctx_, c, nullptr);
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  // Feeds one packet; true when a picture came out (then in frame()).
  bool Feed(const Packet& p) {
    if (p.config()) {
      // A configuration is only remembered and yields no picture. It replaces the one before, so
      // after a rotation the new parameter sets go ahead of the frames that need them.
      config_ = p.payload;
      return false;
    }
    std::vector<std::uint8_t> data = config_;  // parameter sets ahead of each access unit: harmless, and robust
    data.insert(data.end(), p.payload.begin(), p.payload.end());
    // av_new_packet allocates the padding that decoders may read past the end of the data. That is
    // why the bytes are copied in, and the packet is not pointed at the vector.
    av_new_packet(pkt_, static_cast<int>(data.size()));
    std::memcpy(pkt_->data, data.data(), data.size());
    avcodec_send_packet(ctx_, pkt_);
    // The decoder keeps its own reference to what was sent. Without this release each Feed would
    // leak a buffer.
    av_packet_unref(pkt_);
    // A non-zero result is often just the decoder asking for more input, so false means "no
    // picture yet" and not necessarily an error.
    return avcodec_receive_frame(ctx_, frame_) == 0;
  }
  // Holds the picture of the last Feed that returned true. The next access unit overwrites it,
  // because avcodec_receive_frame clears the frame first even when it has nothing to give.
  const AVFrame* frame() const { return frame_; }
  // Mean luma of a square around (x, y) of the last picture.
  double Luma(int x, int y, int half = 8) const {
    // The square is clipped at the picture's edges: half = 4 averages 8x8 = 64 samples in the
    // middle and fewer at a border. A point wholly outside gives 0.
    double sum = 0;
    int n = 0;
    for (int yy = std::max(0, y - half); yy < std::min(frame_->height, y + half); ++yy) {
      for (int xx = std::max(0, x - half); xx < std::min(frame_->width, x + half); ++xx) {
        // Rows are linesize bytes apart, which can be more than the width because of alignment.
        sum += frame_->data[0][yy * frame_->linesize[0] + xx];
        ++n;
      }
    }
    return n ? sum / n : 0;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  std::vector<std::uint8_t> config_;
};

// Reads until a picture decodes (at most `packets` packets).
bool NextPicture(Conn& c, Decoder& d, int packets = 200) {
  for (int i = 0; i < packets; ++i) {
    // Stops at the first empty read, so a dead stream costs one receive timeout and not one for
    // each remaining packet.
    auto p = c.Read();
    if (!p) return false;
    if (d.Feed(*p)) return true;
  }
  return false;
}

// Replaces the whole device list, so a later call must name every device that should still exist.
// A failed ASSERT returns from here only and the calling test goes on.
void StoreDevices(const std::string& home, std::vector<emulator::EmuDevice> devs) {
  auto st = emulator::Store(home).Update([&](std::vector<emulator::EmuDevice>& all) {
    all = devs;
    return base::Status{};
  });
  ASSERT_TRUE(st) << st.error().message();
}

TEST(SimVideoHelper, StartupFailuresAndTheirExitStatuses) {
  TempDir home;
  emulator::EmuDevice off = BootedPhone("0FF0FF00-0000-4000-8000-000000000001", "Off");
  off.state = "Shutdown";
  StoreDevices(home.path, {off});
  // A developer directory without frameworks, one with CoreSimulator only, and one whose CoreSimulator does not
  // define the service class.
  TempDir dirs;
  const std::string empty = dirs.path + "/empty", only_core = dirs.path + "/core", no_class = dirs.path + "/noclass";
  const std::string fw = "/Library/PrivateFrameworks/";
  fs::create_directories(only_core + fw + "CoreSimulator.framework");
  fs::create_directories(no_class + fw + "CoreSimulator.framework");
  fs::create_directories(empty);
  fs::copy_file(DevDir() + fw + "CoreSimulator.framework/CoreSimulator", only_core + fw + "CoreSimulator.framework/CoreSimulator");
  // SimulatorKit's module under CoreSimulator's name: it loads without trouble but lacks the
  // class, so the helper gets past dlopen and fails at the lookup.
  fs::copy_file(DevDir() + fw + "SimulatorKit.framework/SimulatorKit", no_class + fw + "CoreSimulator.framework/CoreSimulator");
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the system picks a free one, and getsockname then reads
  // which. The socket stays open for the whole table, so the helper cannot bind that port.
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(busy, 1);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy_port = std::to_string(ntohs(a.sin_port));
  // A booted simulator for the port case.
  emulator::EmuDevice on = BootedPhone("0A0A0A0A-0000-4000-8000-000000000002", "On");
  // Both devices are listed again because the list is replaced. The "not booted" row needs the
  // first, the "port taken" row the second.
  StoreDevices(home.path, {off, on});

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string devdir;
    // 2 for a command line the helper rejects, 1 for a start that fails later. The codec row names
    // a simulator that does not exist and still gets 2, so the codec is checked before the
    // simulator is looked up.
    int status;
    // A fragment to find anywhere in standard error. The "udid alone" row looks for a later line
    // of the usage text, to show that more than its first line is printed.
    std::string line;
  } cases[] = {
      {"no arguments", {}, DevDir(), 2, "usage: nolvo-sim-video --udid <UDID> --port <tcp|0> [--fps 60]"},
      {"udid alone", {"--udid", "X"}, DevDir(), 2, "                       [--parent-pid P] [--verbose]"},
      {"frame rate 0", {"--udid", "X", "--port", "0", "--fps", "0"}, DevDir(), 2, "usage:"},
      {"unknown codec", {"--udid", "X", "--port", "0", "--codec", "vp9"}, DevDir(), 2,
       "[sim-video] FATAL: unknown codec vp9 (want h264|h265)"},
      {"no framework", {"--udid", "X", "--port", "0"}, empty, 1,
       "FATAL: could not dlopen CoreSimulator.framework (" + empty + fw + "CoreSimulator.framework/CoreSimulator"},
      {"no SimulatorKit", {"--udid", "X", "--port", "0"}, only_core, 1, "note: SimulatorKit not loaded ("},
      {"no service class", {"--udid", "X", "--port", "0"}, no_class, 1,
       "FATAL: SimServiceContext class missing after dlopen"},
      {"unknown simulator", {"--udid", "NOPE", "--port", "0"}, DevDir(), 1, "FATAL: no simulator with UDID NOPE"},
      {"not booted", {"--udid", off.udid, "--port", "0"}, DevDir(), 1,
       "FATAL: device " + off.udid + " is Shutdown (must be Booted)"},
      {"port taken", {"--udid", on.udid, "--port", busy_port}, DevDir(), 1,
       "bind(" + busy_port + "): Address already in use"},
  };
  for (const auto& c : cases) {
    HelperRun run(home.path, c.args, c.devdir);
    auto status = run.child.WaitExit(30s);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(ExitCode(*status), c.status) << c.name;
    std::string err = run.child.Stderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ":\n" << err;
    // Standard output carries the PORT= announcement for whoever started the helper, so a failed
    // start must print nothing there.
    EXPECT_EQ(run.Stdout(), "") << c.name;
    EXPECT_FALSE(HasSanitizerReport(err)) << err;
  }
  ::close(busy);
}

TEST(SimVideoHelper, StreamsTheSimulatorScreenAsTheRunnerDrawsIt) {
  EmulatedDevice dev;
  emulator::EmuDevice d = BootedPhone("5C5C5C5C-1111-4222-8333-444455556666", "Streamed");
  ASSERT_TRUE(dev.Start(d));
  // Lower-case UDID; a fit box of height 1280.
  std::string lower = d.udid;
  // The device is stored in upper case, so this shows that the lookup ignores letter case.
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  HelperRun run(dev.home.path, {"--udid", lower, "--port", "0", "--height", "1280", "--fps", "30", "--verbose"});
  const int port = run.Port();
  ASSERT_GT(port, 0) << run.child.Stderr();
  // An exact comparison: the real port in place of the requested 0, and no log text mixed in.
  EXPECT_EQ(run.Stdout(), "PORT=" + std::to_string(port) + "\n");

  Conn video(port);
  ASSERT_TRUE(video.ok());
  auto first = video.Read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->config());
  auto second = video.Read();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->key());
  Decoder dec(false);
  dec.Feed(*first);
  // The configuration alone gives no picture. If the keyframe does not give one at once either,
  // further packets are read until one comes out.
  ASSERT_TRUE(dec.Feed(*second) || NextPicture(video, dec));
  // 1170 * 1280 / 2532 is 591.5, and the output width is the even number below it, 590.
  EXPECT_EQ(dec.frame()->width, 590);
  EXPECT_EQ(dec.frame()->height, 1280);
  EXPECT_TRUE(run.child.WaitFor("host GPU scaler engaging: 1170x2532 → 590x1280", 5s));

  // A touch sent through the runner shows on the screen the helper streams.
  const int tx = 585, ty = 1900;  // device pixels
  // Maps device pixels to stream pixels, multiplying first because the division is an integer one:
  // 585 * 590 / 1170 = 295 and 1900 * 1280 / 2532 = 960.
  const int px = tx * 590 / 1170, py = ty * 1280 / 2532;
  const double before = dec.Luma(px, py, 4);
  ASSERT_TRUE(dev.client->PerformActions(base::Context::Background(),
                                         {wda::ActionItem::PointerDown(tx, ty), wda::ActionItem::Pause(50),
                                          wda::ActionItem::PointerUp()}));
  bool changed = false;
  // Pictures already on their way still show the old screen, so up to 120 are examined, about four
  // seconds at 30 fps. A shift of more than 10 in mean luma counts as the marker.
  for (int i = 0; i < 120 && !changed; ++i) {
    ASSERT_TRUE(NextPicture(video, dec));
    changed = std::abs(dec.Luma(px, py, 4) - before) > 10;
  }
  EXPECT_TRUE(changed) << "the touch marker never appeared at " << px << "," << py;

  // Commands on a second connection (which receives the stream too).
  Conn cmd(port);
  ASSERT_TRUE(cmd.ok());
  cmd.Send("bitrate 2500000\n");
  EXPECT_TRUE(run.child.WaitFor("bitrate retargeted live to 2500000 bps", 10s));
  cmd.Send("Keyframe\r\n");
  EXPECT_TRUE(run.child.WaitFor("command: keyframe", 10s));

  // Rotation replaces the surface: a new configuration at the new size, then a keyframe.
  Child rotate(BinDir() + "/nolvo-emulator", {"rotate", d.udid}, {{"NOLVO_EMULATOR_HOME", dev.home.path}});
  auto rs = rotate.WaitExit(30s);
  ASSERT_TRUE(rs);
  ASSERT_EQ(ExitCode(*rs), 0) << rotate.Stderr();
  // Child::WaitFor takes a regular expression, so the parentheses of the message are escaped.
  EXPECT_TRUE(run.child.WaitFor("framebuffer changed 1170x2532 → 2532x1170 \\(rotation/resize\\); rebuilding encoder", 10s))
      << run.child.Stderr();
  bool rotated = false;
  for (int i = 0; i < 200 && !rotated; ++i) {
    ASSERT_TRUE(NextPicture(video, dec));
    // Pictures of the old size may come first and are passed over. The new one is not scaled,
    // since its height of 1170 already fits the limit of 1280.
    rotated = dec.frame()->width == 2532 && dec.frame()->height == 1170;
  }
  EXPECT_TRUE(rotated);

  // The helper has to catch the signal and leave by itself: a status of 0 rules out being killed
  // by it, which ExitCode would report as 143.
  int status = run.child.Terminate();
  EXPECT_EQ(ExitCode(status), 0);
  std::string err = run.child.StderrToEnd(10s);
  EXPECT_NE(err.find("signal 15; exiting"), std::string::npos) << err;
  EXPECT_FALSE(HasSanitizerReport(err)) << err;
}

// The encoder is a framework of the developer directory, loaded after the port is announced; without it the
// helper still announces its port and says why no picture comes.
TEST(SimVideoHelper, WithoutItsEncoderModuleAClientGetsNoPictureAndTheLogSaysWhy) {
  EmulatedDevice dev;
  emulator::EmuDevice d = BootedPhone("5C5C5C5C-1111-4222-8333-444455550007", "Moduleless");
  ASSERT_TRUE(dev.Start(d));
  // The emulated developer directory with its simulator frameworks and nothing else.
  const fs::path devdir = fs::path(dev.home.path) / "devdir-without-encoder";
  const fs::path frameworks = devdir / "Library/PrivateFrameworks";
  fs::create_directories(frameworks);
  // Only these two frameworks are linked in, so start-up succeeds and the encoder is the one thing
  // that cannot be found.
  for (const char* fw : {"CoreSimulator.framework", "SimulatorKit.framework"}) {
    fs::create_directory_symlink(fs::path(DevDir()) / "Library/PrivateFrameworks" / fw, frameworks / fw);
  }
  HelperRun run(dev.home.path, {"--udid", d.udid, "--port", "0", "--height", "640"}, devdir.string());
  const int port = run.Port();
  ASSERT_GT(port, 0) << run.child.Stderr();
  // The failure shows only once a client is there, because nothing is encoded without one.
  Conn video(port);
  ASSERT_TRUE(video.ok());
  EXPECT_TRUE(run.child.WaitFor("encoder module: .*NolvoVideoEncoder", 10s)) << run.child.Stderr();
  // The size and codec are matched loosely; what counts is the status at the end.
  EXPECT_TRUE(run.child.WaitFor("VTCompressionSessionCreate\\([0-9]+x[0-9]+ codec=[0-9]+\\) failed: -12908", 10s))
      << run.child.Stderr();
  // A missing encoder does not bring the helper down: it is still running here and exits cleanly
  // when told to.
  EXPECT_EQ(ExitCode(run.child.Terminate()), 0);
}

TEST(SimVideoHelper, H265StreamsDecode) {
  EmulatedDevice dev;
  emulator::EmuDevice d = BootedPhone("265265AA-1111-4222-8333-444455556666", "Hevc", 720, 1280);
  ASSERT_TRUE(dev.Start(d));
  // The codec is given as HEVC in upper case and the log names it h265. Frame rate and bit rate
  // are left out, so the last check also pins their defaults of 60 and 6000000.
  HelperRun run(dev.home.path, {"--udid", d.udid, "--port", "0", "--codec", "HEVC"});
  const int port = run.Port();
  ASSERT_GT(port, 0) << run.child.Stderr();
  Conn video(port);
  Decoder dec(true);
  ASSERT_TRUE(NextPicture(video, dec)) << run.child.Stderr();
  EXPECT_EQ(dec.frame()->width, 720);
  EXPECT_EQ(dec.frame()->height, 1280);
  EXPECT_TRUE(run.child.WaitFor("encoder up: h265 720x1280 \\(src 720x1280\\) fps=60 bitrate=6000000", 5s));
}

TEST(SimVideoHelper, ExitsWhenItsParentIsGone) {
  TempDir home;
  StoreDevices(home.path, {BootedPhone("9A9A9A9A-0000-4000-8000-000000000003", "Orphan")});
  // Makes a process id that is known to be dead. The waitpid matters: until it is reaped, an
  // exited child still holds its id and would look alive to the helper.
  pid_t gone = ::fork();
  // _exit leaves at once, without running the test program's exit handlers or flushing its buffers
  // a second time.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  HelperRun run(home.path, {"--udid", "9A9A9A9A-0000-4000-8000-000000000003", "--port", "0", "--parent-pid",
                            std::to_string(gone)});
  auto status = run.child.WaitExit(30s);
  ASSERT_TRUE(status) << run.child.Stderr();
  // Losing the parent is an ordinary reason to stop, so the status is 0 and only the log tells
  // why.
  EXPECT_EQ(ExitCode(*status), 0);
  EXPECT_NE(run.child.Stderr().find("parent pid " + std::to_string(gone) + " gone; exiting"), std::string::npos);
}

// A log sink the test can read.
class Lines : public system::Writer {
 public:
  // Chunks are joined into one text, so Has finds a message even when it arrives split over
  // several writes.
  base::Status Write(std::string_view d) override {
    std::lock_guard lk(mu_);
    text_.append(d);
    return {};
  }
  bool Has(const std::string& needle, std::chrono::milliseconds limit) {
    // Polls every 20 ms. The sleep is in the loop's step, after the body has released the lock, so
    // the writer is not held up in between. The needle is a plain substring here.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      std::lock_guard lk(mu_);
      if (text_.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The agent's capture controller driving the real helper.
TEST(SimVideoHelper, TheAgentsControllerStartsStopsAndCommandsIt) {
  EmulatedDevice dev;
  emulator::EmuDevice d = BootedPhone("C7C7C7C7-1111-4222-8333-444455556666", "Controlled", 720, 1280);
  ASSERT_TRUE(dev.Start(d));
  EnvGuard env;
  // The controller is not given these settings directly; the helper it starts gets them from this
  // process's environment.
  env.Set("NOLVO_EMULATOR_HOME", dev.home.path);
  env.Set("DEVELOPER_DIR", DevDir());
  auto logs = std::make_shared<Lines>();
  auto ctl = simvideo::NewController(system::NewOSExec(), Helper(), d.udid, logs);
  auto ctx = base::Context::Background();
  wda::CaptureConfig cfg;
  // Exactly half of the 720x1280 screen, so the scaled size needs no rounding and can be checked
  // in the log.
  cfg.Width = 360;
  cfg.Height = 640;
  cfg.FPS = 30;
  cfg.Bitrate = 1'000'000;

  auto first = ctl->StartCapture(ctx, cfg);
  ASSERT_TRUE(first) << first.error().message() << "\n" << logs->Text();
  EXPECT_EQ(first->ID, 1);
  EXPECT_EQ(first->Source, "coresimulator");
  {
    Conn c(first->Port);
    auto p = c.Read();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->config());
  }
  EXPECT_TRUE(logs->Has("encoder up: h264 360x640 (src 720x1280) fps=30 bitrate=1000000", 10s)) << logs->Text();

  // A new start replaces the helper; a stop for the old session leaves the new one alone.
  auto second = ctl->StartCapture(ctx, cfg);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, 2);
  // The old helper's port must refuse connections. The second condition covers the case where the
  // system gave the new helper the same port.
  EXPECT_FALSE(Conn(first->Port).ok() && first->Port != second->Port);
  // A stop for an outdated session succeeds without doing anything; the connection below proves
  // that the second helper is still running.
  ASSERT_TRUE(ctl->StopCapture(ctx, 1));
  Conn video(second->Port);
  ASSERT_TRUE(video.ok());
  // A first packet means that the encoder is up, so the new rate is applied to a running session
  // and the log says "live".
  ASSERT_TRUE(video.Read());
  ASSERT_TRUE(ctl->SetBitrate(ctx, 2, 1'500'000));
  EXPECT_TRUE(logs->Has("bitrate retargeted live to 1500000 bps", 10s)) << logs->Text();
  EXPECT_FALSE(ctl->ForceKeyframe(ctx, 1));  // not the current session
  ASSERT_TRUE(ctl->ForceKeyframe(ctx, 2));
  ASSERT_TRUE(ctl->StopCapture(ctx, 2));
  // Session 2 has been stopped, so its own number is now refused too.
  EXPECT_FALSE(ctl->SetBitrate(ctx, 2, 1'000'000));

  // A helper that cannot start ends the handshake at once, its reason in the log.
  env.Set("DEVELOPER_DIR", dev.home.path + "/no-xcode");
  // The developer directory now set was never created, so the helper exits before it prints PORT=.
  // The controller must report that as a failed start.
  auto failed = ctl->StartCapture(ctx, cfg);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("capturer exited before reporting PORT="), std::string::npos)
      << failed.error().message();
  EXPECT_TRUE(logs->Has("FATAL: could not dlopen CoreSimulator.framework", 5s)) << logs->Text();
}

}  // namespace
}  // namespace nolvo::testing
