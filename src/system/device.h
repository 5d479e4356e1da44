// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Device records shared by every subsystem: simulators and physical devices, installed apps, and the
// physical-device readiness and test-launch records.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace nolvo::system {

// Plain enumeration on purpose: values outside the two known ones can occur and print as "simulator".
enum DeviceKind : int {
  KindSimulator = 0,
  KindDevice = 1,
};

// "device" for KindDevice, "simulator" for every other value.
std::string String(DeviceKind k);

// One simulator or physical device; compared field by field.
struct Device {
  std::string UDID{};
  std::string Name{};
  std::string State{};  // simctl state text, verbatim ("Booted", "Shutdown", ...)
  std::string OS{};  // friendlyOS label of RuntimeID, e.g. "iOS 17.5"
  std::string RuntimeID{};  // e.g. com.apple.CoreSimulator.SimRuntime.iOS-17-5
  std::string DeviceType{};
  bool Available = false;
  DeviceKind Kind = KindSimulator;

  // RuntimeID contains ".iOS-" (case-sensitive).
  bool IsIOS() const;
  // State is exactly "Booted".
  bool IsBooted() const;
  // Short label for listings: "simulator" or "device".
  std::string TypeLabel() const;

  bool operator==(const Device&) const = default;
};

// One user-installed app.
struct InstalledApp {
  std::string BundleID{};
  std::string Name{};

  bool operator==(const InstalledApp&) const = default;
};

// One attached physical device as the device service lists it.
struct RealDevice {
  std::string UDID{};
  std::string Name{};
  std::string ProductVersion{};
  std::string ConnectionType{};  // "unknown" when the service reports none

  bool operator==(const RealDevice&) const = default;
};

// A physical device's readiness.
struct Preflight {
  std::string UDID{};
  bool Present = false;
  bool Paired = false;
  bool DeveloperMode = false;
  bool DDIMounted = false;
  bool WDAInstalled = false;
  std::string ProductVersion{};
  bool NeedsTunnel = false;  // informational; does not affect Ready
  std::string Advice{};
  // The tunnel that serves an iOS 17+ device's developer services: the tunnel daemon's, described, or "" for none
  // (Xcode's test run then connects the device itself).
  std::string Tunnel{};

  bool Ready() const { return Present && Paired && DeveloperMode && DDIMounted && WDAInstalled; }

  bool operator==(const Preflight&) const = default;
};

// A request to run an XCTest runner on a physical device.
struct TestLaunchSpec {
  std::string UDID{};
  std::string BundleID{};
  std::map<std::string, std::string> Env{};

  bool operator==(const TestLaunchSpec&) const = default;
};

}  // namespace nolvo::system

template <>
struct fmt::formatter<nolvo::system::DeviceKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(nolvo::system::DeviceKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nolvo::system::String(k), ctx);
  }
};
