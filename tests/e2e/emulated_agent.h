// The built nolvo-ios serving emulated simulators to a local gateway, for end-to-end tests and benchmarks: a fresh
// home, the emulator's device store, the stand-in tools on PATH and the runner emulator as the WDA runner.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "emulator/state/store.h"
#include "local_gateway.h"

namespace nolvo::testing {

struct EmulatedPhone {
  std::string udid;
  std::string name;
  int width = 750, height = 1334;
  bool busy = false;  // a screen that needs any bitrate it is given
};

// An emulated physical iPhone, served through the emulated usbmuxd.
struct EmulatedIPhone {
  std::string name;
  int width = 750, height = 1334;
  std::string os = "17.5";
};

class EmulatedAgent {
 public:
  explicit EmulatedAgent(const std::vector<EmulatedPhone>& phones, std::vector<std::string> extra_args = {},
                         const std::vector<EmulatedIPhone>& iphones = {}) {
    home = tmp.path + "/home";
    emu = tmp.path + "/emulator";
    std::filesystem::create_directories(home);
    stored = static_cast<bool>(emulator::Store(emu).Update([&](std::vector<emulator::EmuDevice>& devs) {
      devs.clear();
      for (const auto& p : phones) {
        emulator::EmuDevice d;
        d.udid = p.udid;
        d.name = p.name;
        d.state = "Booted";
        d.width = p.width;
        d.height = p.height;
        d.busy_screen = p.busy;
        d.time_zone = "UTC";
        d.apps = emulator::DefaultSystemApps();
        devs.push_back(d);
      }
      return base::Status{};
    }));
    std::string xctestrun = tmp.path + "/WebDriverAgentRunner.xctestrun";
    std::ofstream(xctestrun) << "<plist/>\n";
    const char* sys_path = std::getenv("PATH");
    std::string path = BinDir() + "/../emulator-bin:" + (sys_path ? sys_path : "/usr/bin:/bin");
    args_ = {"--foreground", "--gateway", gw.JoinURL(), "--wda-xctestrun", xctestrun};
    args_.insert(args_.end(), extra_args.begin(), extra_args.end());
    env_ = {{"PATH", path},
            {"NOLVO_IOS_HOME", home},
            {"NOLVO_EMULATOR_HOME", emu},
            {"NOLVO_WDA_EMULATOR", BinDir() + "/nolvo-wda-emulator"},
            {"DEVELOPER_DIR", BinDir() + "/../emulator-devdir"},
            {"NOLVO_ORG_KEY", "nlv_emulated"},
            {"NOLVO_WDA_PORT_BASE", std::to_string(30000 + ::getpid() % 20000)},
            {"HOME", tmp.path},
            // The physical devices this agent sees are the emulated iPhones below (none unless asked for).
            {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + tmp.path + "/usbmuxd.sock"},
            {"NOLVO_TUNNELD_PORT", "1"}};
    if (!iphones.empty()) AddIPhones(iphones);
    agent = std::make_unique<Child>(BinDir() + "/nolvo-ios", args_, env_);
  }

  // Runs nolvo-emulator on this agent's emulator home; its output's first line.
  std::string Emulator(const std::string& args) const {
    std::string cmd = "NOLVO_EMULATOR_HOME='" + emu + "' '" + BinDir() + "/nolvo-emulator' " + args + " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p && ::pclose(p) != 0) ADD_FAILURE() << cmd << ":\n" << out;
    return out.substr(0, out.find('\n'));
  }

  // The agent ends with SIGTERM: a clean exit, and no sanitizer report from it or its runners, or the test fails.
  ~EmulatedAgent() {
    End();
    ExpectNoSanitizerReportsInLogs(home);
  }

  // Ends the agent as the destructor does and starts it again with the same settings.
  void Restart() {
    End();
    agent = std::make_unique<Child>(BinDir() + "/nolvo-ios", args_, env_);
  }
  EmulatedAgent(const EmulatedAgent&) = delete;
  EmulatedAgent& operator=(const EmulatedAgent&) = delete;

  // Waits until every phone has joined the gateway.
  bool Ready(std::size_t phones, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return stored && gw.WaitDevices(phones, limit);
  }

  TempDir tmp;
  std::string home, emu;
  bool stored = false;
  LocalGateway gw;
  std::unique_ptr<Child> agent;
  std::vector<std::string> iphone_udids;
  std::unique_ptr<Child> usbmuxd;

 private:
  // The phones, their usbmuxd, and the device build's xctestrun where `wda build` leaves it.
  void AddIPhones(const std::vector<EmulatedIPhone>& iphones) {
    for (const auto& p : iphones) {
      iphone_udids.push_back(Emulator("create '" + p.name + "' --physical --os " + p.os + " --size " +
                                      std::to_string(p.width) + "x" + std::to_string(p.height)));
    }
    usbmuxd = std::make_unique<Child>(BinDir() + "/nolvo-usbmuxd",
                                      std::vector<std::string>{"--socket", tmp.path + "/usbmuxd.sock"},
                                      std::map<std::string, std::string>{{"NOLVO_EMULATOR_HOME", emu}});
    for (int i = 0; i < 500 && !std::filesystem::exists(tmp.path + "/usbmuxd.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string products = home + "/wda/emulated/build-device/Build/Products";
    std::filesystem::create_directories(products);
    std::ofstream(products + "/WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun") << "<plist/>\n";
  }

  void End() {
    if (!agent) return;
    const bool ended_before = agent->Exited();
    const int status = agent->Terminate();
    const std::string err = agent->StderrToEnd(std::chrono::seconds(30));
    if (HasSanitizerReport(err)) ADD_FAILURE() << "nolvo-ios reported a fault:\n" << err;
    if (!ended_before && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      ADD_FAILURE() << "nolvo-ios ended with wait status " << status << " after SIGTERM:\n" << err;
    }
    agent.reset();
  }

  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
};

}  // namespace nolvo::testing
