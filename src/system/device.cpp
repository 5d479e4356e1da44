/*
 * Derives platform, boot state and display label purely from a device record's stored fields,
 * without querying the device.
 */
#include "system/device.h"

namespace nolvo::system {

std::string String(DeviceKind k) { return k == KindDevice ? "device" : "simulator"; }

bool Device::IsIOS() const { return RuntimeID.find(".iOS-") != std::string::npos; }

bool Device::IsBooted() const { return State == "Booted"; }

std::string Device::TypeLabel() const { return String(Kind); }

}  // namespace nolvo::system
