// The emulator's building blocks on their own: time strip, touch planning, base64, Annex-B splitting, the
// encoder's output shape and the state file under concurrent writers; and the test harness's own children.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "child.h"
#include "emulator/runner/base64.h"
#include "emulator/runner/touch_plan.h"
#include "emulator/state/store.h"
#include "emulator/video/encoder.h"
#include "emulator/video/screen.h"
#include "emulator/video/timestrip.h"
#include "scrcpy/nal.h"

namespace nolvo::emulator {
namespace {

// A test or bench ended from outside (`timeout`, Ctrl-C) takes its children with it.
TEST(ChildDeathTest, ATerminatedParentEndsItsChildren) {
  // In this style the child re-executes the test binary and runs this test again up to
  // EXPECT_EXIT, so whatever stands above that macro runs in both processes and should have no
  // side effects.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Named after this process: the death test's child runs this function again, from the start, as its child.
  auto pid_file = [](pid_t test) { return "/tmp/nolvo-child-death-" + std::to_string(test); };
  // KilledBySignal accepts only a death by SIGTERM itself, so a plain exit fails here, even after
  // the sleeper was ended. The child writes to the file named after getppid(), which is the same
  // file the parent later opens through getpid().
  EXPECT_EXIT(
      {
        // The sleeper does not inherit the death test's pipe, which would hold the test until it ended on its own.
        for (int fd = 3; fd < 256; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        testing::Child sleeper("/bin/sleep", {"300"});
        std::ofstream(pid_file(::getppid())) << sleeper.pid() << std::endl;
        ::raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // If the file is missing, the read leaves this 0 and the assertion below stops the test. That
  // matters for the cleanup at the end as well: kill() with pid 0 would hit the test's own process
  // group.
  pid_t pid = 0;
  std::ifstream(pid_file(::getpid())) >> pid;
  std::remove(pid_file(::getpid()).c_str());
  ASSERT_GT(pid, 0);
  // Gone, or a zombie left to whoever adopted it.
  auto ended = [pid] {
    // The line has the form "1234 (sleep) Z ...". The name in brackets may itself hold spaces or
    // brackets, so the search runs from the last ')'; the state letter is two characters after it,
    // here index 13 for a bracket at 11.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat line means the process has already been reaped.
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  bool gone = false;
  // Polls for about five seconds (500 times 10 ms), far less than the sleeper's 300, so it cannot
  // pass just because the sleep ran out.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "sleep " << pid << " outlived the process that started it";
  if (!gone) ::kill(pid, SIGKILL);
}

TEST(TimeStrip, ReadsBackWhatWasDrawn) {
  // The values cover all bits clear, all bits set, only the two end bits set, and a mixed pattern,
  // so a bit lost at either end of the strip shows up.
  for (auto [w, h] : {std::pair{720, 1560}, std::pair{1170, 2532}, std::pair{130, 64}}) {
    for (std::uint64_t v : {0ull, 1ull, 0x8000000000000001ull, 1734230000123456ull, ~0ull}) {
      Frame f(w, h);
      f.Fill(Yuv::FromRGB(40, 80, 120));
      DrawTimeStrip(f, v);
      auto got = ReadTimeStrip(f.plane(0), f.stride(0), f.width(), f.height());
      ASSERT_TRUE(got) << w;
      EXPECT_EQ(*got, v) << w << "x" << h;
    }
  }
  // Too narrow for a strip: the reader must report nothing rather than a wrong number. The 130
  // pixel frame above must still work, so the smallest usable width lies between the two.
  Frame narrow(64, 64);
  EXPECT_FALSE(ReadTimeStrip(narrow.plane(0), narrow.stride(0), narrow.width(), narrow.height()));
}

// A capture helper scales the screen into the viewer's box: the strip must read back at the scaled size.
TEST(TimeStrip, ReadsBackAfterScalingDown) {
  const std::uint64_t v = 1734230000123456ull;
  Frame src(1170, 2532);
  src.Fill(Yuv::FromRGB(40, 80, 120));
  DrawTimeStrip(src, v);
  for (auto [w, h] : {std::pair{590, 1280}, std::pair{360, 780}, std::pair{296, 640}}) {
    Frame dst(w, h);
    // Only the size changes, not the pixel format. Bilinear scaling blends neighbouring pixels, so
    // the strip's edges blur, most of all at 296 wide, about a quarter of the source.
    SwsContext* sws = sws_getContext(src.width(), src.height(), AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    ASSERT_TRUE(sws);
    const std::uint8_t* in[3] = {src.plane(0), src.plane(1), src.plane(2)};
    const int in_stride[3] = {src.stride(0), src.stride(1), src.stride(2)};
    std::uint8_t* out[3] = {dst.plane(0), dst.plane(1), dst.plane(2)};
    const int out_stride[3] = {dst.stride(0), dst.stride(1), dst.stride(2)};
    sws_scale(sws, in, in_stride, 0, src.height(), out, out_stride);
    sws_freeContext(sws);
    // An empty result compares unequal to v, so an unreadable strip fails here too.
    EXPECT_EQ(ReadTimeStrip(dst.plane(0), dst.stride(0), w, h), v) << w << "x" << h;
  }
}

TEST(TimeStrip, SurvivesTheRestOfTheScreen) {
  ScreenState s;
  s.typed_text = "typed text";
  s.AddTouch(10, 10, true);  // a touch marker in the strip's corner must not corrupt it
  Frame f(720, 1560);
  // Both time arguments carry the same value, so the check does not depend on which of them the
  // strip shows.
  RenderScreen(s, f, 1734230000123456ull, 1734230000123456ull, 42);
  EXPECT_EQ(ReadTimeStrip(f.plane(0), f.stride(0), f.width(), f.height()), 1734230000123456ull);
}

// Pauses and move durations advance only their own pointer's clock, and a move is stamped with its
// end: the swipe's 250 ms move lands at 250, as does the release after it. In the last case
// pointer 1 waits 300 ms while pointer 2 still presses and lifts at 0.
TEST(TouchPlan, PointerClocks) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::pair<std::string, long long>> events;  // type, at_ms
    long long duration;
  };
  const Case cases[] = {
      {"tap", R"([{"type":"pointerDown","x":1,"y":2},{"type":"pointerUp"}])", {{"down", 0}, {"up", 0}}, 0},
      {"long press", R"([{"type":"pointerDown","x":1,"y":2},{"type":"pause","duration":800},{"type":"pointerUp"}])",
       {{"down", 0}, {"up", 800}}, 800},
      {"swipe", R"([{"type":"pointerDown","x":1,"y":2},{"type":"pointerMove","x":9,"y":9,"duration":250},{"type":"pointerUp"}])",
       {{"down", 0}, {"move", 250}, {"up", 250}}, 250},
      {"move before press", R"([{"type":"pointerMove","x":5,"y":5,"duration":100},{"type":"pointerDown","x":5,"y":5},{"type":"pointerUp"}])",
       {{"move", 100}, {"down", 100}, {"up", 100}}, 100},
      {"two pointers keep their own clocks",
       R"([{"type":"pointerDown","x":1,"y":1,"pointerId":1},{"type":"pause","duration":300,"pointerId":1},
           {"type":"pointerDown","x":2,"y":2,"pointerId":2},{"type":"pointerUp","pointerId":2},{"type":"pointerUp","pointerId":1}])",
       {{"down", 0}, {"down", 0}, {"up", 0}, {"up", 300}}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanTouches(base::Json::parse(c.body));
    ASSERT_TRUE(plan) << plan.error().message();
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(plan->events.size(), c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(plan->events[i].type, c.events[i].first) << i;
      EXPECT_EQ(plan->events[i].at_ms, c.events[i].second) << i;
    }
    EXPECT_EQ(plan->duration_ms, c.duration);
  }
}

// Every body is well-formed JSON, so the refusal has to come from PlanTouches: wrong container or
// element, null or unknown type, a release without a press, a coordinate given as text, a negative
// pause, a second release.
TEST(TouchPlan, Refusals) {
  for (const char* body : {"[]", "{}", "[1]", R"([{"type":null}])", R"([{"type":"tap"}])",
                           R"([{"type":"pointerUp"}])", R"([{"type":"pointerDown","x":"1","y":2}])",
                           R"([{"type":"pause","duration":-5}])",
                           R"([{"type":"pointerDown","x":1,"y":1},{"type":"pointerUp"},{"type":"pointerUp"}])"}) {
    EXPECT_FALSE(PlanTouches(base::Json::parse(body))) << body;
  }
}

TEST(Base64, RoundTripAndRejects) {
  // Lengths 0 to 6 cover each padding case twice or more. The last string is built with an
  // explicit length, since its leading zero byte would otherwise end it at once.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x80", 3)}) {
    auto enc = Base64Encode(s);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(enc), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // In order: a length that is not a multiple of four, a foreign character, padding inside a
  // group, padding before the last group, and data after padding.
  for (const char* bad : {"Zm9", "Zm9v!", "Z=9v", "Zm==Zm9v", "Zg=a"}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(AnnexB, SplitsOnBothStartCodeLengths) {
  // The zero that makes a start code four bytes long must not end up in the unit before it, so the
  // second unit is {0x68, 3}. The trailing zero at the very end is dropped as well.
  const std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 0};
  auto nals = SplitAnnexB(au.data(), au.size());
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(nals[0], (std::vector<std::uint8_t>{0x67, 1, 2}));
  EXPECT_EQ(nals[1], (std::vector<std::uint8_t>{0x68, 3}));
  EXPECT_EQ(nals[2], (std::vector<std::uint8_t>{0x65, 4, 5}));
  EXPECT_TRUE(SplitAnnexB(au.data(), 0).empty());
}

class EncoderShape : public ::testing::TestWithParam<scrcpy::Codec> {};

TEST_P(EncoderShape, ParameterSetsTravelBesideKeyFrames) {
  const scrcpy::Codec codec = GetParam();
  auto enc = VideoEncoder::Open({.codec = codec, .width = 321, .height = 241, .fps = 30, .bitrate = 500000});
  ASSERT_TRUE(enc) << enc.error().message();
  // The odd 321 by 241 becomes 322 by 242, and the frame below is made in that rounded size.
  EXPECT_EQ((*enc)->config().width, 322) << "sizes are rounded up to even";
  Frame f(322, 242);
  ScreenState s;
  int keys = 0;
  for (int i = 0; i < 40; ++i) {
    RenderScreen(s, f, i, i, i);
    // A key frame is requested only at picture 25; picture 0 must be one without asking.
    auto units = (*enc)->Encode(f, 1000 + i, i == 25);
    ASSERT_TRUE(units) << units.error().message();
    ASSERT_EQ(units->size(), 1u) << "one unit per picture, no delay";
    const auto& u = (*units)[0];
    EXPECT_EQ(u.pts_us, 1000u + i);
    EXPECT_FALSE(scrcpy::ContainsParameterSet(codec, u.picture));
    if (i == 0 || i == 25) {
      EXPECT_TRUE(u.key) << i;
    }
    if (u.key) {
      ++keys;
      EXPECT_TRUE(scrcpy::ContainsParameterSet(codec, u.param_sets));
    } else {
      EXPECT_TRUE(u.param_sets.empty());
    }
  }
  // Exactly pictures 0 and 25: the encoder may not add key frames of its own within these 40.
  EXPECT_EQ(keys, 2);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncoderShape, ::testing::Values(scrcpy::CodecH264, scrcpy::CodecH265),
                         [](const auto& info) { return std::string(scrcpy::String(info.param)); });

// The busy screen makes the encoder spend its whole budget (what benchmarks at real bitrates need), where the
// plain screen needs a small part of it; both keep their time strip.
TEST(BusyScreen, FillsTheBitrateTheStreamIsGiven) {
  constexpr int kRate = 6'000'000, kFps = 60, kFrames = 120;
  // Uses EXPECT with explicit exits because ASSERT returns void, which a lambda returning a double
  // cannot do.
  auto bits_per_second = [&](bool busy) {
    EncoderConfig cfg{.codec = scrcpy::CodecH264, .width = 1080, .height = 2340, .fps = kFps, .bitrate = kRate};
    auto enc = VideoEncoder::Open(cfg);
    EXPECT_TRUE(enc) << enc.error().message();
    if (!enc) return 0.0;
    ScreenState s;
    s.device_width = 1080;
    s.device_height = 2340;
    s.busy = busy;
    Frame f(1080, 2340);
    std::size_t bytes = 0;
    for (int i = 0; i < kFrames; ++i) {
      // Steps of 16667 microseconds match 60 pictures a second, so timestamps and configured rate
      // agree.
      const std::uint64_t t = 1734230000000000ull + static_cast<std::uint64_t>(i) * 16667;
      RenderScreen(s, f, t, t, static_cast<std::uint64_t>(i));
      EXPECT_EQ(ReadTimeStrip(f.plane(0), f.stride(0), f.width(), f.height()), t);
      auto units = (*enc)->Encode(f, t, i == 0);
      EXPECT_TRUE(units);
      if (!units) break;
      // The first second holds the start-up key frame; count the second one.
      for (const auto& u : *units) {
        if (i >= kFps) bytes += u.picture.size();
      }
    }
    // Pictures 60 to 119 are counted, so the factor kFps / (kFrames - kFps) is 1 here; it keeps
    // the result per second if the constants change.
    return static_cast<double>(bytes) * 8 * kFps / (kFrames - kFps);
  };
  const double busy = bits_per_second(true), plain = bits_per_second(false);
  EXPECT_GT(busy, 0.8 * kRate) << "busy " << busy << " bit/s, plain " << plain << " bit/s";
  EXPECT_LT(plain, 0.5 * kRate) << "busy " << busy << " bit/s, plain " << plain << " bit/s";
}

TEST(StateFile, ConcurrentWritersLoseNothing) {
  nolvo::testing::TempDir home;
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<nolvo::testing::Child>> kids;
  for (int i = 0; i < kWriters; ++i) {
    // All writers are started before any is waited for, so their updates can overlap. They are
    // separate processes, so a lock inside one process would not be enough.
    kids.push_back(std::make_unique<nolvo::testing::Child>(
        nolvo::testing::BinDir() + "/nolvo-emulator", std::vector<std::string>{"create", "Phone " + std::to_string(i)},
        std::map<std::string, std::string>{{"NOLVO_EMULATOR_HOME", home.path}}));
  }
  for (auto& k : kids) {
    int status = k->Wait();
    // The exit status only has meaning after a normal exit, hence the order of the two checks.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k->Stderr();
  }
  auto devs = Store(home.path).Load();
  ASSERT_TRUE(devs) << devs.error().message();
  // An overwritten update would leave fewer than eight devices even though every writer reported
  // success.
  EXPECT_EQ(devs->size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace nolvo::emulator
