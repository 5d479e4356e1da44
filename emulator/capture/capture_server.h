// The capture port: a loopback TCP listener that pushes framed packets to every connected client.
//
// Each client gets its own bounded queue and writer thread, so a slow or stalled reader never holds up the
// encoder or the other clients: when its queue is full it skips ahead to the next key frame. On connect a
// client gets the current parameter sets (pts 0) and its first picture is a key frame; before any key frame
// whose parameter sets differ from the last ones it got, it gets a configuration packet. Whatever a client
// sends is read and discarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "scrcpy/bytes.h"

namespace nolvo::emulator {

class CaptureServer {
 public:
  // Called (from the accept or encoder thread) whenever a client needs a key frame soon.
  using KeyframeRequest = std::function<void()>;

  // Per-client queue capacity in packets (about two seconds of video at 30 fps).
  static constexpr std::size_t kClientQueue = 64;

  // Binds 127.0.0.1 on a free port and starts accepting.
  static base::Result<std::unique_ptr<CaptureServer>> Listen(std::string tag, KeyframeRequest on_keyframe);
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  int port() const { return port_; }
  int ClientCount();

  // Fans one access unit out. A key frame carries the stream's parameter sets in `config`.
  void Publish(bool key, std::uint64_t pts, scrcpy::Bytes picture, scrcpy::Bytes config);
  // Closes every client connection (the listener stays open).
  void DropAll();
  // Stops accepting and closes everything; idempotent.
  void Close();

 private:
  struct Item;
  struct Client;

  CaptureServer(std::string tag, KeyframeRequest on_keyframe);
  void AcceptLoop();
  void WriterLoop(Client* c);
  static void Finish(Client& c);

  const std::string tag_;
  const KeyframeRequest on_keyframe_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards clients_, config_ and every client's skip_to_key
  std::vector<std::unique_ptr<Client>> clients_;
  scrcpy::Bytes config_;  // the last parameter sets published
};

}  // namespace nolvo::emulator
