// The built nolvo-ios: list, stop, doctor and service against the emulated host (simulators through the
// xcrun stand-in, a WDA runner emulator, the launchctl stand-in).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child.h"
#include "agent/ports.h"
#include "base/json.h"
#include "base/text.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nolvo::testing::BinDir;
using nolvo::testing::TempDir;

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed content check in the caller.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    standins = fs::path(BinDir()).parent_path() / "emulator-bin";
    ASSERT_TRUE(fs::exists(standins + "/launchctl")) << standins;
    env = {{"HOME", tmp.path},
           {"NOLVO_IOS_HOME", tmp.path + "/nolvo"},
           {"NOLVO_EMULATOR_HOME", tmp.path + "/emu"},
           {"PATH", standins + ":/usr/bin:/bin"},
           {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + tmp.path + "/usbmuxd.sock"},
           // No tunnel daemon unless a test starts one (a daemon of this host's on its default port is not ours).
           {"NOLVO_TUNNELD_PORT", "1"}};
    // The emulated usbmuxd: physical iPhones are listed through it (none until a test creates one).
    usbmuxd.emplace(BinDir() + "/nolvo-usbmuxd", std::vector<std::string>{"--socket", tmp.path + "/usbmuxd.sock"},
                    std::map<std::string, std::string>{{"NOLVO_EMULATOR_HOME", tmp.path + "/emu"}});
    for (int i = 0; i < 500 && !fs::exists(tmp.path + "/usbmuxd.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(tmp.path + "/usbmuxd.sock")) << usbmuxd->Stderr();
  }
  RunResult Run(const std::vector<std::string>& args) { return RunBinary(NolvoBinary(), args, env); }
  std::string Tool(const std::vector<std::string>& args) {
    auto r = RunBinary(BinDir() + "/nolvo-emulator", args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    return nolvo::base::TrimSpace(r.out);
  }
  std::string Sim(const std::string& name, bool boot, const std::string& runtime = "") {
    std::vector<std::string> args{"create", name};
    if (!runtime.empty()) args.insert(args.end(), {"--runtime", runtime});
    std::string udid = Tool(args);
    if (boot) Tool({"boot", udid});
    return udid;
  }
  std::string Pidfile() const { return tmp.path + "/nolvo/agent.pid"; }
  void WritePid(const std::string& text) {
    fs::create_directories(tmp.path + "/nolvo");
    std::ofstream(Pidfile()) << text;
  }

  // A new emulated iPhone (ready unless changed with `phone UDID …` afterwards).
  std::string Phone(const std::string& name, const std::string& os) {
    return Tool({"create", name, "--physical", "--os", os});
  }

  TempDir tmp;
  std::string standins;
  std::map<std::string, std::string> env;
  // Declared after tmp and therefore destroyed before it: the child goes first, then the directory
  // that holds its socket.
  std::optional<nolvo::testing::Child> usbmuxd;
};

// The expected table holds the three iOS simulators in creation order and then the two attached
// phones. The watch simulator is created between them and has no row.
TEST_F(Fleet, ListShowsEveryIOSSimulatorWithTheAgentStateOfItsAssumedPort) {
  std::string a = Sim("iPhone A", true);
  std::string off = Sim("iPad Off", false);
  Sim("Watch", true, "com.apple.CoreSimulator.SimRuntime.watchOS-10-5");
  std::string b = Sim("iPhone B", true);

  // A runner answering on 8100, the port a fresh agent gives the first booted simulator; 8101 (the second's)
  // stays unanswered. Other programs on this host may hold those ports, and then the AGENT column is theirs.
  bool portsOurs = nolvo::agent::tcpFree(8100) && nolvo::agent::tcpFree(8101);
  // The port check above has to come first, because this runner takes 8100 itself. The optional
  // lives at test scope, so the runner is still answering when list runs.
  std::optional<nolvo::testing::Child> runner;
  if (portsOurs) {
    runner.emplace(BinDir() + "/nolvo-wda-emulator",
                   std::vector<std::string>{"--udid", a, "--port", "8100", "--state-dir", tmp.path + "/emu"},
                   std::map<std::string, std::string>{{"NOLVO_EMULATOR_HOME", tmp.path + "/emu"}});
    // Waits for the runner to announce its address; list could otherwise ask port 8100 too early
    // and print "-" for the first simulator.
    ASSERT_TRUE(runner->WaitFor(R"(http://127\.0\.0\.1:8100)"));
  }

  // Attached iPhones follow the simulators, ready or not; an unplugged one is not listed.
  std::string ready = Phone("Phone R", "17.4");
  std::string unready = Phone("Phone U", "16.7");
  Tool({"phone", unready, "runner", "off"});
  Tool({"phone", Phone("Phone G", "17.5"), "unplug"});

  auto r = Run({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The parameters are not in column order: state and agent come before type and OS so that
  // simulator rows can leave the last two out. The widths are the longest cell plus two spaces,
  // for example "iPhone A" with 8 characters gives 10 and "simulator" with 9 gives 11. A longer
  // name in this test would no longer fit them.
  auto row = [](const std::string& u, const std::string& n, const std::string& st, const std::string& agent,
                const std::string& type = "simulator", const std::string& os = "iOS 17.5") {
    return fmt::format("{:<38}{:<10}{:<11}{:<10}{:<11}{}\n", u, n, type, os, st, agent);
  };
  std::string want = fmt::format("{:<38}{:<10}{:<11}{:<10}{:<11}{}\n", "UDID", "NAME", "TYPE", "OS", "STATE", "AGENT") +
                     row(a, "iPhone A", "Booted", "running") + row(off, "iPad Off", "Shutdown", "-") +
                     row(b, "iPhone B", "Booted", "-") + row(ready, "Phone R", "ready", "-", "device", "iOS 17.4") +
                     row(unready, "Phone U", "not ready", "-", "device", "iOS 16.7");
  if (portsOurs) {
    EXPECT_EQ(r.out, want);
    return;
  }
  // Everything but the AGENT column.
  auto withoutAgent = [](const std::string& text) {
    std::string out;
    std::istringstream in(text);
    // Cuts at the last pair of spaces, which is the padding before the AGENT cell: "Booted
    // running" and "Booted     -" both become "Booted     ". This relies on the AGENT text having
    // no double space of its own.
    for (std::string line; std::getline(in, line);) out += line.substr(0, line.rfind("  ") + 2) + "\n";
    return out;
  };
  EXPECT_EQ(withoutAgent(r.out), withoutAgent(want));
  // The skip comes after the comparison, and a failed EXPECT outranks it, so a wrong table is
  // still reported as a failure on such a host.
  GTEST_SKIP() << "ports 8100/8101 are in use on this host; the AGENT column was not checked";
}

// One failed source fails the whole command: the emulated usbmuxd is still up, yet nothing is
// printed to stdout, not even the header.
TEST_F(Fleet, ListFailsWhenSimulatorsCannotBeListed) {
  env["PATH"] = "/usr/bin:/bin";  // no xcrun at all
  auto r = Run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("nolvo-ios: simctl list devices: "));
}

TEST_F(Fleet, StopSignalsTheDetachedAgentOrSaysThereIsNone) {
  // No pidfile exists yet. Having nothing to stop counts as success, so the status is 0.
  auto none = Run({"stop"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No running agent found.\n");

  // A real child process plays the agent, because only its parent can wait for it and see how it
  // ended. The 30 seconds bound the wait below if no signal arrives.
  pid_t agent = ::fork();
  if (agent == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  WritePid(std::to_string(agent) + "\n");
  auto live = Run({"stop"});
  EXPECT_EQ(live.status, 0) << live.err;
  EXPECT_EQ(live.out, "Signalled agent (pid " + std::to_string(agent) + ") to stop.\n");
  // Waiting does two jobs: it fetches the cause of death, and it reaps the child. Without the
  // reaping the pid would still exist as a zombie, and the stale case below would not be stale.
  int st = 0;
  ::waitpid(agent, &st, 0);
  // An exit after the full sleep, or death by another signal, fails here.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_FALSE(fs::exists(Pidfile()));

  // The reaped pid is a stale record now.
  WritePid(std::to_string(agent) + "\n");
  // A stale record gives the same answer as no record at all, and the pidfile is removed along the
  // way.
  auto stale = Run({"stop"});
  EXPECT_EQ(stale.status, 0);
  EXPECT_EQ(stale.out, "No running agent found.\n");
  EXPECT_FALSE(fs::exists(Pidfile()));

  WritePid("not-a-pid\n");
  auto bad = Run({"stop"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // The message quotes the text without the line break that the file holds.
  EXPECT_EQ(bad.err, "nolvo-ios: pidfile " + Pidfile() + " holds non-numeric \"not-a-pid\"\n");

  // With a UDID the command is refused outright and does not fall back to stopping the whole node.
  auto one = Run({"stop", "SOME-UDID"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err,
            "nolvo-ios: per-device stop is not available in this phase (no agent control socket yet); run `nolvo-ios "
            "stop` to stop the whole node\n");
}

TEST_F(Fleet, DoctorPrintsEveryCheckAndFailsOnAnyFailure) {
  // A reachable gateway, a launch description and a helper: everything passes.
  int gwFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(gwFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(gwFd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(gwFd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string gw = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::ofstream(tmp.path + "/Runner.xctestrun") << "<plist/>";
  std::ofstream(tmp.path + "/nolvo-sim-video") << "#!/bin/sh\n";
  fs::permissions(tmp.path + "/nolvo-sim-video", fs::perms::owner_all);
  env["NOLVO_ORG_KEY"] = "nlv_0123456789abcdef";
  std::vector<std::string> args{"doctor", "--gateway", "ws://" + gw + "/join", "--wda-xctestrun",
                                tmp.path + "/Runner.xctestrun", "--sim-video", tmp.path + "/nolvo-sim-video"};
  auto ok = Run(args);
  ::close(gwFd);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out,
            "[PASS] config           org key present (nlv_0123\u2026)\n"
            "[PASS] xcrun/simctl     xcrun + simctl available\n"
            "[PASS] xctestrun        " + tmp.path + "/Runner.xctestrun\n"
            "[PASS] sim-video        " + tmp.path + "/nolvo-sim-video\n"
            "[PASS] webrtc           GStreamer WebRTC elements present\n"
            "[PASS] gateway          reachable at " + gw + "\n"
            "[PASS] sim-ports        no booted iOS simulators (nothing to serve yet)\n"
            "[PASS] devices          no physical devices connected\n"
            "[PASS] logs             no agent.log yet; no runner logs yet; each rotates at 10.0 MiB keeping 3\n"
            "[PASS] metrics          off \u2014 start the agent with --metrics-addr 127.0.0.1:9464 to serve them\n");

  // No key and no launch description: every check is still printed, then the one error line.
  env.erase("NOLVO_ORG_KEY");
  std::string a = Sim("A rather long simulator name", true);
  auto bad = Run({"doctor", "--gateway", "ws://127.0.0.1:1/join"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "nolvo-ios: doctor found problems\n");
  EXPECT_THAT(bad.out, StartsWith("[FAIL] config           no org key \u2014 run `nolvo-ios login`\n"
                                  "[PASS] xcrun/simctl     xcrun + simctl available\n"
                                  "[FAIL] xctestrun        wda_xctestrun not set"));
  EXPECT_THAT(bad.out, HasSubstr("\n[FAIL] gateway          cannot reach 127.0.0.1:1: dial tcp 127.0.0.1:1: "));
  // Long names are not cut.
  EXPECT_THAT(bad.out, HasSubstr("] sim-port:A rather long simulator name port 8100 "));
  EXPECT_THAT(bad.out, HasSubstr(" for " + a + "\n"));

  // Attached iPhones: one row each, ready or with what stands in its way.
  Phone("Ready Phone", "17.4");
  std::string old = Phone("Old Phone", "16.7");
  Tool({"phone", old, "devmode", "off"});
  std::string gone = Phone("Gone Phone", "17.5");
  Tool({"phone", gone, "unplug"});
  auto phones = Run({"doctor", "--gateway", "ws://127.0.0.1:1/join"});
  EXPECT_EQ(phones.status, 1);
  EXPECT_THAT(phones.out, HasSubstr("\n[PASS] device:Ready Phone ready \u2014 iOS 17.4.0, paired, Developer Mode on, DDI "
                                    "mounted, WDA installed, no userspace tunnel (no tunnel daemon serves it): Xcode's "
                                    "test run connects it\n"));
  EXPECT_THAT(phones.out, HasSubstr("\n[FAIL] device:Old Phone Developer Mode off \u2014 enable Settings"));
  EXPECT_THAT(phones.out, ::testing::Not(HasSubstr("Gone Phone")));
}

// A host whose GStreamer lacks libnice's plugin (Homebrew's gstreamer formula does not carry it): doctor names the
// elements, the plugin and the command that adds it, instead of every viewer failing later.
TEST_F(Fleet, DoctorNamesAMissingGStreamerPlugin) {
  std::string system_plugins;
  for (const auto& dir : fs::directory_iterator("/usr/lib")) {
    if (fs::exists(dir.path() / "gstreamer-1.0/libgstnice.so")) {
      system_plugins = (dir.path() / "gstreamer-1.0").string();
    }
  }
  ASSERT_FALSE(system_plugins.empty()) << "no libgstnice.so under /usr/lib/*/gstreamer-1.0";
  const std::string plugins = tmp.path + "/gst-plugins";
  fs::create_directories(plugins);
  for (const auto& f : fs::directory_iterator(system_plugins)) {
    if (f.path().filename() != "libgstnice.so") {
      fs::create_symlink(f.path(), fs::path(plugins) / f.path().filename());
    }
  }
  env["GST_PLUGIN_SYSTEM_PATH_1_0"] = plugins;
  env["GST_REGISTRY_1_0"] = tmp.path + "/gst-registry.bin";  // a fresh scan, not the user's cached registry
  auto r = Run({"doctor", "--gateway", "ws://127.0.0.1:1/join"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\n[FAIL] webrtc           missing GStreamer elements: nicesrc, nicesink (plugin nice: "
                               "sudo apt-get install gstreamer1.0-nice) \u2014 no viewer can connect\n"));
}

TEST_F(Fleet, ServiceInstallRunsTheProgramBareAndUninstallRemovesIt) {
  const std::string plist = tmp.path + "/Library/LaunchAgents/com.nolvo.ios-agent.plist";
  auto in = Run({"service", "install"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "Installed and loaded LaunchAgent: " + plist + "\n");
  // The installed path is compared in resolved form, with symbolic links and relative parts
  // removed.
  std::string exe = fs::canonical(NolvoBinary()).string();
  // The array holds the program path and nothing else, so launchd starts it without arguments.
  EXPECT_THAT(Slurp(plist), HasSubstr("\t<array>\n\t\t<string>" + exe + "</string>\n\t</array>\n"));
  auto loaded = nolvo::base::ParseJson(Slurp(tmp.path + "/emu/launchd.json"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["services"][0]["program"], nolvo::base::Json::array({exe}));
  EXPECT_EQ((*loaded)["services"][0]["label"], "com.nolvo.ios-agent");

  auto out = Run({"service", "uninstall"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Removed LaunchAgent: " + plist + "\n");
  EXPECT_FALSE(fs::exists(plist));

  env["NOLVO_EMULATOR_LAUNCHCTL_FAIL"] = "load";
  auto fail = Run({"service", "install"});
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.out, "");
  EXPECT_THAT(fail.err, StartsWith("nolvo-ios: launchctl load: "));
}

}  // namespace

namespace {

// `wda build` signs the device build and installs it onto the iPhone it is given; the agent later launches the
// runner from that build's xctestrun.
TEST_F(Fleet, WdaBuildInstallsTheRunnerOnTheChosenIPhone) {
  std::string a = Phone("Phone A", "17.5"), b = Phone("Phone B", "17.5");
  // Both phones start without a runner, so a "runner=on" seen later can only come from the build.
  for (const auto& u : {a, b}) Tool({"phone", u, "runner", "off"});

  // Two attached: without --udid there is no telling which.
  auto which = Run({"wda", "build", "--team", "TEAM123456"});
  EXPECT_EQ(which.status, 1);
  // The refusal has to name the attached phones, so that the user can choose one.
  EXPECT_THAT(which.err, HasSubstr(a));

  auto r = Run({"wda", "build", "--team", "TEAM123456", "--udid", b});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_THAT(r.out, HasSubstr("Runner installed."));
  std::string phones = Tool({"list"});
  // Cuts out the text from the UDID to the end of its line. An unknown UDID gives an empty string,
  // which fails the match instead of throwing. Tool trims the output, so the last line has no line
  // break; the count is then huge and substr stops at the end of the text.
  auto row = [&](const std::string& u) {
    auto at = phones.find(u);
    return at == std::string::npos ? std::string() : phones.substr(at, phones.find('\n', at) - at);
  };
  EXPECT_THAT(row(b), HasSubstr("runner=on"));
  EXPECT_THAT(row(a), HasSubstr("runner=off"));
  bool xctestrun = false;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path + "/nolvo/wda")) {
    const std::string name = e.path().filename().string();
    // Both conditions must hold for the same entry: the name starts with the device prefix (rfind
    // at position 0 tests just that), and the path goes through build-device.
    xctestrun = xctestrun || (name.rfind("WebDriverAgentRunner_iphoneos", 0) == 0 &&
                              e.path().string().find("/build-device/") != std::string::npos);
  }
  EXPECT_TRUE(xctestrun) << "no device xctestrun under the home's wda folder";
}

}  // namespace

namespace {

// The README's Mac path: `wda build --team T --ios-anvil-dir <checkout>` builds into the checkout, records that
// build's xctestrun, and the agent launches the iPhone's runner from it (nothing under the home's wda folder).
TEST_F(Fleet, WdaBuildFromACheckoutIsWhatTheAgentLaunchesTheIPhonesRunnerFrom) {
  const std::string udid = Phone("Mac Path", "17.5");
  Tool({"phone", udid, "runner", "off"});
  const std::string checkout = tmp.path + "/ios-anvil";
  fs::copy(NOLVO_RUNNER_PROJECT, checkout, fs::copy_options::recursive);

  auto built = Run({"wda", "build", "--team", " TEAM123456 ", "--ios-anvil-dir", checkout});
  ASSERT_EQ(built.status, 0) << built.err << built.out;
  const std::string run = checkout + "/DerivedData-nolvo-device/Build/Products/"
                          "WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun";
  EXPECT_THAT(built.out, HasSubstr("\nwda_device_xctestrun set: " + run + "\n"));
  EXPECT_THAT(built.out, HasSubstr("built (signed, team TEAM123456): "));
  const std::string cfg = Slurp(tmp.path + "/nolvo/config.yaml");
  EXPECT_THAT(cfg, ::testing::EndsWith("\nsim_video: \"\"\nwda_device_xctestrun: " + run + "\n"));
  EXPECT_FALSE(fs::exists(tmp.path + "/nolvo/wda")) << "the checkout's build went into the home";

  auto agentEnv = env;
  agentEnv["NOLVO_ORG_KEY"] = "nlv_test_key";
  agentEnv["NOLVO_TUNNELD_PORT"] = "1";  // no tunnel daemon: Xcode's run connects the phone
  agentEnv["NOLVO_WDA_PORT_BASE"] = std::to_string(30000 + ::getpid() % 20000);
  nolvo::testing::Child agent(NolvoBinary(), {"--foreground", "--gateway", "ws://127.0.0.1:1/join"}, agentEnv);
  EXPECT_TRUE(agent.WaitFor(R"(\[wda \w+\] healthy \(device, port \d+\))", std::chrono::seconds(60)))
      << agent.Stderr();
  const std::string calls = Slurp(tmp.path + "/emu/xcodebuild.jsonl");
  EXPECT_THAT(calls, HasSubstr("\"test-without-building\",\"-xctestrun\",\"" + run + "\""));
  // The run's output is the phone's runner log, as a simulator's is.
  EXPECT_THAT(Slurp(tmp.path + "/nolvo/wda-" + udid.substr(0, 8) + ".log"), HasSubstr("Testing started"));
  agent.Terminate();
  const std::string err = agent.StderrToEnd(std::chrono::seconds(30));
  EXPECT_FALSE(nolvo::testing::HasSanitizerReport(err)) << err;
}

}  // namespace

namespace {

// xcodebuild runs in a process group of its own, out of reach of the terminal's Ctrl-C: the command ends it.
TEST_F(Fleet, CtrlCDuringABuildEndsItsXcodebuild) {
  const std::string checkout = tmp.path + "/ios-anvil";
  fs::copy(NOLVO_RUNNER_PROJECT, checkout, fs::copy_options::recursive);
  const std::string fake = tmp.path + "/slow-xcode";
  fs::create_directories(fake);
  {
    std::ofstream script(fake + "/xcodebuild");
    script << "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n";
  }
  fs::permissions(fake + "/xcodebuild", fs::perms::owner_all);
  auto slow = env;
  slow["PATH"] = fake + ":" + env["PATH"];
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"wda setup", {"wda", "setup", "--ios-anvil-dir", checkout}},
      {"wda build", {"wda", "build", "--team", "T1", "--skip-install", "--ios-anvil-dir", checkout}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fake + "/xcodebuild.pid");
    nolvo::testing::Child cmd(NolvoBinary(), c.args, slow);
    std::string pid_text;
    for (int i = 0; i < 3000 && pid_text.empty(); ++i) {
      pid_text = nolvo::base::TrimSpace(Slurp(fake + "/xcodebuild.pid"));
      if (pid_text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(pid_text.empty()) << "xcodebuild never started: " << cmd.Stderr();
    const int build = std::stoi(pid_text);
    ASSERT_EQ(::kill(cmd.pid(), SIGINT), 0);  // the terminal's Ctrl-C reaches nolvo-ios's group only
    auto status = cmd.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "the command did not end on Ctrl-C";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_THAT(cmd.Stderr(), HasSubstr("nolvo-ios: xcodebuild interrupted"));
    // Reaped by nolvo-ios once ended, so no process of that number is left.
    EXPECT_NE(::kill(build, 0), 0) << "xcodebuild " << build << " outlived the command";
    if (::kill(build, 0) == 0) ::kill(build, SIGKILL);
  }
}

}  // namespace

namespace {

// Once an iPhone holds the agent's first port, the simulator served after it is not on base + 0: `list` and
// `doctor` read the ports the running agent published beside its pidfile, and the file goes with the agent.
TEST_F(Fleet, ListAndDoctorUseThePortsTheRunningAgentGave) {
  const std::string phone = Phone("Served Phone", "17.5");
  const std::string sim = Sim("Late Sim", false);
  const std::string products = tmp.path + "/nolvo/wda/emulated/build-device/Build/Products";
  fs::create_directories(products);
  std::ofstream(products + "/WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun") << "<plist/>\n";
  const std::string sim_run = tmp.path + "/WebDriverAgentRunner_iphonesimulator.xctestrun";
  std::ofstream(sim_run) << "<plist/>\n";

  auto agentEnv = env;
  agentEnv["NOLVO_ORG_KEY"] = "nlv_test_key";
  agentEnv["NOLVO_TUNNELD_PORT"] = "1";
  agentEnv["NOLVO_WDA_PORT_BASE"] = std::to_string(30000 + ::getpid() % 20000);
  nolvo::testing::Child agent(NolvoBinary(),
                              {"--foreground", "--gateway", "ws://127.0.0.1:1/join", "--wda-xctestrun", sim_run},
                              agentEnv);
  auto phone_port = agent.WaitFor(R"(\[wda \w+\] healthy \(device, port (\d+)\))", std::chrono::seconds(60));
  ASSERT_TRUE(phone_port) << agent.Stderr();
  Tool({"boot", sim});
  auto sim_port = agent.WaitFor(R"(\[wda )" + sim + R"(\] healthy \(port (\d+)\))", std::chrono::seconds(60));
  ASSERT_TRUE(sim_port) << agent.Stderr();
  // The iPhone asked first; a port that a test beside this one held at that moment may have pushed it past the
  // base, so only that the two differ is certain.
  EXPECT_NE(*phone_port, *sim_port);

  const std::string ports = tmp.path + "/nolvo/agent.ports";
  struct stat st {};
  ASSERT_EQ(::stat(ports.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto published = nolvo::base::ParseJson(Slurp(ports));
  ASSERT_TRUE(published) << Slurp(ports);
  EXPECT_EQ((*published)["pid"], agent.pid());
  EXPECT_EQ((*published)["devices"][phone]["wda"], std::stoi(*phone_port));
  EXPECT_EQ((*published)["devices"][phone]["kind"], "device");
  EXPECT_EQ((*published)["devices"][sim]["wda"], std::stoi(*sim_port));

  auto list = Run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto row = [&](const std::string& u) {
    auto at = list.out.find(u);
    return at == std::string::npos ? std::string() : list.out.substr(at, list.out.find('\n', at) - at);
  };
  EXPECT_THAT(row(sim), ::testing::EndsWith("  running")) << list.out;
  EXPECT_THAT(row(phone), ::testing::EndsWith("  running")) << list.out;

  auto doctor = Run({"doctor", "--gateway", "ws://127.0.0.1:1/join"});
  EXPECT_THAT(doctor.out, HasSubstr("[PASS] sim-port:Late Sim port " + *sim_port + " in use by the running agent (pid " +
                                    std::to_string(agent.pid()) + ") for " + sim + "\n"))
      << doctor.out;

  agent.Terminate();
  const std::string err = agent.StderrToEnd(std::chrono::seconds(30));
  EXPECT_FALSE(nolvo::testing::HasSanitizerReport(err)) << err;
  EXPECT_FALSE(fs::exists(ports)) << "the ports file outlived the agent";
  // No agent: the guess from 8100 again, and nothing answers there for this simulator.
  auto after = Run({"doctor", "--gateway", "ws://127.0.0.1:1/join"});
  EXPECT_THAT(after.out, HasSubstr("sim-port:Late Sim port 8100 "));
}

}  // namespace

namespace {

// The readiness gates follow the phone's version: Developer Mode from iOS 16 on, the developer disk image up to
// iOS 16 and the personalized one from 17; an unmounted image is met with how to mount it. With a tunnel daemon
// serving an iOS 17 phone, doctor names that tunnel.
TEST_F(Fleet, DoctorGatesAndAdviceFollowThePhonesVersion) {
  struct Case {
    std::string name, os, change, line;
  };
  const std::string personalized = "[FAIL] device:{} personalized Developer Disk Image not mounted \u2014 with the "
                                   "iPhone unlocked, open Xcode \u25B8 Window \u25B8 Devices and Simulators and "
                                   "select it (Xcode mounts the image), then run `nolvo-ios doctor` again\n";
  auto developer = [](const std::string& v) {
    return "[FAIL] device:{} Developer Disk Image not mounted \u2014 with the iPhone unlocked, open Xcode \u25B8 "
           "Window \u25B8 Devices and Simulators and select it (Xcode mounts the image), or mount it with "
           "`ideviceimagemounter DeveloperDiskImage.dmg DeveloperDiskImage.dmg.signature` from Xcode's "
           "iPhoneOS.platform/DeviceSupport/" + v + " folder\n";
  };
  const std::vector<Case> cases = {
      {"P15 ready", "15.8", "",
       "[PASS] device:{} ready \u2014 iOS 15.8.0, paired, no Developer Mode before iOS 16, DDI mounted, WDA installed, "
       "no tunnel needed\n"},
      {"P15 flag off", "15.8", "devmode off",
       "[PASS] device:{} ready \u2014 iOS 15.8.0, paired, no Developer Mode before iOS 16, DDI mounted, WDA installed, "
       "no tunnel needed\n"},
      {"P15 no image", "15.8", "ddi off", developer("15.x")},
      {"P16 ready", "16.7", "",
       "[PASS] device:{} ready \u2014 iOS 16.7.0, paired, Developer Mode on, DDI mounted, WDA installed, no tunnel "
       "needed\n"},
      {"P16 devmode off", "16.7", "devmode off",
       "[FAIL] device:{} Developer Mode off \u2014 enable Settings \u25B8 Privacy & Security \u25B8 Developer Mode, "
       "then reboot\n"},
      {"P16 no image", "16.7", "ddi off", developer("16.x")},
      {"P17 no image", "17.5", "ddi off", personalized},
      {"P17 tunnelled", "17.5", "",
       "[PASS] device:{} ready \u2014 iOS 17.5.0, paired, Developer Mode on, DDI mounted, WDA installed, userspace "
       "tunnel: the tunnel daemon's at 127.0.0.1:{}, device fd7a:115c:a1e0::8 RSD port 58783\n"},
  };
  std::map<std::string, std::string> udids;
  for (const auto& c : cases) {
    udids[c.name] = Phone(c.name, c.os);
    if (!c.change.empty()) {
      const auto blank = c.change.find(' ');
      Tool({"phone", udids[c.name], c.change.substr(0, blank), c.change.substr(blank + 1)});
    }
  }
  nolvo::testing::Child daemon(BinDir() + "/nolvo-tunneld", {"--port", "0"}, {{"NOLVO_EMULATOR_HOME", tmp.path + "/emu"}});
  auto listening = daemon.WaitFor(R"(listening on 127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(listening) << daemon.Stderr();
  const int port = std::stoi(*listening);
  env["NOLVO_TUNNELD_PORT"] = std::to_string(port);
  auto r = Run({"doctor", "--gateway", "ws://127.0.0.1:1/join"});
  EXPECT_EQ(r.status, 1);
  for (const auto& c : cases) {
    EXPECT_THAT(r.out, HasSubstr(fmt::format(fmt::runtime(c.line), c.name, port))) << c.name << "\n" << r.out;
  }
  // Served or not follows the same gates.
  auto list = Run({"list"});
  for (const auto& c : cases) {
    const bool ready = c.line.starts_with("[PASS]");
    auto at = list.out.find(udids[c.name]);
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_THAT(list.out.substr(at, list.out.find('\n', at) - at), HasSubstr(ready ? "  ready  " : "  not ready  "))
        << c.name;
  }
}

}  // namespace

namespace {

// A usbmuxd that takes connections and never answers: doctor names it within its bound instead of waiting for the
// library, and list leaves the iPhones out.
TEST_F(Fleet, AWedgedUsbmuxdIsNamedAndDoesNotHoldTheCommandsUp) {
  const std::string path = tmp.path + "/wedged.sock";
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(s, 16), 0);  // the kernel completes connections; nothing ever reads or answers them
  env["USBMUXD_SOCKET_ADDRESS"] = "UNIX:" + path;
  Sim("Only Sim", true);

  auto doctor = Run({"doctor", "--gateway", "ws://127.0.0.1:1/join"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_THAT(doctor.out, HasSubstr("\n[FAIL] devices          cannot list usb devices (is usbmuxd/Xcode present?): "
                                    "usbmux list devices: usbmuxd at UNIX:" + path +
                                    " took the connection but did not answer within 2 s (wedged? restart usbmuxd)\n"));
  auto list = Run({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("Only Sim"));
  EXPECT_THAT(list.out, ::testing::Not(HasSubstr("device ")));
  ::close(s);
}

}  // namespace
