// A loopback listener whose every connection is relayed to a port on an attached device through usbmux.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "system/backend.h"

namespace nolvo::iosbackend {

// Opens a connection to the device port and returns its socket, which the caller then owns through `close`.
struct DeviceConn {
  int fd = -1;
  std::function<void()> close{};
};
using DeviceDialer = std::function<base::Result<DeviceConn>()>;

// Listens on 127.0.0.1:localPort (bound before returning) and relays each accepted connection through dial.
// At most kMaxForwardConns relays run at once; further connections are closed at once.
base::Result<system::ForwardingPtr> StartRelay(int localPort, DeviceDialer dial);

inline constexpr int kMaxForwardConns = 64;

// A port the system reports free on 127.0.0.1 at the time of the call.
base::Result<int> freePort();

}  // namespace nolvo::iosbackend
