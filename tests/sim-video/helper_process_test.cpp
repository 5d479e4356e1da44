// nolvo-sim-video as a real process on the emulated host: its start-up failures and exit statuses, and the
// stream of a simulator whose runner draws its screen, decoded with libavcodec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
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
  // shell: run by the shell ahead of the helper (a ulimit, say).
  HelperRun(const std::string& home, std::vector<std::string> args, std::string devdir = DevDir(),
            const std::string& shell = "")
      : out(home + "/helper-" + std::to_string(counter++) + ".out"),
        child("/bin/sh", Args(out, std::move(args), shell),
              {{"NOLVO_EMULATOR_HOME", home}, {"DEVELOPER_DIR", devdir}}) {}
  static std::vector<std::string> Args(const std::string& out, std::vector<std::string> args,
                                       const std::string& shell) {
    std::vector<std::string> a{"-c", shell + "exec \"$0\" \"$@\" >'" + out + "'", Helper()};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  std::string Stdout() {
    std::ifstream f(out);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  int Port() {
    auto p = child.WaitFor(R"(listening on 127\.0\.0\.1:(\d+))", 30s);
    return p ? std::stoi(*p) : -1;
  }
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
    ok_ = ::connect(src_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(src_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { ::close(src_.fd()); }
  bool ok() const { return ok_; }
  int fd() const { return src_.fd(); }
  void Send(const std::string& s) { (void)::send(src_.fd(), s.data(), s.size(), MSG_NOSIGNAL); }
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
    // A picture that refers to one the decoder never had is an error, not a concealed picture.
    ctx_->err_recognition = AV_EF_EXPLODE;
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
      config_ = p.payload;
      return false;
    }
    std::vector<std::uint8_t> data = config_;  // parameter sets ahead of each access unit: harmless, and robust
    data.insert(data.end(), p.payload.begin(), p.payload.end());
    av_new_packet(pkt_, static_cast<int>(data.size()));
    std::memcpy(pkt_->data, data.data(), data.size());
    if (avcodec_send_packet(ctx_, pkt_) < 0) ++errors_;
    av_packet_unref(pkt_);
    const int got = avcodec_receive_frame(ctx_, frame_);
    if (got < 0 && got != AVERROR(EAGAIN)) ++errors_;
    if (got == 0 && (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT))) ++errors_;
    return got == 0;
  }
  // Packets the decoder refused and pictures it could not decode whole.
  int errors() const { return errors_; }
  const AVFrame* frame() const { return frame_; }
  // Mean luma of a square around (x, y) of the last picture.
  double Luma(int x, int y, int half = 8) const {
    double sum = 0;
    int n = 0;
    for (int yy = std::max(0, y - half); yy < std::min(frame_->height, y + half); ++yy) {
      for (int xx = std::max(0, x - half); xx < std::min(frame_->width, x + half); ++xx) {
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
  int errors_ = 0;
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

// What a helper process holds, read from /proc (the test's view; the helper itself never looks there).
struct Usage {
  int threads = 0, fds = 0, maps = 0;
};
Usage UsageOf(pid_t pid) {
  Usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = fs::directory_iterator(base + "/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++u.threads;
  }
  for (auto it = fs::directory_iterator(base + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  std::ifstream maps(base + "/maps");
  for (std::string l; std::getline(maps, l);) ++u.maps;
  return u;
}
std::string Describe(const Usage& u) {
  return std::to_string(u.threads) + " threads, " + std::to_string(u.fds) + " descriptors, " +
         std::to_string(u.maps) + " mappings";
}
// The allocator may map a few more heap regions as it grows; a thread or a client per connection kept would add
// one or two mappings per connection (its stack and guard) and a descriptor.
constexpr int kMapSlack = 16;
bool Back(const Usage& now, const Usage& base) {
  return now.threads == base.threads && now.fds == base.fds && now.maps <= base.maps + kMapSlack;
}
// Waits until the helper is back at base (connections it has not yet seen closed are still held).
::testing::AssertionResult BackTo(pid_t pid, const Usage& base) {
  Usage now;
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    now = UsageOf(pid);
    if (Back(now, base)) return ::testing::AssertionSuccess();
  }
  std::string fds;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fds += " " + it->path().filename().string() + "→" + fs::read_symlink(it->path(), ec).string();
  }
  return ::testing::AssertionFailure() << "before: " << Describe(base) << "; after: " << Describe(now)
                                       << "; descriptors:" << fds;
}

// What the helper holds once it has stopped changing (what it made for the connections it saw is gone).
Usage Settled(pid_t pid) {
  Usage last = UsageOf(pid);
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    Usage now = UsageOf(pid);
    if (now.threads == last.threads && now.fds == last.fds && now.maps == last.maps) return now;
    last = now;
  }
  return last;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until the log shows n connections taken (connected or refused). The churn waits for each batch of
// connections to be taken before it dials more: a listener takes 8 connections into its backlog, and a dial past a
// full backlog waits out the system's retransmission time (a second).
bool Taken(const std::function<std::string()>& log, int n) {
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    const std::string t = log();
    if (Count(t, "client connected (") + Count(t, "client refused (") >= n) return true;
  }
  return false;
}
constexpr int kBatch = 8;

// Connects and, as the case says, closes at once, sends a command first, or reads until the first picture.
enum class Churn { kCloseAtOnce, kCommandThenClose, kFirstPicture };
struct ChurnCase {
  const char* name;
  Churn how;
  int cycles;
};

// A reader of the whole stream on its own thread, decoding every packet.
class Watcher {
 public:
  explicit Watcher(int port) : conn_(port), dec_(false) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto p = conn_.Read();
        if (!p) break;
        std::lock_guard lk(mu_);
        if (dec_.Feed(*p)) ++pictures_;
      }
    });
  }
  ~Watcher() {
    stop_ = true;
    ::shutdown(fd(), SHUT_RDWR);
    thread_.join();
  }
  int fd() const { return conn_.fd(); }
  bool ok() const { return conn_.ok(); }
  int Pictures() {
    std::lock_guard lk(mu_);
    return pictures_;
  }
  int Errors() {
    std::lock_guard lk(mu_);
    return dec_.errors();
  }
  // Waits for n more pictures than now.
  bool More(int n, std::chrono::seconds limit = 15s) {
    const int want = Pictures() + n;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      if (Pictures() >= want) return true;
    }
    return false;
  }

 private:
  Conn conn_;
  Decoder dec_;
  std::mutex mu_;  // guards dec_, pictures_
  int pictures_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that come and go while the screen streams cost the helper nothing once they are gone: no thread,
// descriptor or mapping stays behind, every new client's first picture is a key frame, and the stream that
// watches throughout decodes without an error.
TEST(SimVideoHelper, ConnectionsThatComeAndGoWhileFramesFlowLeaveNothingBehind) {
  EmulatedDevice dev;
  emulator::EmuDevice d = BootedPhone("C4C4C4C4-1111-4222-8333-444455550001", "Churned", 360, 640);
  ASSERT_TRUE(dev.Start(d));
  HelperRun run(dev.home.path, {"--udid", d.udid, "--port", "0", "--fps", "30", "--verbose"});
  const int port = run.Port();
  ASSERT_GT(port, 0) << run.child.Stderr();
  Watcher watch(port);
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(watch.More(3)) << run.child.Stderr();
  const pid_t pid = run.child.pid();

  const ChurnCase cases[] = {
      {"closed at once", Churn::kCloseAtOnce, 800},
      {"a command, then closed", Churn::kCommandThenClose, 100},
      {"read to its first picture, then closed", Churn::kFirstPicture, 100},
  };
  const std::function<std::string()> log = [&] { return run.child.Stderr(); };
  int dialed = 1;  // the watcher
  // A first round, so that what is made once (the encoder's own buffers, the allocator's regions) is there.
  for (int i = 0; i < kBatch; ++i, ++dialed) ::close(Dial(port));
  ASSERT_TRUE(Taken(log, dialed));
  const Usage base = Settled(pid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < c.cycles; ++i) {
      if (c.how != Churn::kFirstPicture) {
        int fd = Dial(port);
        ASSERT_GE(fd, 0) << "cycle " << i;
        if (c.how == Churn::kCommandThenClose) (void)::send(fd, "keyframe\n", 9, MSG_NOSIGNAL);
        ::close(fd);
        ++dialed;
        if (dialed % kBatch == 0) {
        ASSERT_TRUE(Taken(log, dialed)) << "cycle " << i;
      }
        continue;
      }
      ++dialed;
      Conn fresh(port);
      ASSERT_TRUE(fresh.ok());
      auto p = fresh.Read();
      ASSERT_TRUE(p) << "cycle " << i;
      ASSERT_TRUE(p->config()) << "cycle " << i;
      auto first = fresh.Read();
      ASSERT_TRUE(first) << "cycle " << i;
      ASSERT_TRUE(first->key()) << "cycle " << i << ": the first frame after the configuration is not a key frame";
      Decoder dec(false);
      dec.Feed(*p);
      ASSERT_TRUE(dec.Feed(*first)) << "cycle " << i;
      EXPECT_EQ(dec.frame()->pict_type, AV_PICTURE_TYPE_I) << "cycle " << i;
      EXPECT_EQ(dec.errors(), 0) << "cycle " << i;
    }
    std::printf("%d cycles %s: %.2f s\n", c.cycles, c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  EXPECT_TRUE(BackTo(pid, base)) << run.child.Stderr();
  // The watcher went on receiving throughout, and a new connection is served as the first was.
  EXPECT_TRUE(watch.More(3)) << run.child.Stderr();
  EXPECT_EQ(watch.Errors(), 0);
  Conn after(port);
  ASSERT_TRUE(after.ok());
  Decoder dec(false);
  EXPECT_TRUE(NextPicture(after, dec)) << run.child.Stderr();
  const std::string err = run.child.Stderr();
  EXPECT_EQ(Count(err, "client refused"), 0) << err;
  EXPECT_EQ(ExitCode(run.child.Terminate()), 0);
  EXPECT_FALSE(HasSanitizerReport(run.child.StderrToEnd(10s)));
}

// While the simulator has no screen to capture nothing is written to any connection, so a closed one cannot be
// told by a failed write. Connections that come and go then still leave nothing behind, and the agent's own
// video and command connections are served: its commands arrive, and once the screen is there its video comes.
TEST(SimVideoHelper, ConnectionsThatComeAndGoWithoutAScreenLeaveTheAgentServed) {
  EmulatedDevice dev;
  emulator::EmuDevice d = BootedPhone("C4C4C4C4-1111-4222-8333-444455550002", "Screenless", 360, 640);
  // Booted, but its runner (which draws the screen) not yet started: no display surface.
  StoreDevices(dev.home.path, {d});
  EnvGuard env;
  env.Set("NOLVO_EMULATOR_HOME", dev.home.path);
  env.Set("DEVELOPER_DIR", DevDir());
  auto logs = std::make_shared<Lines>();
  auto ctl = simvideo::NewController(system::NewOSExec(), Helper(), d.udid, logs);
  auto ctx = base::Context::Background();
  auto s = ctl->StartCapture(ctx, wda::CaptureConfig{});
  ASSERT_TRUE(s) << s.error().message() << "\n" << logs->Text();
  ASSERT_TRUE(logs->Has("capturer up: pid=", 10s));
  const std::string up = logs->Text();
  const auto at = up.find("capturer up: pid=") + std::string("capturer up: pid=").size();
  const pid_t pid = std::stoi(up.substr(at));

  // The agent's command connection is open throughout.
  ASSERT_TRUE(ctl->ForceKeyframe(ctx, s->ID)) << logs->Text();
  const ChurnCase cases[] = {
      {"closed at once", Churn::kCloseAtOnce, 70},
      {"a command, then closed", Churn::kCommandThenClose, 30},
  };
  const std::function<std::string()> log = [&] { return logs->Text(); };
  int dialed = 1;  // the command connection
  // More than are let wait half-closed, so that as many are held before as after.
  for (int i = 0; i < 2 * static_cast<int>(kBatch) + 4; ++i, ++dialed) ::close(Dial(s->Port));
  ASSERT_TRUE(Taken(log, dialed));
  const Usage base = Settled(pid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.cycles; ++i) {
      int fd = Dial(s->Port);
      ASSERT_GE(fd, 0) << "cycle " << i;
      if (c.how == Churn::kCommandThenClose) (void)::send(fd, "bitrate 1000000\n", 16, MSG_NOSIGNAL);
      ::close(fd);
      ++dialed;
      if (dialed % kBatch == 0) {
        ASSERT_TRUE(Taken(log, dialed)) << "cycle " << i;
      }
    }
  }
  EXPECT_TRUE(BackTo(pid, base));
  EXPECT_FALSE(logs->Has("client refused", 0ms)) << logs->Text();

  // The agent's commands still arrive, on the connection it had and on a fresh one.
  ASSERT_TRUE(ctl->SetBitrate(ctx, s->ID, 1'500'000)) << logs->Text();
  EXPECT_TRUE(logs->Has("bitrate stored for the (re)built encoder to 1500000 bps", 10s)) << logs->Text();
  // And its video connection: once the runner draws the screen, pictures come.
  Conn video(s->Port);
  ASSERT_TRUE(video.ok());
  ASSERT_TRUE(dev.Start(d));
  Decoder dec(false);
  EXPECT_TRUE(NextPicture(video, dec)) << logs->Text();
  EXPECT_EQ(dec.errors(), 0);
  ASSERT_TRUE(ctl->StopCapture(ctx, s->ID));
}

// A helper out of descriptors refuses connections for a while, not for good: once the connections that held
// them are gone, a new one is served.
TEST(SimVideoHelper, OutOfDescriptorsItServesAgainOnceConnectionsAreGone) {
  EmulatedDevice dev;
  emulator::EmuDevice d = BootedPhone("C4C4C4C4-1111-4222-8333-444455550004", "Crowded", 360, 640);
  ASSERT_TRUE(dev.Start(d));
  HelperRun run(dev.home.path, {"--udid", d.udid, "--port", "0", "--fps", "30"}, DevDir(), "ulimit -n 40; ");
  const int port = run.Port();
  ASSERT_GT(port, 0) << run.child.Stderr();
  // Connections held open, each taken before the next is dialled, until it has no descriptor for one; the last
  // is dialled without waiting (it stays in the listener's backlog).
  const std::string kShort = "accept(): Too many open files (retrying)";
  std::vector<int> crowd;
  for (int i = 0; i < 64 && Count(run.child.Stderr(), kShort) == 0; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    crowd.push_back(fd);
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms)) {
      const std::string err = run.child.Stderr();
      if (Count(err, "client connected (") > i || Count(err, kShort) > 0) break;
    }
  }
  EXPECT_EQ(Count(run.child.Stderr(), kShort), 1) << run.child.Stderr();
  for (int fd : crowd) ::close(fd);
  Conn after(port);
  ASSERT_TRUE(after.ok());
  Decoder dec(false);
  EXPECT_TRUE(NextPicture(after, dec)) << run.child.Stderr();
  EXPECT_EQ(dec.errors(), 0);
  EXPECT_EQ(ExitCode(run.child.Terminate()), 0);
}

// A client that takes one byte every 10 ms is dropped once a packet has waited past its deadline, while another
// client goes on receiving the stream; neither stream holds a picture that refers to one its client never got.
TEST(SimVideoHelper, AClientThatReadsAByteAtATimeIsDroppedWhileAnotherKeepsReceiving) {
  EmulatedDevice dev;
  emulator::EmuDevice d = BootedPhone("C4C4C4C4-1111-4222-8333-444455550003", "Slow", 720, 1280);
  ASSERT_TRUE(dev.Start(d));
  HelperRun run(dev.home.path, {"--udid", d.udid, "--port", "0", "--fps", "30"});
  const int port = run.Port();
  ASSERT_GT(port, 0) << run.child.Stderr();
  Watcher fast(port);
  ASSERT_TRUE(fast.More(3)) << run.child.Stderr();

  // A small receive buffer, so that the helper's side fills at once.
  int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 2048;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const int before = fast.Pictures();
  std::atomic<bool> stop{false};
  std::atomic<int> trickled{0};
  std::thread trickle([&] {
    char b;
    while (!stop && ::recv(slow, &b, 1, 0) == 1) {
      ++trickled;
      std::this_thread::sleep_for(10ms);
    }
  });
  const bool dropped = run.child.WaitFor("client dropped \\(fd=[0-9]+, write failed/backpressure", 30s).has_value();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int during = fast.Pictures() - before;
  stop = true;
  ::shutdown(slow, SHUT_RDWR);
  trickle.join();
  ::close(slow);
  EXPECT_TRUE(dropped) << run.child.Stderr();
  // Dropped once a packet is a second late, not when a single write has made no progress for a second: at a byte
  // every 10 ms it has taken a few hundred bytes by then, where a write that restarts its limit with every byte
  // keeps it for as long as the helper's socket buffer takes to fill (many seconds, thousands of bytes).
  EXPECT_LT(trickled.load(), 1000);
  std::printf("slow client dropped after %.2f s; the other client decoded %d pictures meanwhile\n", took, during);
  EXPECT_GT(during, 0) << "the other client got nothing while the slow one was served";
  EXPECT_TRUE(fast.More(3)) << run.child.Stderr();
  EXPECT_EQ(fast.Errors(), 0);
  EXPECT_EQ(Count(run.child.Stderr(), "client dropped"), 1) << run.child.Stderr();
  EXPECT_EQ(ExitCode(run.child.Terminate()), 0);
}

}  // namespace
}  // namespace nolvo::testing
