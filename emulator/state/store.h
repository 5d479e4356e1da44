// The emulated simulators and the host-wide faults: one JSON file in the emulator's home directory, replaced
// atomically (temporary file + rename) under an exclusive flock on a lock file beside it, so several tools can
// change it at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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

struct HostState {
  std::vector<EmuDevice> devices;
  HostFaults faults;
};

base::OrderedJson ToJson(const EmuDevice& d);
base::Result<EmuDevice> DeviceFromJson(const base::Json& j);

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

}  // namespace nolvo::emulator
