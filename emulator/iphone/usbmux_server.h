// nolvo-usbmuxd's server: usbmuxd's plist protocol on a Unix socket for the emulated iPhones of the state.
//
// Every message, both ways (integers little-endian):
//
//   +--------+---------+---------+-----+------------------------+
//   | length | version | message | tag | XML property list ...  |
//   |  u32   | u32 = 1 | u32 = 8 | u32 |  (length - 16 bytes)   |
//   +--------+---------+---------+-----+------------------------+
//
// Requests (MessageType): ListDevices, Listen (attach/detach events follow on that socket), Connect (the socket
// then carries the device port's bytes), ReadPairRecord, SavePairRecord, DeletePairRecord, ReadBUID.
// The state is read afresh for every request.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "emulator/iphone/plist.h"
#include "emulator/iphone/stream.h"

namespace nolvo::emulator::iphone {

// A usbmuxd message's payload beyond this is refused and the connection closed.
inline constexpr std::uint32_t kMaxUsbmuxPayload = 1 << 20;
// Connections served at once; more are closed at once.
inline constexpr std::size_t kMaxConnections = 256;

class UsbmuxServer {
 public:
  UsbmuxServer(std::string home, std::string socket_path);
  ~UsbmuxServer();

  // Binds the socket (a stale one is replaced).
  base::Status Listen();
  // Serves until Stop; returns once every connection has ended.
  void Serve();
  // Safe from another thread: ends Serve, closing every connection.
  void Stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void HandleClient(int fd);
  void ServeListen(Stream& s);
  void Connect(Stream& s, uint32_t tag, plist_t msg);
  base::Status PairRecord(Stream& s, uint32_t tag, const std::string& type, plist_t msg);
  // Registration of an open socket, so Stop can shut it down.
  bool Track(int fd);
  void Untrack(int fd);
  base::Result<int> StartService(const std::string& udid, const std::string& service);
  // The service a started port leads to (once), or empty.
  std::string TakeService(const std::string& udid, int port);
  void Reap(bool all);
  // Connections to a device (its client socket and any relayed one), by the mux id they were made over; Detach
  // before closing.
  void Attach(int fd, int mux_id);
  void Detach(int fd);
  // Shuts down the connections of mux ids no longer listed, as usbmuxd drops a device's connections at detach.
  void DropDetached();

  const std::string home_;
  const std::string socket_path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // Stop writes to [1] to end Serve's poll

  // guards open_fds_, device_fds_, workers_, services_, service_order_, next_service_port_, stopping_
  std::mutex mu_;
  std::set<int> open_fds_;
  std::map<int, int> device_fds_;  // fd -> mux id it was connected over
  std::vector<Worker> workers_;
  std::map<std::pair<std::string, int>, std::string> services_;  // (udid, device port) -> started service
  std::vector<std::pair<std::string, int>> service_order_;       // oldest first, to bound services_
  int next_service_port_ = 49152;
  bool stopping_ = false;
};

}  // namespace nolvo::emulator::iphone
