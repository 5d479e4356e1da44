// The simulators' shared display: the file format's promises in one process, then the display across real
// processes (the state tool and xcrun stand-in boot, rotate and end it, the WDA runner emulator draws it, this
// process reads it).
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child.h"
#include "emulator/display/display.h"
#include "emulator/runner/base64.h"
#include "emulator/video/timestrip.h"

namespace nolvo::emulator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolvo::testing::BinDir;
using nolvo::testing::RunnerProcess;
using nolvo::testing::TempDir;
using ::testing::HasSubstr;

std::uint64_t NowMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct Pixel {
  std::uint8_t y, u, v;
  bool operator==(const Pixel&) const = default;
};

// The pixel at (x, y) of the newest picture, with the view it came from; read again when the writer reused the
// buffer while it was being read.
std::pair<Pixel, DisplayView> ReadPixel(const DisplayReader& r, int x, int y) {
  for (;;) {
    DisplayView v = r.Front();
    Pixel p{v.planes[0][y * v.strides[0] + x], v.planes[1][(y / 2) * v.strides[1] + x / 2],
            v.planes[2][(y / 2) * v.strides[2] + x / 2]};
    if (r.Intact(v)) return {p, v};
  }
}

// The capture time in the newest picture's time strip.
std::pair<std::optional<std::uint64_t>, DisplayView> ReadStrip(const DisplayReader& r) {
  for (;;) {
    DisplayView v = r.Front();
    auto t = ReadTimeStrip(v.planes[0], v.strides[0], v.width, v.height);
    if (r.Intact(v)) return {t, v};
  }
}

// Waits (up to 20 s, frame by frame) for the newest picture to satisfy ok; returns whether it did.
template <class Ok>
bool WaitForPicture(const DisplayReader& r, Ok ok) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const std::uint64_t seen = r.Seq();
    if (ok()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    r.WaitFrame(seen, 500ms);
  }
}

// ---------------------------------------------------------------------------------------------------------------

TEST(DisplayFile, OpenRefusesWhatIsNotADisplay) {
  TempDir dir;
  auto valid = DisplayWriter::Create(dir.path + "/valid.shm", 64, 32);
  ASSERT_TRUE(valid) << valid.error().message();
  const auto full = fs::file_size(dir.path + "/valid.shm");

  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;  // nothing: the file is missing
    const char* error;
  };
  const std::vector<Case> cases = {
      {"missing", nullptr, "no such file or directory"},
      {"empty", [](const std::string& p) { std::ofstream(p).flush(); }, "is not a simulator display (too short)"},
      {"text", [](const std::string& p) { std::ofstream(p) << std::string(10000, 'x'); },
       "is not a simulator display (bad magic)"},
      {"cut short", [&](const std::string& p) {
         fs::copy_file(dir.path + "/valid.shm", p);
         fs::resize_file(p, full - 4096);
       }, "is not a simulator display (bad size)"},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path + "/" + c.name + ".shm";
    if (c.make) c.make(path);
    auto r = DisplayReader::Open(path);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    EXPECT_THAT(r.error().message(), HasSubstr(path));
    EXPECT_EQ(base::Is(r.error(), base::kNotExist), c.make == nullptr);
    auto w = DisplayWriter::Open(path);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().message(), HasSubstr(c.error));
  }
}

// Double buffering, what a reader may rely on, and re-creation.
TEST(DisplayFile, FramesBuffersAndRecreation) {
  TempDir dir;
  const std::string path = dir.path + "/d.shm";
  auto w = DisplayWriter::Create(path, 99, 40);  // rounded up to even
  ASSERT_TRUE(w) << w.error().message();
  auto r = DisplayReader::Open(path);
  ASSERT_TRUE(r) << r.error().message();

  // Created with a black first frame.
  DisplayView first = r->Front();
  EXPECT_EQ(first.width, 100);
  EXPECT_EQ(first.height, 40);
  EXPECT_EQ(first.pixel_format, kPixelFormatY420);
  EXPECT_EQ(first.pixel_format, 0x79343230u);
  EXPECT_EQ(first.strides[0], 100);
  EXPECT_EQ(first.strides[1], 50);
  EXPECT_EQ(first.planes[1], first.planes[0] + 100 * 40);
  EXPECT_EQ(first.planes[2], first.planes[1] + 50 * 20);
  EXPECT_EQ(first.seq, r->Seq());
  EXPECT_EQ(first.planes[0][0], kBlack.y);
  EXPECT_EQ(r->WaitFrame(first.seq, 1ms), first.seq) << "no new frame: the wait times out";

  // Each frame goes to the other buffer, so the picture a reader holds survives exactly one more frame.
  auto draw = [&](Yuv c) {
    auto st = w->Render([&](Frame& f) {
      f.Fill(c);
      f.FillRect(10, 4, 2, 2, kWhite);
    });
    ASSERT_TRUE(st) << st.error().message();
  };
  const Yuv red = Yuv::FromRGB(220, 30, 30);
  draw(red);
  EXPECT_EQ(r->WaitFrame(first.seq, 1s), first.seq + 1);
  DisplayView second = r->Front();
  EXPECT_NE(second.buffer, first.buffer);
  EXPECT_EQ(second.planes[0][4 * 100 + 10], kWhite.y);
  EXPECT_EQ(second.planes[0][0], red.y);
  EXPECT_EQ(second.planes[1][0], red.u);
  EXPECT_EQ(second.planes[2][0], red.v);
  EXPECT_TRUE(r->Intact(first));
  draw(kBlack);
  EXPECT_FALSE(r->Intact(first)) << "the first frame's buffer was drawn over";
  EXPECT_TRUE(r->Intact(second));

  // Turned: the size swaps, the generation moves on, and the picture turns with the display.
  const std::uint64_t gen = r->Generation();
  draw(red);  // red with the white mark at (10, 4)
  ASSERT_TRUE(w->Rotate());
  EXPECT_EQ(r->Generation(), gen + 1);
  DisplayView turned = r->Front();
  EXPECT_EQ(turned.width, 40);
  EXPECT_EQ(turned.height, 100);
  EXPECT_EQ(turned.generation, gen + 1);
  EXPECT_EQ(turned.planes[0][10 * 40 + (40 - 1 - 4)], kWhite.y) << "(10, 4) turned clockwise is (35, 10)";
  EXPECT_EQ(turned.planes[0][0], red.y);
  draw(kBlack);
  EXPECT_EQ(r->Front().width, 40) << "later frames are drawn at the turned size";

  // Re-created at the same capacity: the same file, back to the size asked for.
  auto again = DisplayWriter::Create(path, 100, 40);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(r->Replaced());
  EXPECT_EQ(r->Front().width, 100);
  EXPECT_EQ(r->Generation(), gen + 2);
  // At another size: a new file, and the old one's readers learn it.
  auto bigger = DisplayWriter::Create(path, 200, 80);
  ASSERT_TRUE(bigger) << bigger.error().message();
  EXPECT_TRUE(r->Replaced());
  EXPECT_TRUE(w->Replaced());
  auto r2 = DisplayReader::Open(path);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Front().width, 200);
  EXPECT_FALSE(r2->Replaced());

  // Reader activity.
  EXPECT_FALSE(bigger->ReaderActiveWithin(1s));
  r2->MarkActive();
  EXPECT_TRUE(bigger->ReaderActiveWithin(1s));

  ASSERT_TRUE(RemoveDisplay(path));
  EXPECT_TRUE(r2->Replaced());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(RemoveDisplay(path)) << "removing a missing display is fine";
}

// ---------------------------------------------------------------------------------------------------------------

struct ToolRun {
  int status = -1;
  std::string out;  // standard output and error
};

// Runs a built program with the emulator home set, to its end.
ToolRun RunTool(const std::string& home, const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "NOLVO_EMULATOR_HOME='" + home + "' '" + program + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  ToolRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Emulator() { return BinDir() + "/nolvo-emulator"; }
std::string Xcrun() { return (fs::path(BinDir()).parent_path() / "emulator-bin" / "xcrun").string(); }

std::string NewSimulator(const std::string& home, const std::string& name) {
  auto r = RunTool(home, Emulator(), {"create", name, "--size", "720x1560"});
  EXPECT_EQ(r.status, 0) << r.out;
  while (!r.out.empty() && (r.out.back() == '\n')) r.out.pop_back();
  return r.out;
}

TEST(SimulatorDisplay, BootCreatesItAndShutdownOrDeleteRemovesIt) {
  struct Case {
    const char* name;
    std::vector<std::string> boot;  // program, arguments; the UDID is appended
    std::vector<std::string> end;
  };
  const std::vector<Case> cases = {
      {"state tool, shutdown", {Emulator(), "boot"}, {Emulator(), "shutdown"}},
      {"state tool, delete", {Emulator(), "boot"}, {Emulator(), "delete"}},
      {"simctl", {Xcrun(), "simctl", "boot"}, {Xcrun(), "simctl", "shutdown"}},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string udid = NewSimulator(home.path, "Boot Phone");
    const std::string path = DisplayPath(home.path, udid);
    EXPECT_FALSE(fs::exists(path)) << "a simulator that never booted has no display";
    auto args = [&](const std::vector<std::string>& v) {
      std::vector<std::string> a(v.begin() + 1, v.end());
      a.push_back(udid);
      return a;
    };
    const std::uint64_t booted_at = NowMicros();
    auto boot = RunTool(home.path, c.boot[0], args(c.boot));
    ASSERT_EQ(boot.status, 0) << boot.out;

    auto r = DisplayReader::Open(path);
    ASSERT_TRUE(r) << r.error().message();
    auto [t, v] = ReadStrip(*r);
    EXPECT_EQ(v.width, 720);
    EXPECT_EQ(v.height, 1560);
    ASSERT_TRUE(t.has_value()) << "the home screen is drawn, with its time strip";
    EXPECT_GE(*t, booted_at);
    EXPECT_LE(*t, NowMicros());

    auto end = RunTool(home.path, c.end[0], args(c.end));
    ASSERT_EQ(end.status, 0) << end.out;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(r->Replaced());
  }
  auto rotate = RunTool(home.path, Emulator(), {"rotate", "NO-SUCH-UDID"});
  EXPECT_EQ(rotate.status, 1);
  EXPECT_THAT(rotate.out, HasSubstr("no emulated simulator with UDID NO-SUCH-UDID"));
}

// The runner draws the display: at a low rate while nobody watches, at full rate for a reader, at once after an
// action; rotation is followed; shutting the simulator down removes the display under the reader.
TEST(SimulatorDisplay, TheRunnerDrawsItForReadersInOtherProcesses) {
  TempDir home;
  const std::string udid = NewSimulator(home.path, "Display Phone");
  auto boot = RunTool(home.path, Emulator(), {"boot", udid});
  ASSERT_EQ(boot.status, 0) << boot.out;
  auto r = DisplayReader::Open(DisplayPath(home.path, udid));
  ASSERT_TRUE(r) << r.error().message();
  RunnerProcess runner(udid, home.path);
  ASSERT_GT(runner.port, 0) << runner.child.Stderr();

  // Frames arrive without anyone asking.
  std::uint64_t seq = r->Seq();
  const std::uint64_t next = r->WaitFrame(seq, 10s);
  ASSERT_NE(next, seq) << "no frame within 10 s";
  EXPECT_EQ(r->Front().seq, next);

  // An idle display gets about one frame a second: a slow machine only draws fewer. (A runner draws at full rate
  // for about a second after anything marks the display active; this waits that out first.)
  {
    std::this_thread::sleep_for(1500ms);
    const std::uint64_t from = r->Seq();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(r->Seq() - from, 3u);
  }
  // A watching reader raises the rate: ten frames arrive long before an idle display would draw them (about
  // one a second), whatever else this machine is doing.
  {
    r->MarkActive();
    const std::uint64_t from = r->Seq();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (r->Seq() - from < 10 && std::chrono::steady_clock::now() < until) {
      r->MarkActive();
      r->WaitFrame(r->Seq(), 100ms);
    }
    EXPECT_GE(r->Seq() - from, 10u);
  }

  // A tap shows its marker at the tap point (red once lifted).
  const int x = 360, y = 1300;
  const Yuv lifted = Yuv::FromRGB(255, 80, 80);
  const Pixel marker{lifted.y, lifted.u, lifted.v};
  ASSERT_NE(ReadPixel(*r, x, y).first, marker);
  httplib::Client http("127.0.0.1", runner.port);
  auto res = http.Post("/nolvo/actions",
                       R"([{"type":"pointerDown","x":360,"y":1300},{"type":"pointerUp"}])", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(WaitForPicture(*r, [&] { return ReadPixel(*r, x, y).first == marker; }));

  // Rotation: the size swaps, the generation moves on, and the runner draws at the new size.
  const std::uint64_t gen = r->Generation();
  const std::uint64_t rotated_at = NowMicros();
  auto rot = RunTool(home.path, Emulator(), {"rotate", udid});
  ASSERT_EQ(rot.status, 0) << rot.out;
  EXPECT_EQ(rot.out, "1560x720\n");
  EXPECT_EQ(r->Generation(), gen + 1);
  EXPECT_TRUE(WaitForPicture(*r, [&] {
    auto [t, v] = ReadStrip(*r);
    return v.width == 1560 && v.height == 720 && v.generation == gen + 1 && t && *t >= rotated_at &&
           *t <= NowMicros();
  })) << "no picture drawn by the runner at 1560x720";
  // Screenshots show what the display shows: turned.
  auto shot = http.Get("/screenshot");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->status, 200);
  auto body = nlohmann::json::parse(shot->body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body["value"].is_string()) << shot->body.substr(0, 200);
  auto png = Base64Decode(body["value"].get<std::string>());
  ASSERT_TRUE(png && png->size() > 24);
  auto be32 = [&](std::size_t off) {
    const auto* p = reinterpret_cast<const unsigned char*>(png->data() + off);
    return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  EXPECT_EQ(be32(16), 1560);  // IHDR width
  EXPECT_EQ(be32(20), 720);   // IHDR height
  auto rot_back = RunTool(home.path, Emulator(), {"rotate", udid});
  EXPECT_EQ(rot_back.out, "720x1560\n");

  // Shutting down kills the runner and removes the display; a sleeping reader wakes to find it gone.
  std::thread shut([&] {
    std::this_thread::sleep_for(200ms);
    auto st = RunTool(home.path, Emulator(), {"shutdown", udid});
    EXPECT_EQ(st.status, 0) << st.out;
  });
  for (int i = 0; i < 100 && !r->Replaced(); ++i) r->WaitFrame(r->Seq(), 1s);
  shut.join();
  EXPECT_TRUE(r->Replaced());
  EXPECT_FALSE(fs::exists(DisplayPath(home.path, udid)));
  auto rotate = RunTool(home.path, Emulator(), {"rotate", udid});
  EXPECT_EQ(rotate.status, 1);
  EXPECT_THAT(rotate.out, HasSubstr("is not booted"));
}

TEST(SimulatorDisplay, ARunnerWithoutADisplayKeepsServing) {
  TempDir home;
  // Nothing can be created where a directory holds the display's name.
  fs::create_directories(DisplayPath(home.path, "NO-DISPLAY") + "/x");
  RunnerProcess runner("NO-DISPLAY", home.path);
  ASSERT_GT(runner.port, 0) << runner.child.Stderr();
  EXPECT_TRUE(runner.child.WaitFor("no display, serving without it: "));
  httplib::Client http("127.0.0.1", runner.port);
  auto res = http.Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace nolvo::emulator
