// The phone's lockdownd (usbmux port 62078) and the services it starts: installation_proxy and
// mobile_image_mounter. Each serves one connection until the peer leaves; the phone's state is read afresh
// for every request, so changes made with nolvo-emulator apply at once.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "emulator/iphone/stream.h"

namespace nolvo::emulator::iphone {

inline constexpr const char* kInstallationProxy = "com.apple.mobile.installation_proxy";
inline constexpr const char* kImageMounter = "com.apple.mobile.mobile_image_mounter";

// Makes a started service reachable: returns the device port a usbmux Connect then reaches it on.
using StartServiceFn = std::function<base::Result<int>(const std::string& service)>;

struct PhoneRef {
  std::string home;  // the emulator home (state and pairing records)
  std::string udid;
};

// Returns when the peer closes, says Goodbye, or breaks the protocol (the reason, for the log).
base::Status ServeLockdown(Stream& s, const PhoneRef& phone, const StartServiceFn& start_service);
base::Status ServeInstallationProxy(Stream& s, const PhoneRef& phone);
base::Status ServeImageMounter(Stream& s, const PhoneRef& phone);

}  // namespace nolvo::emulator::iphone
