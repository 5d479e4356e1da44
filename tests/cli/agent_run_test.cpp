// The agent run end to end with the built programs: nolvo-ios serving emulated simulators through the xcrun and
// xcodebuild stand-ins, their WDA runner emulators, and a test gateway.
#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/env.h"
#include "child.h"
#include "config/config.h"
#include "emulator/state/store.h"
#include "run_binary.h"
#include "test_gateway.h"

using namespace std::chrono_literals;
using nolvo::testing::BinDir;
using nolvo::testing::Child;
using nolvo::testing::TempDir;
using nolvo::testing::TestGateway;
using ::testing::HasSubstr;

namespace {

// UDIDs of this test process alone: tests run side by side, and each looks for processes that mention its own.
std::string TestUDID(char device) {
  // The serial separates the devices of one process and the pid separates processes. With serial
  // 1, pid 4660 (hex 1234) and device 'A' the result is A6E70000-0000-4000-8001-0000001234AA.
  static int serial = 0;
  return fmt::format("A6E70000-0000-4000-8{:03x}-{:010x}{}{}", ++serial % 0x1000, ::getpid(), device, device);
}

// Processes whose command line mentions text.
std::vector<int> ProcessesMentioning(const std::string& text) {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = nolvo::base::ReadFile(std::string("/proc/") + e->d_name + "/cmdline").value_or("");
    if (cmd.find(text) != std::string::npos) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// Alive and not a zombie waiting for a parent that does not reap it.
bool Alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = nolvo::base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Polls every 50 ms. The last call after the limit catches a condition that came true during the
// final sleep, and runs pred at least once even with a zero limit.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Prepares a private home, an emulator store with two booted phones, a config file and a port base
// before each test. The agent itself is started by the test body, which picks foreground, detached
// or set up through `wda setup`.
class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    kA = TestUDID('A');
    kB = TestUDID('B');
    home = tmp.path + "/home";
    emu = tmp.path + "/emulator";
    std::filesystem::create_directories(home);
    // The agent gets the same store directory through NOLVO_EMULATOR_HOME, so a later Update
    // changes what it discovers while it runs.
    ASSERT_TRUE(nolvo::emulator::Store(emu).Update([&](std::vector<nolvo::emulator::EmuDevice>& devs) {
      devs.clear();
      for (auto [udid, name] : {std::pair{kA, "Phone A"}, std::pair{kB, "Phone B"}}) {
        nolvo::emulator::EmuDevice d;
        d.udid = udid;
        d.name = name;
        d.state = "Booted";
        d.width = 750;
        d.height = 1334;
        d.time_zone = "UTC";
        d.apps = nolvo::emulator::DefaultSystemApps();
        devs.push_back(d);
      }
      return nolvo::base::Status{};
    }));
    // The stand-in xcodebuild only needs the file to exist.
    xctestrun = tmp.path + "/WebDriverAgentRunner.xctestrun";
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // program is started.
    std::ofstream(xctestrun) << "<plist/>\n";
    nolvo::config::Config c;
    // Shows up in the announced names, as in "lab-Phone A", and is also the setting `wda setup`
    // must not lose.
    c.DeviceNamePrefix = "lab-";
    std::ofstream(home + "/config.yaml") << nolvo::config::Encode(c);
    // A port window of our own, so parallel runs on this machine do not meet.
    port_base = 20000 + static_cast<int>(::getpid() % 20000);
  }

  std::map<std::string, std::string> Env() {
    std::string path = BinDir() + "/../emulator-bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // NOLVO_MAX_VIEWERS is out of range on purpose: 65 is one above the limit of 64, and a test
    // expects the warning and the default of 10.
    return {{"PATH", path},
            {"NOLVO_IOS_HOME", home},
            {"NOLVO_EMULATOR_HOME", emu},
            {"NOLVO_WDA_EMULATOR", BinDir() + "/nolvo-wda-emulator"},
            {"DEVELOPER_DIR", BinDir() + "/../emulator-devdir"},
            {"NOLVO_ORG_KEY", "nlv_test_key"},
            {"NOLVO_WDA_PORT_BASE", std::to_string(port_base)},
            {"NOLVO_MAX_VIEWERS", "65"},
            {"HOME", tmp.path}};
  }

  // Runs in the foreground, so the child's pid is the agent's own and its stderr carries the log
  // that the tests search.
  std::unique_ptr<Child> StartAgent() {
    return std::make_unique<Child>(BinDir() + "/nolvo-ios",
                                   std::vector<std::string>{"--foreground", "--gateway", gw.URL(), "--wda-xctestrun",
                                                            xctestrun},
                                   Env());
  }

  TempDir tmp;
  std::string kA, kB;
  std::string home, emu, xctestrun;
  // SetUp sets it to 20000 plus the pid modulo 20000, so it lies between 20000 and 39999; pid
  // 45678 gives 25678.
  int port_base = 0;
  TestGateway gw;
};

TEST_F(AgentRun, ServesBootedSimulatorsAndSurvivesRunnerCrashesUntilSIGTERM) {
  auto agent = StartAgent();
  // Both simulators come online with their announced names and kind.
  ASSERT_TRUE(gw.WaitAccepted(2, 60s)) << agent->Stderr();
  // Sets drop repeats, so a device that joins twice does not upset the comparison. They are also
  // sorted, which ElementsAre relies on: kA takes the lower serial and so sorts before kB.
  std::set<std::string> names, kinds, platforms, ids;
  for (auto& h : gw.AttemptHeaders()) {
    names.insert(h["x-device-name"]);
    kinds.insert(h["x-device-kind"]);
    platforms.insert(h["x-device-platform"]);
    ids.insert(h["x-device-id"]);
    EXPECT_EQ(h["authorization"], "Bearer nlv_test_key");
  }
  EXPECT_THAT(names, ::testing::ElementsAre("lab-Phone A", "lab-Phone B"));
  EXPECT_THAT(kinds, ::testing::ElementsAre("virtual"));
  EXPECT_THAT(platforms, ::testing::ElementsAre("ios"));
  EXPECT_THAT(ids, ::testing::ElementsAre(kA, kB));
  std::string log = agent->Stderr();
  EXPECT_THAT(log, HasSubstr("[main] WDA port base = " + std::to_string(port_base) + " (from NOLVO_WDA_PORT_BASE)"));
  EXPECT_THAT(log, HasSubstr("[main] ignoring invalid NOLVO_MAX_VIEWERS=\"65\" (want 1..64); using default 10"));
  EXPECT_THAT(log, HasSubstr("[main] nolvo-ios agent starting: all booted simulators, gateway=" + gw.URL()));
  EXPECT_THAT(log, HasSubstr("WDA healthy; bridge joining gateway as \"lab-Phone A\""));

  // The pidfile names the agent.
  std::ifstream pidf(home + "/agent.pid");
  int pid = 0;
  pidf >> pid;
  // The file must hold the pid of the process started here, not that of a helper or a runner.
  EXPECT_EQ(pid, agent->pid());

  // A runner that crashes is launched again.
  auto port = agent->WaitFor(std::string(R"(\[agent )") + kA + R"(\] waiting for WDA to become healthy \(http://127\.0\.0\.1:(\d+)\))");
  // WaitFor hands back the pattern's captured group, here the port on which this phone's runner
  // listens.
  ASSERT_TRUE(port);
  httplib::Client runner("127.0.0.1", std::stoi(*port));
  // The fault goes straight to the runner and makes it exit, without the agent being told.
  ASSERT_TRUE(runner.Post("/emulator/fault", R"({"kind":"exit"})", "application/json"));
  // Counts this phone's launch lines in the whole log so far. The first start gives 1, so 2 proves
  // a relaunch.
  auto launched = [&] {
    std::string all = agent->Stderr();
    std::regex rx(std::string(R"(\[wda )") + kA + R"(\] launched \(pid=)");
    return std::distance(std::sregex_iterator(all.begin(), all.end(), rx), std::sregex_iterator());
  };
  ASSERT_TRUE(Eventually([&] { return launched() >= 2; }, 30s)) << agent->Stderr();

  // A simulator that shuts down loses its agent at the next discovery pass.
  ASSERT_TRUE(nolvo::emulator::Store(emu).Update([&](std::vector<nolvo::emulator::EmuDevice>& devs) {
    // Only kB changes; kA stays booted and must still be served up to the SIGTERM below.
    for (auto& d : devs) {
      if (d.udid == kB) d.state = "Shutdown";
    }
    return nolvo::base::Status{};
  }));
  ASSERT_TRUE(agent->WaitFor(std::string(R"(\[manager\] device )") + kB + " no longer booted; tearing down", 30s))
      << agent->Stderr();
  // Polled, because the log line announces the teardown while its processes may still be ending.
  EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(kB).empty(); }, 20s));

  // SIGTERM ends the run cleanly: status 0, no runner left, no pidfile.
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  ::kill(agent->pid(), SIGTERM);  // a second signal changes nothing
  ASSERT_TRUE(Eventually([&] { return agent->Exited(); }, 40s)) << agent->Stderr();
  int status = agent->Wait();
  // The raw wait status is decoded, so an agent killed by the signal fails here even though it has
  // ended.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), HasSubstr("[main] nolvo-ios agent stopped"));
  // Read up to the end of the stream, because a sanitizer such as the leak checker writes its
  // report as the process exits.
  const std::string err = agent->StderrToEnd(10s);
  EXPECT_FALSE(nolvo::testing::HasSanitizerReport(err)) << err;
  nolvo::testing::ExpectNoSanitizerReportsInLogs(home);
  EXPECT_FALSE(std::filesystem::exists(home + "/agent.pid"));
  // Checked once without polling: the agent must have ended its runners before it exits itself.
  EXPECT_TRUE(ProcessesMentioning(kA).empty());
  EXPECT_TRUE(ProcessesMentioning(kB).empty());
}

TEST_F(AgentRun, DetachesAndStops) {
  auto env = Env();
  // This process is just the launcher: it returns once the agent is detached, and the agent's pid
  // has to be read from its output.
  auto r = RunBinary(BinDir() + "/nolvo-ios", {"-d", "--gateway", gw.URL(), "--wda-xctestrun", xctestrun}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // Anchored at both ends, so any other output from the launcher fails the match.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(^nolvo-ios agent detached \(pid (\d+)\); logs: (.*)/agent\.log\n$)")))
      << r.out;
  int pid = std::stoi(m[1]);
  EXPECT_EQ(m[2], home);
  ASSERT_TRUE(gw.WaitAccepted(2, 60s));

  // A second detached start is refused while the first runs.
  auto again = RunBinary(BinDir() + "/nolvo-ios", {"-d", "--gateway", gw.URL()}, env);
  // The refusal must name the pid of the first agent, which shows that the running one was found.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "nolvo-ios: agent already running (pid " + std::to_string(pid) +
                           "); run `nolvo-ios stop` first\n");

  auto stop = RunBinary(BinDir() + "/nolvo-ios", {"stop"}, env);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Signalled agent (pid " + std::to_string(pid) + ") to stop.\n");
  // The detached agent is not this process's child and cannot be waited for, so Alive polls it.
  // `stop` has returned after signalling, which is why up to 40 s are allowed.
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, 40s));
  EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(kA).empty() && ProcessesMentioning(kB).empty(); }, 10s));
  // Read after the agent is gone, so its closing line is already in the file.
  std::ifstream logf(home + "/agent.log");
  std::string log((std::istreambuf_iterator<char>(logf)), {});
  EXPECT_THAT(log, HasSubstr("[main] nolvo-ios agent stopped"));
  nolvo::testing::ExpectNoSanitizerReportsInLogs(home);  // agent.log and the runners' logs
}

}  // namespace

// A new host's path: `wda setup` builds the carried runner project with the xcodebuild stand-in and records the
// xctestrun, keeping every other setting; the agent then serves the simulators with it and nothing else.
TEST_F(AgentRun, WdaSetupThenTheAgentServesWithItsXCTestRun) {
  auto setup = RunBinary(BinDir() + "/nolvo-ios", {"wda", "setup"}, Env());
  ASSERT_EQ(setup.status, 0) << setup.err << setup.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(setup.out, m, std::regex(R"(\nwda_xctestrun set: (\S+\.xctestrun)\n\nNext:\n  nolvo-ios doctor   # the xctestrun gate should now PASS\n  nolvo-ios          # serve every booted simulator\n$)")))
      << setup.out;
  // The path is taken from the printed text and compared below with the one stored in the config,
  // so the two cannot differ unnoticed.
  const std::string run = m[1];
  EXPECT_THAT(setup.out, HasSubstr("extracted the bundled WebDriverAgent source (snapshot "));
  EXPECT_THAT(run, ::testing::StartsWith(home + "/wda/"));
  std::ifstream f(home + "/config.yaml");
  auto cfg = nolvo::config::Decode(std::string((std::istreambuf_iterator<char>(f)), {}));
  EXPECT_EQ(cfg.WDAXCTestRun, run);
  // SetUp wrote this value; finding it here shows that setup updated the file rather than
  // replacing it.
  EXPECT_EQ(cfg.DeviceNamePrefix, "lab-");

  // No --wda-xctestrun is passed, so the agent has to take the path from the config that setup
  // wrote.
  auto agent = std::make_unique<Child>(BinDir() + "/nolvo-ios", std::vector<std::string>{"--foreground", "--gateway", gw.URL()},
                                       Env());
  ASSERT_TRUE(gw.WaitAccepted(2, 60s)) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), HasSubstr("WDA healthy; bridge joining gateway as \"lab-Phone A\""));
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return agent->Exited(); }, 40s)) << agent->Stderr();
  const std::string err = agent->StderrToEnd(10s);
  EXPECT_FALSE(nolvo::testing::HasSanitizerReport(err)) << err;
}

// The home holds the org key and the pairing material: it is made private (and pairrecords/ in it) by whichever
// command is the first to need it, whatever the umask lets through.
TEST_F(AgentRun, TheHomeAndItsPairRecordsAreMadePrivateByWhicheverCommandComesFirst) {
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool agent;  // runs as the agent, serving an iPhone on iOS 17 (whose tunnel keeps its records in pairrecords/)
  };
  const std::vector<Case> cases = {
      {"login", {"login", "--key", "nlv_private_home", "--no-verify"}, false},
      {"wda setup", {"wda", "setup"}, false},
      {"wda build", {"wda", "build", "--team", "DEMOTEAM01", "--skip-install"}, false},
      {"agent", {"--foreground", "--gateway", gw.URL(), "--wda-xctestrun", xctestrun}, true},
  };
  auto mode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh = tmp.path + "/fresh-" + std::to_string(++n) + "/.nolvo-ios";
    auto env = Env();
    env["NOLVO_IOS_HOME"] = fresh;
    if (!c.agent) {
      auto r = RunBinary(BinDir() + "/nolvo-ios", c.args, env);
      ASSERT_EQ(r.status, 0) << r.err << r.out;
      EXPECT_EQ(mode(fresh), 0700);
      continue;
    }
    const std::string emu_tool = "NOLVO_EMULATOR_HOME='" + emu + "' '" + BinDir() + "/nolvo-emulator' ";
    std::FILE* p = ::popen((emu_tool + "create 'Private iPhone' --physical --os 17.4").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    ASSERT_EQ(::pclose(p), 0);
    const std::string sock = tmp.path + "/usbmuxd.sock";
    Child mux(BinDir() + "/nolvo-usbmuxd", {"--socket", sock}, {{"NOLVO_EMULATOR_HOME", emu}});
    ASSERT_TRUE(mux.WaitFor("listening on")) << mux.Stderr();
    env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + sock;
    env["NOLVO_TUNNELD_PORT"] = "1";
    Child agent(BinDir() + "/nolvo-ios", c.args, env);
    EXPECT_TRUE(agent.WaitFor(R"(\[device \w+\] no userspace tunnel: no tunnel daemon serves the device)", 60s))
        << agent.Stderr();
    EXPECT_THAT(agent.Stderr(), ::testing::Not(HasSubstr("userspace tunnel up")));
    EXPECT_EQ(mode(fresh), 0700);
    EXPECT_EQ(mode(fresh + "/pairrecords"), 0700);
    agent.Terminate();
    const std::string err = agent.StderrToEnd(30s);
    EXPECT_FALSE(nolvo::testing::HasSanitizerReport(err)) << err;
  }
}
