// The simulator capture controller against a real helper process: a stand-in (fake_sim_video.cpp) whose output,
// signal handling and connection behaviour each test chooses, and which records its arguments and every command
// line it receives.
#include "base/env.h"
#include "simvideo/controller.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.h"

namespace nolvo::simvideo {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Log lines carry only the first eight characters of this, so the tests below look for the tag
// [simvideo ABCDEF12].
const std::string kUDID = "ABCDEF12-3456-4789-8ABC-DEF012345678";

// The directory comes from NOLVO_BIN_DIR; without it the path is relative to the directory the
// tests are run from.
std::string FakeBin() {
  const char* d = std::getenv("NOLVO_BIN_DIR");
  return std::string(d ? d : "bin") + "/nolvo_fake_sim_video";
}

// Polls cond every 10 ms on the steady clock, so a change of wall time cannot stretch or cut the
// limit. cond runs on the calling thread and must be cheap enough to repeat.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero limit still tests once.
  return cond();
}

// True once pid no longer names a live process (gone, or a zombie nobody has reaped yet).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the pid exists. ESRCH means no such process;
  // another error, such as EPERM, means that one exists, so it is not gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The process can vanish between the kill above and this read; an unreadable stat file then
  // counts as gone.
  if (!std::getline(stat, line)) return true;
  // The command name sits in parentheses and may itself hold spaces or a closing parenthesis, so
  // the search runs from the end. In "42 (a) b) Z 1" the last parenthesis is followed by a space
  // and then the state letter, hence the offset of 2.
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// A file that does not exist yet gives an empty list, not an error, which lets callers poll for
// files the helper has still to create.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

// The controller's log sink.
class Logs : public system::Writer {
 public:
  // The lock lets the controller write from threads other than the test's. Waiters are woken on
  // every write, since a text they look for may be completed by any piece.
  base::Status Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    cv_.notify_all();
    return {};
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Looks once at what has been written so far. Use it for text that must already be there, or
  // must be absent; use WaitFor for output that arrives in its own time.
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }
  // Searches the whole accumulated text, so a message written before the call, or split over
  // several writes, is found as well. Returns false once the limit passes.
  bool WaitFor(const std::string& s, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return text_.find(s) != std::string::npos; });
  }

 private:
  std::mutex mu_;  // guards text_
  std::condition_variable cv_;
  // Only ever grows, so a check that something was not logged covers the whole life of the sink.
  std::string text_;
};

// The stand-in helper's working directory and the behaviour chosen for it.
class Fake {
 public:
  // out is what the helper prints, with {port} replaced by the port it listens on; flags picks its
  // behaviour.
  explicit Fake(const std::string& out = "PORT={port}\n", const std::string& flags = "") {
    // mkdtemp overwrites the X characters in place, so the string must be writable and the real
    // name is known only after the call.
    std::string tmpl = "/tmp/nolvo-simvideo-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before any helper can be started.
    std::ofstream(dir_ + "/stdout") << out;
    std::ofstream(dir_ + "/flags") << flags;
    // Helpers find their directory through this variable, inherited from the test process. A Fake
    // must therefore exist before StartCapture, and a second Fake redirects the helpers started
    // after it.
    env_.Set("NOLVO_FAKE_SIM_VIDEO_DIR", dir_);
  }
  ~Fake() {
    // Whatever a failed test left running: only this stand-in's own helpers, since the number of one that ended
    // long ago may be another test's process by now.
    for (pid_t p : Pids()) {
      // Entries in environ are separated by NUL bytes. The NUL put in front lets the first entry
      // match like the others, and the one that ends the wanted string keeps a longer directory
      // name from matching.
      const std::string env =
          std::string(1, '\0') + base::ReadFile("/proc/" + std::to_string(p) + "/environ").value_or("");
      const std::string mine = std::string(1, '\0') + "NOLVO_FAKE_SIM_VIDEO_DIR=" + dir_ + '\0';
      if (!ProcessGone(p) && env.find(mine) != std::string::npos) ::kill(p, SIGKILL);
    }
    // The error_code form reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Fake(const Fake&) = delete;
  Fake& operator=(const Fake&) = delete;

  // One pid per line, in the order the helpers were started.
  std::vector<pid_t> Pids() const {
    std::vector<pid_t> out;
    for (const auto& l : ReadLines(dir_ + "/pids")) out.push_back(std::stoi(l));
    return out;
  }
  // The pid of the n-th helper started (from 1), once it serves.
  pid_t WaitPid(std::size_t n) const {
    pid_t p = 0;
    Eventually([&] {
      auto ps = Pids();
      if (ps.size() >= n) p = ps[n - 1];
      return p != 0;
    });
    return p;
  }
  std::vector<std::string> Argv(pid_t p) const { return ReadLines(dir_ + "/" + std::to_string(p) + ".argv"); }
  // The helper's own record of what happened to it, one event per line, such as "accept 1" or
  // "line keyframe". It is written by another process, so wait for an event before comparing the
  // list.
  std::vector<std::string> Events(pid_t p) const { return ReadLines(dir_ + "/" + std::to_string(p) + ".events"); }
  bool WaitEvent(pid_t p, const std::string& ev) const {
    return Eventually([&] {
      for (const auto& e : Events(p)) {
        if (e == ev) return true;
      }
      return false;
    });
  }
  int ListenPort(pid_t p) const {
    for (const auto& e : Events(p)) {
      // The port follows the seven characters of "listen ", so "listen 40123" gives 40123. The
      // result is 0 when no such event is recorded.
      if (e.rfind("listen ", 0) == 0) return std::stoi(e.substr(7));
    }
    return 0;
  }

 private:
  std::string dir_;
  testing::EnvGuard env_;
};

// Declare it after the Fake: destruction runs in reverse, so the controller goes before the
// helper's directory is removed.
struct Rig {
  // Must stay ahead of ctl, whose initialiser uses it. Sharing the sink lets a test read the logs
  // after the controller is gone.
  std::shared_ptr<Logs> logs = std::make_shared<Logs>();
  std::shared_ptr<Controller> ctl = NewController(system::NewOSExec(), FakeBin(), kUDID, logs);
};

TEST(ControllerStartTest, RunsTheHelperWithTheRequestAndReportsItsSession) {
  // The controller runs inside the test process, so this is the pid the helper should be given as
  // its parent.
  const std::string parent = std::to_string(::getpid());
  struct Case {
    std::string name;
    wda::CaptureConfig cfg;
    std::vector<std::string> argv;
    wda::CaptureSession want;  // Port filled in from the helper
  };
  // A zero frame rate, bitrate or size leaves its option out of the command line, and an empty
  // codec becomes h264. The session still reports 60 frames per second for a rate of 0, but leaves
  // a bitrate or size of 0 as it is.
  const std::vector<Case> cases = {
      {"full request",
       {1080, 2340, 60, 2500000, "h265"},
       {"--udid", kUDID, "--port", "0", "--codec", "h265", "--parent-pid", parent, "--fps", "60", "--bitrate",
        "2500000", "--width", "1080", "--height", "2340"},
       {1, "h265", "scrcpy", 1080, 2340, 60, 2500000, 0, 0, "coresimulator"}},
      {"all zero",
       {0, 0, 0, 0, ""},
       {"--udid", kUDID, "--port", "0", "--codec", "h264", "--parent-pid", parent},
       {1, "h264", "scrcpy", 0, 0, 60, 0, 0, 0, "coresimulator"}},
      {"odd frame rate, no size",
       {0, 0, 24, 800000, "h264"},
       {"--udid", kUDID, "--port", "0", "--codec", "h264", "--parent-pid", parent, "--fps", "24", "--bitrate",
        "800000"},
       {1, "h264", "scrcpy", 0, 0, 24, 800000, 0, 0, "coresimulator"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    Rig rig;
    auto s = rig.ctl->StartCapture(Context::Background(), c.cfg);
    ASSERT_TRUE(s) << s.error().message();
    pid_t pid = fake.WaitPid(1);
    EXPECT_EQ(fake.Argv(pid), c.argv);
    wda::CaptureSession want = c.want;
    want.Port = fake.ListenPort(pid);
    EXPECT_NE(want.Port, 0);
    EXPECT_EQ(*s, want);
    EXPECT_EQ(rig.ctl->Host(), "127.0.0.1");
    // Checked without waiting: this line must be in the logs by the time StartCapture returns.
    EXPECT_TRUE(rig.logs->Has(fmt::format("[simvideo ABCDEF12] capturer up: pid={} port={} codec={}\n", pid,
                                          want.Port, want.Codec)))
        << rig.logs->Text();
    // The helper's standard error reaches the logs.
    EXPECT_TRUE(rig.logs->WaitFor("fake-sim-video: serving on 127.0.0.1:")) << rig.logs->Text();
    // Going away stops the helper.
    rig.ctl.reset();
    // No polling here either, so destroying the controller has to wait for the helper's end and
    // not merely ask for it.
    EXPECT_TRUE(ProcessGone(pid));
  }
}

TEST(ControllerStartTest, FindsThePortLineAmongOtherOutput) {
  // In the second case 0 and 70000 fall outside the valid port range, the next values are not a
  // single positive number, and xPORT does not begin the line with PORT=. Each is passed over
  // until the real port comes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unrelated line, then spaces around the number", "starting capture\nPORT= {port} \n"},
      {"unusable PORT lines first", "PORT=0\nPORT=70000\nPORT=abc\nPORT=\nPORT=-80\nPORT=1 2\nxPORT=80\nPORT={port}\n"},
      {"line arriving in pieces", "PO{flush}RT={flush}{port}{flush}\n"},
      {"carriage return before the line feed", "PORT={port}\r\n"},
      {"a very long line without an end first", "{junk}{flush}{junk}\nPORT={port}\n"},
      {"only the first port counts", "PORT={port}\nPORT=1\n"},
  };
  for (const auto& [name, out] : cases) {
    SCOPED_TRACE(name);
    Fake fake(out);
    Rig rig;
    auto s = rig.ctl->StartCapture(Context::Background(), {});
    ASSERT_TRUE(s) << s.error().message();
    // Comparing with the port the helper recorded itself shows that the right line was picked, not
    // just some line.
    EXPECT_EQ(s->Port, fake.ListenPort(fake.WaitPid(1)));
    // Lines before the port never reach the logs.
    EXPECT_FALSE(rig.logs->Has("starting capture")) << rig.logs->Text();
    EXPECT_FALSE(rig.logs->Has("PORT=")) << rig.logs->Text();
  }
}

TEST(ControllerStartTest, FailedStartsStopTheHelper) {
  {
    SCOPED_TRACE("the helper cannot be started");
    Rig rig;
    rig.ctl = NewController(system::NewOSExec(), "/nonexistent/nolvo-sim-video", kUDID, rig.logs);
    auto s = rig.ctl->StartCapture(Context::Background(), {});
    ASSERT_FALSE(s);
    // Only the beginning is compared, because the rest is the system's own error text.
    EXPECT_EQ(s.error().message().rfind("simvideo: spawn /nonexistent/nolvo-sim-video: start ", 0), 0u)
        << s.error().message();
  }
  {
    SCOPED_TRACE("context cancelled while waiting for the port");
    // With no output StartCapture has nothing to find and stays waiting until the context ends.
    Fake fake("");
    Rig rig;
    auto ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      // Cancelling only after the helper has recorded its pid makes sure the wait for the port is
      // interrupted, and not the start of the process.
      fake.WaitPid(1);
      ctx->Cancel();
    });
    auto s = rig.ctl->StartCapture(ctx, {});
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole program.
    canceller.join();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "simvideo: capturer port handshake (udid " + kUDID +
                                       "): waiting for the capturer's PORT line: context canceled");
    // The cause must survive the added message text, so callers can tell a cancellation from other
    // failures.
    EXPECT_TRUE(base::Is(s.error(), base::kCanceled));
    EXPECT_TRUE(ProcessGone(fake.WaitPid(1)));
    EXPECT_FALSE(rig.logs->Has("capturer up")) << rig.logs->Text();
    // A later start works and is the first session.
    Fake again;
    auto s2 = rig.ctl->StartCapture(Context::Background(), {});
    ASSERT_TRUE(s2) << s2.error().message();
    // The failed start used up no session number.
    EXPECT_EQ(s2->ID, 1);
  }
  {
    SCOPED_TRACE("no PORT line at all (waits the full 20 s)");
    Fake fake("not a port\n");
    Rig rig;
    auto s = rig.ctl->StartCapture(Context::Background(), {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "simvideo: capturer port handshake (udid " + kUDID + "): capturer did not report PORT= within 20s");
    EXPECT_TRUE(ProcessGone(fake.WaitPid(1)));
    // The controller is destroyed first, so the checks below also cover anything it logs while
    // shutting down.
    rig.ctl.reset();
    EXPECT_FALSE(rig.logs->Has("capturer exited unexpectedly")) << rig.logs->Text();
    EXPECT_FALSE(rig.logs->Has("not a port")) << rig.logs->Text();
  }
}

TEST(ControllerSessionTest, EachStartReplacesTheHelperAndStopsOnlyItsOwnSession) {
  Fake fake;
  Rig rig;
  auto bg = Context::Background();
  auto s1 = rig.ctl->StartCapture(bg, {});
  ASSERT_TRUE(s1) << s1.error().message();
  pid_t p1 = fake.WaitPid(1);
  auto s2 = rig.ctl->StartCapture(bg, {});
  ASSERT_TRUE(s2) << s2.error().message();
  pid_t p2 = fake.WaitPid(2);
  EXPECT_EQ(s1->ID, 1);
  EXPECT_EQ(s2->ID, 2);
  EXPECT_NE(p1, p2);
  // The replaced helper must already be gone when the second StartCapture returns.
  EXPECT_TRUE(ProcessGone(p1));

  // The old session's stop and commands leave the new helper alone.
  EXPECT_TRUE(rig.ctl->StopCapture(bg, 1));
  auto old = rig.ctl->ForceKeyframe(bg, 1);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "simvideo: no capture session 1");
  EXPECT_FALSE(ProcessGone(p2));
  ASSERT_TRUE(rig.ctl->ForceKeyframe(bg, 2));
  EXPECT_TRUE(fake.WaitEvent(p2, "line keyframe"));

  EXPECT_TRUE(rig.ctl->StopCapture(bg, 2));
  EXPECT_TRUE(ProcessGone(p2));
  auto gone = rig.ctl->SetBitrate(bg, 2, 1000000);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "simvideo: no capture session 2");
  EXPECT_TRUE(rig.ctl->StopCapture(bg, 2));  // nothing left to stop: still fine

  // Both helpers were ended on request, so neither may be reported as a crash or as too slow to
  // exit, even during shutdown.
  rig.ctl.reset();
  EXPECT_FALSE(rig.logs->Has("unexpectedly")) << rig.logs->Text();
  EXPECT_FALSE(rig.logs->Has("did not exit")) << rig.logs->Text();
}

TEST(ControllerCommandTest, CommandsShareOneConnectionPerSession) {
  Fake fake;
  Rig rig;
  auto bg = Context::Background();
  auto s = rig.ctl->StartCapture(bg, {});
  ASSERT_TRUE(s) << s.error().message();
  pid_t pid = fake.WaitPid(1);

  // Not the current session: refused before any connection is made.
  auto wrong = rig.ctl->ForceKeyframe(bg, s->ID + 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "simvideo: no capture session 2");

  ASSERT_TRUE(rig.ctl->ForceKeyframe(bg, s->ID));
  ASSERT_TRUE(rig.ctl->SetBitrate(bg, s->ID, 2500000));
  ASSERT_TRUE(rig.ctl->ForceKeyframe(bg, s->ID));
  // A command can return before the helper has recorded it, so wait for all five events: listen,
  // accept and three lines.
  EXPECT_TRUE(fake.WaitEvent(pid, "line keyframe") && Eventually([&] { return fake.Events(pid).size() >= 5; }));
  // A single accept for three commands shows that the connection is kept and reused, and that the
  // order of the commands is preserved.
  EXPECT_EQ(fake.Events(pid), (std::vector<std::string>{"listen " + std::to_string(s->Port), "accept 1",
                                                         "line keyframe", "line bitrate 2500000", "line keyframe"}));
  // What the helper prints after its port line goes to the logs.
  EXPECT_TRUE(rig.logs->WaitFor("fake-sim-video: connection 1\n")) << rig.logs->Text();

  // A new session gets a connection of its own.
  auto s2 = rig.ctl->StartCapture(bg, {});
  ASSERT_TRUE(s2) << s2.error().message();
  pid_t p2 = fake.WaitPid(2);
  ASSERT_TRUE(rig.ctl->SetBitrate(bg, s2->ID, 1200000));
  EXPECT_TRUE(fake.WaitEvent(p2, "line bitrate 1200000"));
  // Connections are counted per helper, so the new process starts again at "accept 1".
  EXPECT_EQ(fake.Events(p2), (std::vector<std::string>{"listen " + std::to_string(s2->Port), "accept 1",
                                                       "line bitrate 1200000"}));
}

TEST(ControllerCommandTest, BrokenConnectionIsRedialledOnce) {
  struct Case {
    std::string name;
    std::string flags;
    std::string error_prefix;         // empty: the second command goes through
    std::vector<std::string> events;  // after "listen"; sorted when the helper's threads race
    bool sorted;
  };
  const std::vector<Case> cases = {
      {"helper resets the connection",
       "reset-after-command",
       "",
       {"accept 1", "line keyframe", "reset 1", "accept 2", "line bitrate 2500000", "reset 2"},
       false},
      {"helper resets the connection and takes no new one",
       "reset-after-command close-listener-after-accept",
       "simvideo: dial capturer for \"bitrate 2500000\": dial tcp 127.0.0.1:",
       {"accept 1", "line keyframe", "listener closed", "reset 1"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake("PORT={port}\n", c.flags);
    Rig rig;
    auto bg = Context::Background();
    auto s = rig.ctl->StartCapture(bg, {});
    ASSERT_TRUE(s) << s.error().message();
    pid_t pid = fake.WaitPid(1);
    ASSERT_TRUE(rig.ctl->ForceKeyframe(bg, s->ID));
    // The second command must meet a connection that is already dead. Without this wait it might
    // be written before the reset.
    ASSERT_TRUE(fake.WaitEvent(pid, "reset 1"));
    if (c.flags.find("close-listener") != std::string::npos) {
      // Otherwise the redial could still get through before the listener is closed.
      ASSERT_TRUE(fake.WaitEvent(pid, "listener closed"));
    }
    auto st = rig.ctl->SetBitrate(bg, s->ID, 2500000);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      // The last event of this case; once it is there the list is complete and can be compared.
      EXPECT_TRUE(fake.WaitEvent(pid, "reset 2"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message().rfind(c.error_prefix, 0), 0u) << st.error().message();
    }
    auto ev = fake.Events(pid);
    // Drops the "listen" event, whose port differs from run to run.
    ev.erase(ev.begin());
    // The closing of the listener and the reset may be recorded in either order, so the expected
    // list of this case is written in sorted order.
    if (c.sorted) std::sort(ev.begin(), ev.end());
    EXPECT_EQ(ev, c.events);
  }
}

// The helper refuses a connection by closing it at once, unread: a command written to it is not sent, and goes
// again over a fresh connection.
TEST(ControllerCommandTest, ACommandOnARefusedConnectionGoesAgainOnAFreshOne) {
  Fake fake("PORT={port}\n", "refuse-first");
  Rig rig;
  auto bg = Context::Background();
  auto s = rig.ctl->StartCapture(bg, {});
  ASSERT_TRUE(s) << s.error().message();
  pid_t pid = fake.WaitPid(1);
  ASSERT_TRUE(rig.ctl->ForceKeyframe(bg, s->ID));
  EXPECT_TRUE(fake.WaitEvent(pid, "line keyframe"));
  ASSERT_TRUE(rig.ctl->SetBitrate(bg, s->ID, 2500000));
  EXPECT_TRUE(fake.WaitEvent(pid, "line bitrate 2500000"));
  auto ev = fake.Events(pid);
  ev.erase(ev.begin());
  // The keyframe appears once, on connection 2, so the repeat causes no duplicate. The absence of
  // an "accept 3" shows that the bitrate command reused that connection.
  EXPECT_EQ(ev, (std::vector<std::string>{"accept 1", "refused 1", "accept 2", "line keyframe",
                                          "line bitrate 2500000"}));
}

TEST(ControllerCommandTest, CommandsFromSeveralThreadsDuringRestarts) {
  Fake fake;
  Rig rig;
  auto bg = Context::Background();
  auto first = rig.ctl->StartCapture(bg, {});
  ASSERT_TRUE(first) << first.error().message();
  // Written by the main thread at each restart and read by the senders, so they move on to the new
  // session.
  std::atomic<std::int64_t> current{first->ID};
  std::mutex mu;  // guards unexpected
  std::vector<std::string> unexpected;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::int64_t id = current.load();
        // Adding t makes neighbouring threads start with different commands: thread 0 begins with
        // a keyframe, thread 1 with bitrate 1000001.
        auto st = (i + t) % 2 == 0 ? rig.ctl->ForceKeyframe(bg, id) : rig.ctl->SetBitrate(bg, id, 1000000 + t);
        // A session replaced between the id's read and the command fails; nothing else may.
        if (!st && st.error().message().rfind("simvideo: no capture session ", 0) != 0 &&
            st.error().message().rfind("simvideo: dial capturer for ", 0) != 0 &&
            st.error().message().rfind("simvideo: send ", 0) != 0) {
          std::lock_guard lk(mu);
          unexpected.push_back(st.error().message());
        }
      }
    });
  }
  // Restarts run while the senders are busy, so commands can hit a helper at any stage of being
  // replaced.
  for (int r = 0; r < 3; ++r) {
    auto s = rig.ctl->StartCapture(bg, {});
    ASSERT_TRUE(s) << s.error().message();
    current = s->ID;
  }
  // After the joins nothing else touches unexpected, so it is read below without the lock.
  for (auto& t : senders) t.join();
  EXPECT_TRUE(rig.ctl->StopCapture(bg, current.load()));
  // The streamed part is evaluated only when the check fails, so front is never called on an empty
  // list.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  // Commands never interleave on a connection: every line the helpers got is whole.
  for (pid_t p : fake.Pids()) {
    for (const auto& e : fake.Events(p)) {
      if (e.rfind("line ", 0) != 0) continue;
      // The rates sent are 1000000 to 1000003, which all begin with 100000.
      EXPECT_TRUE(e == "line keyframe" || e.rfind("line bitrate 100000", 0) == 0) << e;
    }
  }
  rig.ctl.reset();
  EXPECT_FALSE(rig.logs->Has("unexpectedly")) << rig.logs->Text();
}

TEST(ControllerMonitorTest, HelperThatDiesOnItsOwnIsLoggedAndForgotten) {
  Fake fake;
  Rig rig;
  auto bg = Context::Background();
  auto s = rig.ctl->StartCapture(bg, {});
  ASSERT_TRUE(s) << s.error().message();
  pid_t pid = fake.WaitPid(1);
  // Opens the command connection first, so the helper dies with one in place and the next session
  // must not depend on it.
  ASSERT_TRUE(rig.ctl->ForceKeyframe(bg, s->ID));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The controller notices the death by itself, with no command or stop to prompt it, so the
  // message has to be waited for.
  EXPECT_TRUE(rig.logs->WaitFor("[simvideo ABCDEF12] capturer exited unexpectedly: signal: killed\n"))
      << rig.logs->Text();
  auto st = rig.ctl->ForceKeyframe(bg, s->ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "simvideo: no capture session 1");
  // The stream's restart starts a fresh helper.
  auto s2 = rig.ctl->StartCapture(bg, {});
  ASSERT_TRUE(s2) << s2.error().message();
  // The number moves on after a crash, so an old session's number cannot reach the new helper.
  EXPECT_EQ(s2->ID, 2);
  ASSERT_TRUE(rig.ctl->ForceKeyframe(bg, s2->ID));
  EXPECT_TRUE(fake.WaitEvent(fake.WaitPid(2), "line keyframe"));
}

TEST(ControllerMonitorTest, HelperIgnoringSigtermIsLoggedAndLeftAlone) {
  Fake fake("PORT={port}\n", "ignore-term");
  Rig rig;
  auto bg = Context::Background();
  auto s = rig.ctl->StartCapture(bg, {});
  ASSERT_TRUE(s) << s.error().message();
  pid_t pid = fake.WaitPid(1);
  // Succeeds although the helper lives on: a process that will not exit is logged, not returned as
  // an error.
  EXPECT_TRUE(rig.ctl->StopCapture(bg, s->ID));
  // Already logged when StopCapture returns, so the call itself lasts for the whole grace period
  // of 5 s.
  EXPECT_TRUE(rig.logs->Has(fmt::format("[simvideo ABCDEF12] capturer pid={} did not exit within 5s of SIGTERM\n", pid)))
      << rig.logs->Text();
  // No SIGKILL follows the SIGTERM; the process is still alive, yet its session no longer takes
  // commands.
  EXPECT_FALSE(ProcessGone(pid));
  auto st = rig.ctl->ForceKeyframe(bg, s->ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "simvideo: no capture session 1");
  // Its end, when it comes, was asked for: nothing more is logged.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  rig.ctl.reset();
  EXPECT_FALSE(rig.logs->Has("unexpectedly")) << rig.logs->Text();
}

}  // namespace
}  // namespace nolvo::simvideo
