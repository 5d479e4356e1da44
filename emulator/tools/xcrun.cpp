// Stand-in for `xcrun` on a host without Xcode: `simctl` and `devicectl` over the emulated simulators. Every call
// is appended to xcrun.jsonl in the emulator home.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "emulator/capture/capture_session.h"
#include "emulator/state/store.h"
#include "emulator/tools/app_bundle.h"

namespace nolvo::emulator {
namespace {

using Args = std::vector<std::string>;

// Writes to stderr and hands the status back, so a caller can report and leave in one statement
// with `return Fail(...)`. That value travels up through Main and becomes the exit code of the
// process.
int Fail(const std::string& msg, int status = 1) {
  std::cerr << "xcrun: error: " << msg << "\n";
  return status;
}

// Old-style strings as NSDictionary's description writes them: bare when made only of these characters, quoted
// otherwise, with anything outside printable ASCII as \U and four hex digits of each UTF-16 unit.
std::string OpenStepString(const std::string& s) {
  // An empty string does not count as bare and comes out as a pair of quotes. A dot or a hyphen
  // also forces quoting, so a bundle id such as com.example.Notes is always printed quoted. The
  // loop variable is unsigned because std::isalnum is undefined for negative char values.
  bool bare = !s.empty();
  for (unsigned char c : s) bare = bare && (std::isalnum(c) || c == '_' || c == '$');
  if (bare) return s;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    i += n;
    // A negative rune is printed as the replacement character, \Ufffd, so malformed input still
    // yields a complete quoted string.
    if (r < 0) r = 0xFFFD;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r > 0xFFFF) {
      // Characters above U+FFFF do not fit in four hex digits and are split into a UTF-16
      // surrogate pair. For U+1F600, v is 0xF600: its upper bits give 0xD800 + 0x3D and its low
      // ten bits 0xDC00 + 0x200, printed as \Ud83d\Ude00.
      std::uint32_t v = static_cast<std::uint32_t>(r) - 0x10000;
      out += fmt::format("\\U{:04x}\\U{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      out += fmt::format("\\U{:04x}", r);
    }
  }
  return out + "\"";
}

// Strips the identifier prefix if present, turns the first dash into a space and the later ones
// into dots: com.apple.CoreSimulator.SimRuntime.iOS-17-5 becomes "iOS 17.5". Without a dash, what
// is left after the prefix is returned as it stands.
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
  // Groups the devices by runtime, sorted by the raw identifier; within a group they keep the
  // order of the store. The pointers refer to elements of devs, so devs must neither change nor go
  // away while the map is in use. A runtime without devices gets no heading and no JSON key.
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

// A stable made-up UUID for a container path.
std::string ContainerID(const std::string& udid, const std::string& what) {
  // Two hashes of the same parts in opposite order supply the 128 bits of the UUID. The first
  // three groups use up h (32, 16 and 16 bits), the last two take the top 16 and the low 48 bits
  // of g. Callers put "bundle/", "data/" or "group/" before the app id in `what`, so the
  // containers of one app get different inputs.
  std::size_t h = std::hash<std::string>{}(udid + "/" + what);
  std::size_t g = std::hash<std::string>{}(what + "/" + udid);
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", h >> 32 & 0xFFFFFFFF, h >> 16 & 0xFFFF, h & 0xFFFF,
                     g >> 48 & 0xFFFF, g & 0xFFFFFFFFFFFF);
}

// The listing in the shape the real tool prints: NSDictionary's description, keys sorted, nested dictionaries
// and arrays, non-ASCII text as \U escapes.
int ListApps(const Store& store, const std::string& udid) {
  // The state of the device is not looked at, so the apps of a simulator that is shut down are
  // listed too.
  auto d = store.Find(udid);
  if (!d) return Fail("Invalid device: " + udid);
  // The map puts the apps in bundle id order. If an id occurred twice, the later entry would win.
  std::map<std::string, EmuApp> sorted;
  for (const auto& a : d->apps) sorted[a.bundle_id] = a;
  const std::string data = "file://" + store.home() + "/devices/" + udid + "/data";
  const std::string runtime = "/Library/Developer/CoreSimulator/Volumes/iOS_21F79/Library/Developer/CoreSimulator/"
                              "Profiles/Runtimes/iOS 17.5.simruntime/Contents/Resources/RuntimeRoot/Applications";
  const std::string in1 = std::string(4, ' '), in2 = std::string(8, ' '), in3 = std::string(12, ' ');
  std::cout << "{\n";
  for (const auto& [id, a] : sorted) {
    const bool user = a.type == "User";
    // The executable name is the part after the last dot: com.example.Notes gives Notes. With no
    // dot, rfind returns npos, adding 1 wraps to 0 and the whole id is used. An id that ends in a
    // dot leaves nothing, hence the fallback.
    std::string exe = id.substr(id.rfind('.') + 1);
    if (exe.empty()) exe = "App";
    const std::string bundle_dir = user ? fmt::format("{}/Containers/Bundle/Application/{}/{}.app", data.substr(7),
                                                      ContainerID(udid, "bundle/" + id), exe)
                                        : runtime + "/" + exe + ".app";
    // Values are stored as finished text: strings have already gone through OpenStepString, while
    // arrays and dictionaries are built by hand and must not be quoted again. The map sorts the
    // keys, so fields added further down still print in their proper place.
    std::map<std::string, std::string> fields{
        {"ApplicationType", OpenStepString(a.type)},
        {"Bundle", OpenStepString("file://" + bundle_dir + "/")},
        {"CFBundleDisplayName", OpenStepString(a.name)},
        {"CFBundleExecutable", OpenStepString(exe)},
        {"CFBundleIdentifier", OpenStepString(id)},
        {"CFBundleName", OpenStepString(a.name)},
        {"CFBundleVersion", OpenStepString("1.0")},
        {"Path", OpenStepString(bundle_dir)},
        {"SBAppTags", in2 + "(\n" + in2 + ")"},
    };
    if (user) {
      // Only user apps get a data container, a filled group dictionary and a device family; for
      // the others GroupContainers is an empty dictionary.
      fields["DataContainer"] =
          OpenStepString(fmt::format("{}/Containers/Data/Application/{}/", data, ContainerID(udid, "data/" + id)));
      fields["GroupContainers"] =
          in2 + "{\n" + in3 + OpenStepString("group." + id) + " = " +
          OpenStepString(fmt::format("{}/Containers/Shared/AppGroup/{}/", data, ContainerID(udid, "group/" + id))) +
          ";\n" + in2 + "}";
      // Elements are separated by commas with none after the last. The indent before the opening
      // parenthesis lands right after " = " on the key's line.
      fields["UIDeviceFamily"] = in2 + "(\n" + in3 + "1,\n" + in3 + "2\n" + in2 + ")";
    } else {
      fields["GroupContainers"] = in2 + "{\n" + in2 + "}";
    }
    std::cout << in1 << OpenStepString(id) << " =     {\n";
    for (const auto& [k, v] : fields) std::cout << in2 << k << " = " << v << ";\n";
    std::cout << in1 << "};\n";
  }
  std::cout << "}\n";
  return 0;
}

// Any state other than "Shutdown" boots the device; Simctl passes only "Booted" and "Shutdown". A
// not-exist error from either call is reworded as an invalid device, other errors keep their own
// message.
int SetState(const Store& store, const std::string& udid, const std::string& state) {
  if (state == "Shutdown") {
    auto st = ShutdownSimulator(store, udid, false);
    return st ? 0 : Fail(base::Is(st.error(), base::kNotExist) ? "Invalid device: " + udid : st.error().message());
  }
  auto st = BootSimulator(store, udid);
  return st ? 0 : Fail(base::Is(st.error(), base::kNotExist) ? "Invalid device: " + udid : st.error().message());
}

// The bundle is read and checked before the store is touched, so a bad path is reported first even
// when the UDID is unknown too.
int Install(const Store& store, const std::string& udid, const std::string& path) {
  auto info = ReadAppBundle(path);
  // Like the real tool: an .app directory or an .ipa, never a plain zip with the .app at its top.
  if (info && info->source == AppSource::TopLevelZip) {
    return Fail("Failed to install the requested application\nAn application bundle was not found at the provided "
                "path.\nProvide a valid path to the desired application bundle.");
  }
  if (!info) return Fail("Failed to install the requested application: " + info.error().message());
  if (info->device_build) {
    return Fail("Failed to install the requested application: " + path +
                " was built for a device and is not compatible with the simulator (wrong architecture)");
  }
  // Looking up the device, testing that it is booted and changing its apps happen in one Update
  // callback, so the test applies to the same data that is changed. Errors returned here are
  // expected back in st.
  auto st = store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    for (auto& d : devs) {
      if (d.udid != udid) continue;
      if (d.state != "Booted") return base::Fail(base::Error("Unable to install: device " + udid + " is not booted"));
      // Erasing before adding makes a reinstall replace the old entry, with the new name, instead
      // of leaving a duplicate id. The entry moves to the end of the list.
      std::erase_if(d.apps, [&](const EmuApp& a) { return a.bundle_id == info->bundle_id; });
      d.apps.push_back({info->bundle_id, info->name, "User"});
      return {};
    }
    return base::Fail(base::Error("Invalid device: " + udid));
  });
  return st ? 0 : Fail(st.error().message());
}

int Uninstall(const Store& store, const std::string& udid, const std::string& bundle) {
  // Unlike Install, this does not require the device to be booted; only an unknown UDID is an
  // error.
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

// A wedged simulator service: `simctl list` answers nothing until the fault is cleared (or its state is gone),
// at most kListHangLimit, so that an abandoned caller leaves no process behind for long.
void HangWhileListHangs(const Store& store) {
  constexpr auto kListHangLimit = std::chrono::seconds(120);
  // The steady clock keeps the limit independent of changes to the system time. State is reloaded
  // on each round, so clearing the fault from another process ends the wait within about 50 ms.
  // Once the limit is reached the caller goes on and prints the normal listing.
  auto until = std::chrono::steady_clock::now() + kListHangLimit;
  while (std::chrono::steady_clock::now() < until) {
    auto st = store.LoadState();
    if (!st || !st->faults.simctl_list_hang) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int Simctl(const Store& store, const Args& a) {
  if (a.empty()) return Fail("simctl: no subcommand");
  const std::string& cmd = a[0];
  if (cmd == "list") {
    // Words after `list` may come in any order, so `list --json devices` works as well. A single
    // unknown word rejects the call.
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
    // Rejected forms return before the wait, so the hang fault affects only listings that would
    // otherwise be answered.
    if (!devices_only || other) return Fail("simctl list: only `list devices [--json]` is emulated");
    HangWhileListHangs(store);
    return ListDevices(store, json);
  }
  // Argument counts are matched exactly and include the subcommand itself. A known subcommand with
  // too few or too many arguments falls through to the unsupported message.
  if (cmd == "listapps" && a.size() == 2) return ListApps(store, a[1]);
  if (cmd == "install" && a.size() == 3) return Install(store, a[1], a[2]);
  if (cmd == "uninstall" && a.size() == 3) return Uninstall(store, a[1], a[2]);
  if (cmd == "boot" && a.size() == 2) return SetState(store, a[1], "Booted");
  if (cmd == "shutdown" && a.size() == 2) return SetState(store, a[1], "Shutdown");
  return Fail("simctl: unsupported invocation: " + cmd);
}

// Why a phone cannot take an install now, in devicectl's words; "" when it can.
std::string InstallRefusal(const EmuPhone& p) {
  if (!p.plugged) return "ERROR: The device " + p.udid + " is not connected. Connect it and try again.";
  if (!p.paired) return "ERROR: " + p.name + " is not paired with this computer. Unlock it and tap Trust.";
  if (p.locked) return "ERROR: " + p.name + " is locked. Unlock it with its passcode and try again.";
  // Developer Mode exists from iOS 16 on; an older phone takes development apps without it.
  if (std::atoi(p.product_version.c_str()) >= 16 && !p.developer_mode) {
    return "ERROR: Developer Mode is disabled on " + p.name +
           ". Enable it in Settings \u25B8 Privacy & Security \u25B8 Developer Mode, then restart the device.";
  }
  return "";
}

// devicectl device install app --device UDID PATH: recorded, the app is checked to be a device build and the
// phone to take it (known, connected, paired, unlocked, in Developer Mode), then installed on it.
int Devicectl(const Store& store, const Args& a) {
  if (a.size() == 6 && a[0] == "device" && a[1] == "install" && a[2] == "app" && a[3] == "--device") {
    auto info = ReadAppBundle(a[5]);
    if (!info) return Fail("devicectl: " + info.error().message());
    std::ofstream out(store.home() + "/devicectl.jsonl", std::ios::app);
    out << base::OrderedJson{{"time_us", WallMicros()}, {"command", "install"}, {"device", a[4]},
                             {"path", a[5]}, {"bundleId", info->bundle_id}}.dump()
        << "\n";
    auto phone = FindPhone(store, a[4]);
    if (!phone) {
      return Fail("devicectl: ERROR: The specified device was not found: no device with identifier " + a[4] +
                  " is known to this computer.");
    }
    if (auto why = InstallRefusal(*phone); !why.empty()) return Fail("devicectl: " + why);
    {
      auto st = UpdatePhone(store, a[4], [&](EmuPhone& p) -> base::Status {
        // A reinstall replaces the app (and the team it is signed by).
        std::erase_if(p.apps, [&](const EmuApp& app) { return app.bundle_id == info->bundle_id; });
        p.apps.push_back(EmuApp{info->bundle_id, info->name.empty() ? info->bundle_id : info->name, "User", info->team});
        return {};
      });
      if (!st) return Fail("devicectl: " + st.error().message());
    }
    std::cout << "App installed:\n• bundleID: " << info->bundle_id << "\n• installationURL: file://" << a[5] << "\n";
    return 0;
  }
  return Fail("devicectl: unsupported invocation");
}

// Failures are ignored: the directory error goes into ec and is dropped, and a stream that did not
// open discards the write, so logging problems of this kind do not change the outcome of the call.
void RecordCall(const Store& store, const Args& a) {
  std::error_code ec;
  std::filesystem::create_directories(store.home(), ec);
  std::ofstream out(store.home() + "/xcrun.jsonl", std::ios::app);
  out << base::OrderedJson{{"time_us", WallMicros()}, {"pid", ::getpid()}, {"args", a}}.dump() << "\n";
}

int Main(const Args& a) {
  Store store(EmulatorHome());
  // Recording comes before any dispatch, so calls that fail or hang in `simctl list` are in the
  // log too. The arguments exclude the program name, which main drops.
  RecordCall(store, a);
  if (a.size() == 2 && (a[0] == "--find" || a[0] == "-f")) {
    const char* dev = std::getenv("DEVELOPER_DIR");
    // An unset and an empty DEVELOPER_DIR both give the default root. The resulting path is only
    // printed; nothing checks that it exists.
    std::string root = dev && *dev ? dev : "/Applications/Xcode.app/Contents/Developer";
    if (a[1] == "simctl" || a[1] == "devicectl" || a[1] == "xcodebuild") {
      std::cout << root << "/usr/bin/" << a[1] << "\n";
      return 0;
    }
    return Fail("unable to find utility \"" + a[1] + "\", not a developer tool or in PATH");
  }
  // The tool name is removed here, so in Simctl and Devicectl index 0 is the subcommand.
  if (!a.empty() && a[0] == "simctl") return Simctl(store, Args(a.begin() + 1, a.end()));
  if (!a.empty() && a[0] == "devicectl") return Devicectl(store, Args(a.begin() + 1, a.end()));
  return Fail("unsupported invocation" + (a.empty() ? std::string() : ": " + a[0]));
}

}  // namespace
}  // namespace nolvo::emulator

int main(int argc, char** argv) { return nolvo::emulator::Main(std::vector<std::string>(argv + 1, argv + argc)); }
