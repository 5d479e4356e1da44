// Stand-in for `xcrun` on a host without Xcode: `simctl` and `devicectl` over the emulated simulators.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "emulator/capture/capture_session.h"
#include "emulator/state/store.h"
#include "emulator/tools/app_bundle.h"

namespace nolvo::emulator {
namespace {

using Args = std::vector<std::string>;

int Fail(const std::string& msg, int status = 1) {
  std::cerr << "xcrun: error: " << msg << "\n";
  return status;
}

// OpenStep text strings are bare when made only of these characters, quoted otherwise.
std::string OpenStepString(const std::string& s) {
  bool bare = !s.empty();
  for (unsigned char c : s) bare = bare && (std::isalnum(c) || c == '_' || c == '$');
  if (bare) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string FriendlyRuntime(const std::string& runtime) {
  std::string rest = runtime;
  const std::string prefix = "com.apple.CoreSimulator.SimRuntime.";
  if (rest.starts_with(prefix)) rest = rest.substr(prefix.size());
  auto dash = rest.find('-');
  if (dash == std::string::npos) return rest;
  std::string out = rest.substr(0, dash) + " ";
  std::string ver = rest.substr(dash + 1);
  for (char& c : ver) c = c == '-' ? '.' : c;
  return out + ver;
}

int ListDevices(const Store& store, bool json) {
  auto devs = store.Load();
  if (!devs) return Fail(devs.error().message());
  std::map<std::string, std::vector<const EmuDevice*>> by_runtime;
  for (const auto& d : *devs) by_runtime[d.runtime].push_back(&d);
  if (!json) {
    std::cout << "== Devices ==\n";
    for (const auto& [rt, list] : by_runtime) {
      std::cout << "-- " << FriendlyRuntime(rt) << " --\n";
      for (const auto* d : list) std::cout << "    " << d->name << " (" << d->udid << ") (" << d->state << ")\n";
    }
    return 0;
  }
  base::OrderedJson out = base::OrderedJson::object();
  for (const auto& [rt, list] : by_runtime) {
    base::OrderedJson arr = base::OrderedJson::array();
    for (const auto* d : list) {
      std::string data = store.home() + "/devices/" + d->udid;
      arr.push_back({{"dataPath", data + "/data"},
                     {"dataPathSize", 0},
                     {"logPath", data + "/logs"},
                     {"udid", d->udid},
                     {"isAvailable", d->available},
                     {"deviceTypeIdentifier", d->device_type},
                     {"state", d->state},
                     {"name", d->name}});
    }
    out[rt] = arr;
  }
  std::cout << base::OrderedJson{{"devices", out}}.dump(2) << "\n";
  return 0;
}

int ListApps(const Store& store, const std::string& udid) {
  auto d = store.Find(udid);
  if (!d) return Fail("Invalid device: " + udid);
  std::map<std::string, EmuApp> sorted;
  for (const auto& a : d->apps) sorted[a.bundle_id] = a;
  std::cout << "{\n";
  for (const auto& [id, a] : sorted) {
    std::cout << "    " << OpenStepString(id) << " =     {\n"
              << "        ApplicationType = " << OpenStepString(a.type) << ";\n"
              << "        CFBundleDisplayName = " << OpenStepString(a.name) << ";\n"
              << "        CFBundleIdentifier = " << OpenStepString(id) << ";\n"
              << "        CFBundleName = " << OpenStepString(a.name) << ";\n"
              << "    };\n";
  }
  std::cout << "}\n";
  return 0;
}

int SetState(const Store& store, const std::string& udid, const std::string& state) {
  auto st = store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    for (auto& d : devs) {
      if (d.udid == udid) {
        d.state = state;
        return {};
      }
    }
    return base::Fail(base::Error("Invalid device: " + udid));
  });
  return st ? 0 : Fail(st.error().message());
}

int Install(const Store& store, const std::string& udid, const std::string& path) {
  auto info = ReadAppBundle(path);
  if (!info) return Fail("Failed to install the requested application: " + info.error().message());
  if (info->device_build) {
    return Fail("Failed to install the requested application: " + path +
                " was built for a device and is not compatible with the simulator (wrong architecture)");
  }
  auto st = store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    for (auto& d : devs) {
      if (d.udid != udid) continue;
      if (d.state != "Booted") return base::Fail(base::Error("Unable to install: device " + udid + " is not booted"));
      std::erase_if(d.apps, [&](const EmuApp& a) { return a.bundle_id == info->bundle_id; });
      d.apps.push_back({info->bundle_id, info->name, "User"});
      return {};
    }
    return base::Fail(base::Error("Invalid device: " + udid));
  });
  return st ? 0 : Fail(st.error().message());
}

int Uninstall(const Store& store, const std::string& udid, const std::string& bundle) {
  auto st = store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    for (auto& d : devs) {
      if (d.udid != udid) continue;
      // Like the real tool, removing an app that is not there is not an error; system apps stay.
      std::erase_if(d.apps, [&](const EmuApp& a) { return a.bundle_id == bundle && a.type == "User"; });
      return {};
    }
    return base::Fail(base::Error("Invalid device: " + udid));
  });
  return st ? 0 : Fail(st.error().message());
}

int Simctl(const Store& store, const Args& a) {
  if (a.empty()) return Fail("simctl: no subcommand");
  const std::string& cmd = a[0];
  if (cmd == "list") {
    bool json = false, devices_only = false, other = false;
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] == "--json" || a[i] == "-j") {
        json = true;
      } else if (a[i] == "devices") {
        devices_only = true;
      } else {
        other = true;
      }
    }
    if (!devices_only || other) return Fail("simctl list: only `list devices [--json]` is emulated");
    return ListDevices(store, json);
  }
  if (cmd == "listapps" && a.size() == 2) return ListApps(store, a[1]);
  if (cmd == "install" && a.size() == 3) return Install(store, a[1], a[2]);
  if (cmd == "uninstall" && a.size() == 3) return Uninstall(store, a[1], a[2]);
  if (cmd == "boot" && a.size() == 2) return SetState(store, a[1], "Booted");
  if (cmd == "shutdown" && a.size() == 2) return SetState(store, a[1], "Shutdown");
  return Fail("simctl: unsupported invocation: " + cmd);
}

// devicectl device install app --device UDID PATH: recorded, the app is checked to be a device build.
int Devicectl(const Store& store, const Args& a) {
  if (a.size() == 6 && a[0] == "device" && a[1] == "install" && a[2] == "app" && a[3] == "--device") {
    auto info = ReadAppBundle(a[5]);
    if (!info) return Fail("devicectl: " + info.error().message());
    std::ofstream out(store.home() + "/devicectl.jsonl", std::ios::app);
    out << base::OrderedJson{{"time_us", WallMicros()}, {"command", "install"}, {"device", a[4]},
                             {"path", a[5]}, {"bundleId", info->bundle_id}}.dump()
        << "\n";
    std::cout << "App installed:\n• bundleID: " << info->bundle_id << "\n• installationURL: file://" << a[5] << "\n";
    return 0;
  }
  return Fail("devicectl: unsupported invocation");
}

int Main(const Args& a) {
  Store store(EmulatorHome());
  if (a.size() == 2 && (a[0] == "--find" || a[0] == "-f")) {
    const char* dev = std::getenv("DEVELOPER_DIR");
    std::string root = dev && *dev ? dev : "/Applications/Xcode.app/Contents/Developer";
    if (a[1] == "simctl" || a[1] == "devicectl" || a[1] == "xcodebuild") {
      std::cout << root << "/usr/bin/" << a[1] << "\n";
      return 0;
    }
    return Fail("unable to find utility \"" + a[1] + "\", not a developer tool or in PATH");
  }
  if (!a.empty() && a[0] == "simctl") return Simctl(store, Args(a.begin() + 1, a.end()));
  if (!a.empty() && a[0] == "devicectl") return Devicectl(store, Args(a.begin() + 1, a.end()));
  return Fail("unsupported invocation" + (a.empty() ? std::string() : ": " + a[0]));
}

}  // namespace
}  // namespace nolvo::emulator

int main(int argc, char** argv) { return nolvo::emulator::Main(std::vector<std::string>(argv + 1, argv + argc)); }
