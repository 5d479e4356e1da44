// The emulated simulators and the host-wide faults: one JSON file in the emulator's home directory, replaced
// atomically (temporary file + rename) under an exclusive flock on a lock file beside it, so several tools can
// change it at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolvo::emulator {

inline constexpr const char* kDefaultRuntime = "com.apple.CoreSimulator.SimRuntime.iOS-17-5";
inline constexpr const char* kDefaultDeviceType = "com.apple.CoreSimulator.SimDeviceType.iPhone-15";

struct EmuApp {
  std::string bundle_id;
  std::string name;
  std::string type = "User";  // "User" or "System"
  std::string team{};         // the signing team of a development build ("" for others)
};

struct EmuDevice {
  std::string udid;
  std::string name;
  std::string runtime = kDefaultRuntime;
  std::string device_type = kDefaultDeviceType;
  std::string state = "Shutdown";  // "Booted" or "Shutdown"
  bool available = true;
  int width = 1170;   // device pixels
  int height = 2532;
  std::string time_zone = "UTC";
  // The screen shows a region of fresh noise every frame: content no encoder compresses well, for measuring
  // at real bitrates.
  bool busy_screen = false;
  std::vector<EmuApp> apps;
  // The runner processes serving this simulator; shutting it down kills them, as it kills a real one's apps.
  std::vector<pid_t> runner_pids;

  const EmuApp* FindApp(const std::string& bundle_id) const;
};

// Faults of the host's tools (the runner's own faults are set over its HTTP API).
struct HostFaults {
  bool simctl_list_hang = false;           // `simctl list` blocks until the fault is cleared
  std::int64_t runner_start_delay_ms = 0;  // xcodebuild waits this long before it starts the runner
  int runner_start_delay_launches = 0;     // the delay applies to this many more launches; 0: to every launch
  std::int64_t clears = 0;                 // counts clears, so that a delay under way ends at a clear

  bool operator==(const HostFaults&) const = default;
};

// The bundle id of the WDA runner an emulated iPhone has installed by default.
inline constexpr const char* kRunnerBundleId = "com.nolvo.WebDriverAgentRunner.xctrunner";
// The usbmux port of lockdownd on every iPhone.
inline constexpr int kLockdownPort = 62078;

// An emulated physical iPhone, served by nolvo-usbmuxd. Its pairing record lives in pairrecords/ beside the
// state (emulator/iphone/pairing.h).
struct EmuPhone {
  std::string udid;
  std::string name;
  std::string product_version = "17.5";
  std::string product_type = "iPhone15,2";
  std::string connection_type = "USB";  // "USB" or "Network"
  int mux_id = 0;                       // usbmuxd's DeviceID; a new one at each plug, as usbmuxd does
  // > 0: the phone is also reachable over Wi-Fi and listed a second time, as a Network device under this id.
  int wifi_mux_id = 0;
  bool plugged = true;
  bool paired = true;
  bool revoked = false;  // the phone forgot this host: the host keeps its record, the phone refuses it
  bool developer_mode = true;
  bool ddi_mounted = true;
  // Passcode-locked: lockdownd still answers, but nothing is installed or launched until it is unlocked.
  bool locked = false;
  // Teams whose developer profile the user has not trusted on the phone yet (Settings ▸ General ▸ VPN & Device
  // Management): their apps install but do not launch.
  std::vector<std::string> untrusted_teams;
  // lockdownd answers GetValue of the device's values with an error (the device stays listed).
  bool lockdown_unreadable = false;
  int width = 1170;  // device pixels
  int height = 2532;
  std::vector<EmuApp> apps;
  // Device port -> TCP port on 127.0.0.1: a usbmux Connect to the device port is relayed there.
  std::map<int, int> device_ports;

  const EmuApp* FindApp(const std::string& bundle_id) const;
};

struct HostState {
  std::vector<EmuDevice> devices;
  HostFaults faults;
  std::vector<EmuPhone> phones;
  // The last usbmux id given out: usbmuxd never numbers two attaches alike, also after a phone or its Wi-Fi left.
  int last_mux_id = 0;
  // The teams Xcode has accounts for; empty: accounts are not emulated and every team signs.
  std::vector<std::string> accounts;

  // A usbmux id never given out before.
  int NextMuxId();
};

base::OrderedJson ToJson(const EmuDevice& d);
base::Result<EmuDevice> DeviceFromJson(const base::Json& j);
base::OrderedJson ToJson(const EmuPhone& p);
base::Result<EmuPhone> PhoneFromJson(const base::Json& j);

// NOLVO_EMULATOR_HOME, else $HOME/.nolvo-emulator.
std::string EmulatorHome();

// The apps every new emulated simulator starts with.
std::vector<EmuApp> DefaultSystemApps();

class Store {
 public:
  explicit Store(std::string home) : home_(std::move(home)) {}

  const std::string& home() const { return home_; }
  std::string file() const { return home_ + "/simulators.json"; }

  // All devices (an absent file is an empty list).
  base::Result<std::vector<EmuDevice>> Load() const;
  base::Result<EmuDevice> Find(const std::string& udid) const;
  // Read-modify-write under the lock; fn's error leaves the file as it was.
  base::Status Update(const std::function<base::Status(std::vector<EmuDevice>&)>& fn) const;
  base::Result<HostState> LoadState() const;
  base::Status UpdateState(const std::function<base::Status(HostState&)>& fn) const;

 private:
  base::Result<int> Lock(bool exclusive) const;
  base::Result<HostState> ReadLocked() const;

  std::string home_;
};

// Records a runner process of the simulator `udid`. Refused when that simulator exists and is not booted; a
// runner of an unknown simulator (a standalone one) is not recorded.
base::Status RegisterRunner(const Store& store, const std::string& udid, pid_t pid);
void UnregisterRunner(const Store& store, const std::string& udid, pid_t pid);

// Boots the simulator: its state becomes Booted and its shared display is created at the device's size,
// showing the home screen. An unknown UDID fails with kNotExist.
base::Status BootSimulator(const Store& store, const std::string& udid);

// Shuts the simulator down (or deletes it) and kills its recorded runners, returning once they are dead; its
// display is removed. An unknown UDID fails with kNotExist.
base::Status ShutdownSimulator(const Store& store, const std::string& udid, bool remove);

// A fresh upper-case UUID text.
std::string NewUDID();

// A fresh iPhone UDID of the current form: "00008110-" and 16 upper-case hex digits.
std::string NewPhoneUDID();

// The apps every new emulated iPhone starts with: the system apps and the WDA runner.
std::vector<EmuApp> DefaultPhoneApps();
EmuApp RunnerApp();

// The emulated iPhone `udid`; an unknown UDID fails with kNotExist.
base::Result<EmuPhone> FindPhone(const Store& store, const std::string& udid);
// Read-modify-write of one iPhone under the state lock; an unknown UDID fails with kNotExist.
base::Status UpdatePhone(const Store& store, const std::string& udid, const std::function<base::Status(EmuPhone&)>& fn);

// Registers a relay: a usbmux Connect to `device_port` (1..65535) of the iPhone reaches 127.0.0.1:host_port.
// Replaces an earlier mapping of that device port.
base::Status SetPhoneDevicePort(const Store& store, const std::string& udid, int device_port, int host_port);
// Removes the mapping of `device_port`; with host_port > 0 only while it still points there (so a run that ended
// late does not clear the mapping of the run that replaced it). No mapping is not an error.
base::Status ClearPhoneDevicePort(const Store& store, const std::string& udid, int device_port, int host_port = 0);

}  // namespace nolvo::emulator
