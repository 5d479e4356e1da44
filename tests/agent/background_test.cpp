// Pidfile, detached copy, stop, and the launchd agent through the launchctl stand-in.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child.h"
#include "agent/background.h"
#include "base/env.h"
#include "base/json.h"
#include "env_guard.h"
#include "system/exec.h"

namespace nolvo::agent {
namespace {

using nolvo::testing::EnvGuard;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A missing file reads as empty text, which lets the polling tests look at a log before it has
// been created.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission bits. A path that cannot be examined gives -1, which equals no real
// mode and so fails the comparison.
int ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Polls until cond holds or 20 s pass.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look, so a condition that came true during the final 50 ms sleep still counts.
  return cond();
}

// A real process that lives until signalled; reaped by the test.
struct Sleeper {
  // The child becomes sleep at once. If that fails it leaves through _exit, so it cannot go on
  // running the test code. The 30 s limit ends the process even if the test dies first.
  Sleeper() {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Signals only a process not yet reaped: once reaped, its pid may belong to somebody else.
  ~Sleeper() {
    if (!reaped) {
      ::kill(pid, SIGKILL);
      Reap();
    }
  }
  // Blocks until the process has ended and returns the raw wait status, so the caller can check
  // which signal ended it. Until this call a dead child remains a zombie, and signal 0 still
  // reaches it.
  int Reap() {
    int st = 0;
    ::waitpid(pid, &st, 0);
    reaped = true;
    return st;
  }
  pid_t pid = -1;
  bool reaped = false;
};

// Points the home directories at a temporary directory and puts the emulated launchctl first in
// PATH, so that pidfile, log and plist land under the test's own directory.
class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("HOME", tmp.path);
    env.Set("NOLVO_IOS_HOME", tmp.path + "/nolvo");
    env.Set("NOLVO_EMULATOR_HOME", tmp.path + "/emu");
    // Unset, so that a failure mode inherited from the environment cannot affect a test; a test
    // that wants a failing launchctl sets it itself.
    env.Set("NOLVO_EMULATOR_LAUNCHCTL_FAIL", std::nullopt);
    const std::string standins = fs::path(testing::BinDir()).parent_path() / "emulator-bin";
    env.Set("PATH", standins + ":" + base::Getenv("PATH"));
  }
  std::string Home() const { return tmp.path + "/nolvo"; }
  std::string Pidfile() const { return Home() + "/agent.pid"; }
  // Writes the text directly instead of through WritePidfile, so that tests can plant contents
  // which that function would not produce. The directory may not exist yet.
  void WritePid(const std::string& text) {
    fs::create_directories(Home());
    std::ofstream(Pidfile()) << text;
  }

  testing::TempDir tmp;
  EnvGuard env;
};

// Covers the pidfile's text and modes, then what the reader accepts and how it words a refusal,
// and last the removal and a missing file.
TEST_F(Background, PidfileRoundTripAndBadContents) {
  ASSERT_TRUE(WritePidfile(4242));
  EXPECT_EQ(Slurp(Pidfile()), "4242\n");
  EXPECT_EQ(ModeOf(Pidfile()), 0600);
  EXPECT_EQ(ModeOf(Home()), 0700);
  ASSERT_TRUE(WritePidfile(7));  // replaces, never appends
  EXPECT_EQ(Slurp(Pidfile()), "7\n");

  // Surrounding blanks and a plus sign are accepted; trailing letters and an empty file are not.
  // The number of twenty nines does not fit an int and is reported as non-numeric too. The quoted
  // text is trimmed: "abc" and a newline is reported as "abc".
  struct Case {
    std::string text;
    int pid;             // when ok
    const char* error;   // quoted text of the non-numeric message, or nullptr
  } cases[] = {
      {" 42 \n", 42, nullptr},
      {"+17\n", 17, nullptr},
      {"abc\n", 0, "\"abc\""},
      {"12x", 0, "\"12x\""},
      {"", 0, "\"\""},
      {"99999999999999999999", 0, "\"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    // Replaces the whole file, so no case sees the text of the one before.
    WritePid(c.text);
    auto got = ReadPidfile();
    if (!c.error) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.pid);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), "pidfile " + Pidfile() + " holds non-numeric " + c.error);
    }
  }

  ASSERT_TRUE(RemovePidfile());
  EXPECT_FALSE(fs::exists(Pidfile()));
  EXPECT_TRUE(RemovePidfile()) << "a missing pidfile is not an error";
  // No pidfile has an error kind of its own, unlike a broken one, so callers can treat it as
  // nothing running.
  auto missing = ReadPidfile();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::kNotExist));
  EXPECT_FALSE(RunningPidfile());
}

// For kill, 0 means the caller's process group and -1 all processes it may signal, so signal 0
// would succeed for both. They must still be reported as not running, which takes a check of the
// pid's sign.
TEST_F(Background, RunningMeansSignalZeroReachesAPositivePid) {
  Sleeper alive;
  Sleeper dead;
  ::kill(dead.pid, SIGKILL);
  // Without reaping, the killed child would stay a zombie, signal 0 would still succeed and the
  // case would expect the wrong answer.
  dead.Reap();
  struct {
    int pid;
    bool running;
  } cases[] = {{::getpid(), true}, {alive.pid, true}, {dead.pid, false}, {0, false}, {-1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunningPidfileFor(c.pid).running, c.running) << c.pid;
    // The pid asked about comes back unchanged, even when it is not running.
    EXPECT_EQ(RunningPidfileFor(c.pid).pid, c.pid);
  }
  ASSERT_TRUE(WritePidfile(alive.pid));
  auto r = RunningPidfile();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->running);
}

TEST_F(Background, StopSignalsTheRecordedProcessAndRemovesThePidfile) {
  Sleeper agent;
  ASSERT_TRUE(WritePidfile(agent.pid));
  ASSERT_TRUE(StopDetached());
  // The wait status shows how the process ended: SIGTERM, which an agent can handle, and not
  // SIGKILL. Reaping also frees the pid for the stale-record check below.
  int st = agent.Reap();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_FALSE(fs::exists(Pidfile()));

  // Nothing recorded, or a stale record: success; the stale one is removed.
  EXPECT_TRUE(StopDetached());
  ASSERT_TRUE(WritePidfile(agent.pid));  // reaped above, so nobody has it
  EXPECT_TRUE(StopDetached());
  EXPECT_FALSE(fs::exists(Pidfile()));

  // A broken record fails and is left for the user to look at.
  WritePid("garbage\n");
  auto bad = StopDetached();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("holds non-numeric \"garbage\""));
  EXPECT_TRUE(fs::exists(Pidfile()));
}

// kill(0, SIGTERM) would hit the caller's own process group; the stop runs in a child that leads a group of
// its own so a fault shows as that child dying instead of the test run.
TEST_F(Background, PidZeroInThePidfileSignalsNobody) {
  WritePid("0\n");
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    // The exit code carries the result to the parent: 0 for success, 3 for an error. A child
    // killed by its own signal has no exit code and fails the WIFEXITED check. Leaving through
    // _exit keeps the child from running destructors or the rest of the tests.
    auto st = StopDetached();
    ::_exit(st ? 0 : 3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The useless record is removed like a stale one, although no process was signalled.
  EXPECT_FALSE(fs::exists(Pidfile()));
}

TEST_F(Background, DetachStartsAMarkedCopyInItsOwnSessionWithOutputInTheLog) {
  env.Set("NOLVO_IOS_DETACHED_CHILD", "0");  // replaced, not duplicated
  // The copy reports what it sees, then waits like an agent until it is stopped.
  const std::string script =
      "read line; echo \"stdin_rc=$? child=$NOLVO_IOS_DETACHED_CHILD args=$*\"; echo to-stderr >&2; exec sleep 30";
  // With sh -c, the word after the script becomes $0 and the rest become $*, so the log shows the
  // arguments as the copy received them. They include --detach, which is passed on unchanged.
  auto r = Detach("/bin/sh", {"-c", script, "sh", "--detach", "A B", "--gateway=wss://x"});
  ASSERT_FALSE(r.err) << r.err->message();
  ASSERT_GT(r.pid, 0);
  auto pid = ReadPidfile();
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, r.pid);
  // A session leader's session id equals its own pid. A session of its own separates the copy from
  // the starter's terminal.
  EXPECT_EQ(::getsid(r.pid), r.pid) << "not a session leader";

  const std::string log = Home() + "/agent.log";
  // The script writes to stderr after its stdout line, so once this text is in the log the line
  // checked next is there too.
  ASSERT_TRUE(Eventually([&] { return Slurp(log).find("to-stderr") != std::string::npos; })) << Slurp(log);
  // stdin_rc=1 means that read hit end of file at once, so the copy does not wait for input.
  // child=1 shows that the value 0 set above was replaced.
  EXPECT_THAT(Slurp(log), HasSubstr("stdin_rc=1 child=1 args=--detach A B --gateway=wss://x\n"));
  EXPECT_EQ(ModeOf(log), 0600);

  ASSERT_TRUE(StopDetached());
  // Polled because the process may take a moment to end after the signal.
  EXPECT_TRUE(Eventually([&] { return !RunningPidfileFor(r.pid).running; })) << "detached copy still runs";
  EXPECT_FALSE(fs::exists(Pidfile()));

  // A second copy appends to the same log.
  auto again = Detach("/bin/sh", {"-c", "echo second"});
  ASSERT_FALSE(again.err);
  ASSERT_TRUE(Eventually([&] { return Slurp(log).find("second") != std::string::npos; }));
  // Text from the first copy is still there, so the log was opened for appending and not
  // truncated.
  EXPECT_THAT(Slurp(log), HasSubstr("to-stderr"));
}

// A program that cannot be started has to show up as an error in the caller, and no pidfile may be
// left that names a process which is not running.
TEST_F(Background, DetachOfAMissingProgramFailsWithoutPidfile) {
  auto r = Detach(tmp.path + "/no-such-agent", {});
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err->message(), StartsWith("start detached agent: "));
  EXPECT_THAT(r.err->message(), HasSubstr("no such file or directory"));
  EXPECT_FALSE(fs::exists(Pidfile()));
}

// The last part of the first check shows that an ampersand is escaped even where it already begins
// an entity: &amp; becomes &amp;amp;, so reading the plist gives back the original text.
TEST(LaunchdPlist, ExactTextWithEscaping) {
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&amp;amp;");
  std::string text = LaunchAgentPlist("com.nolvo.ios-agent", "/Users/Tom & Jerry/bin/nolvo-ios",
                                      {"--gateway", "wss://h/<x>?a='1'"}, "/Users/Tom & Jerry/.nolvo-ios/agent.log");
  // Compares the whole document, so order, tabs and the final newline count as well. The program
  // comes first in the array, followed by its arguments, and both output streams name the same
  // log.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.nolvo.ios-agent</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Users/Tom &amp; Jerry/bin/nolvo-ios</string>\n"
            "\t\t<string>--gateway</string>\n"
            "\t\t<string>wss://h/&lt;x&gt;?a=&apos;1&apos;</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<true/>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/Users/Tom &amp; Jerry/.nolvo-ios/agent.log</string>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/Users/Tom &amp; Jerry/.nolvo-ios/agent.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// Adds access to what the emulated launchctl recorded: the calls it received and the services it
// holds as loaded.
class Service : public Background {
 protected:
  // One JSON object per line, in call order. A line that does not parse is left out, so a damaged
  // record shows up as a missing call.
  std::vector<std::vector<std::string>> LaunchctlCalls() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(tmp.path + "/emu/launchctl.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = base::ParseJson(line);
      if (j) out.push_back((*j)["args"].get<std::vector<std::string>>());
    }
    return out;
  }
  // Before the first call there is no state file; the empty text does not parse and counts as no
  // services.
  base::Json Loaded() {
    auto j = base::ParseJson(Slurp(tmp.path + "/emu/launchd.json"));
    return j ? (*j)["services"] : base::Json::array();
  }
  std::string PlistPath() const { return tmp.path + "/Library/LaunchAgents/com.nolvo.ios-agent.plist"; }

  // Starts real processes, so launchctl is looked up through the PATH set by the fixture.
  std::shared_ptr<system::OSExec> exec = system::NewOSExec();
};

TEST_F(Service, InstallTwiceReloadsAndUninstallRemoves) {
  // Blank, ampersand and angle brackets in the path make the round trip through the plist depend
  // on correct escaping.
  const std::string exe = tmp.path + "/R&D <tools>/nolvo-ios";
  auto path = LaunchAgentPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, PlistPath());

  // The second round installs over an existing plist and a loaded service, and must succeed in the
  // same way.
  for (int round = 0; round < 2; ++round) {
    auto got = ServiceInstall(*exec, exe, {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, PlistPath());
  }
  EXPECT_EQ(ModeOf(PlistPath()), 0644);
  EXPECT_EQ(ModeOf(tmp.path + "/Library/LaunchAgents"), 0755);
  EXPECT_EQ(Slurp(PlistPath()), LaunchAgentPlist("com.nolvo.ios-agent", exe, {}, Home() + "/agent.log"));
  // Each install unloads before it loads, even the first time when nothing is loaded, so a failed
  // unload must not stop it.
  EXPECT_THAT(LaunchctlCalls(), ElementsAre(ElementsAre("unload", PlistPath()), ElementsAre("load", PlistPath()),
                                            ElementsAre("unload", PlistPath()), ElementsAre("load", PlistPath())));
  // launchd read the escaped path back as the original one.
  auto loaded = Loaded();
  // Two installs leave one service, so the second replaced the first instead of adding to it.
  ASSERT_EQ(loaded.size(), 1u) << loaded.dump();
  EXPECT_EQ(loaded[0]["label"], "com.nolvo.ios-agent");
  EXPECT_EQ(loaded[0]["program"], base::Json::array({exe}));

  auto removed = ServiceUninstall(*exec);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, PlistPath());
  EXPECT_FALSE(fs::exists(PlistPath()));
  EXPECT_TRUE(Loaded().empty());
  // Nothing installed: unload fails inside launchctl, which is ignored, and the missing file is fine.
  EXPECT_TRUE(ServiceUninstall(*exec));
  // Two installs make four calls, and each of the two uninstalls adds one unload, which gives six.
  EXPECT_EQ(LaunchctlCalls().size(), 6u);
}

// Only the load step is made to fail. The message names that step and passes on launchctl's own
// text, and the plist written before it stays on disk.
TEST_F(Service, LoadFailureIsReportedAfterThePlistIsWritten) {
  env.Set("NOLVO_EMULATOR_LAUNCHCTL_FAIL", "load");
  auto got = ServiceInstall(*exec, "/opt/nolvo-ios", {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("launchctl load: "));
  EXPECT_THAT(got.error().message(), HasSubstr("Load failed: 5"));
  EXPECT_TRUE(fs::exists(PlistPath()));
}

}  // namespace
}  // namespace nolvo::agent
