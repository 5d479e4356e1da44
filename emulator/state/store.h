// The emulated simulators: one JSON file in the emulator's home directory, replaced atomically (temporary
// file + rename) under an exclusive flock on a lock file beside it, so several tools can change it at once.
#pragma once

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
  std::vector<EmuApp> apps;

  const EmuApp* FindApp(const std::string& bundle_id) const;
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

 private:
  base::Result<int> Lock(bool exclusive) const;
  base::Result<std::vector<EmuDevice>> ReadLocked() const;

  std::string home_;
};

// A fresh upper-case UUID text.
std::string NewUDID();

}  // namespace nolvo::emulator
