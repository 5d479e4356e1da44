// A WebSocket client connection for the gateway: dial with headers and a handshake limit, read whole messages
// under a read deadline, answer pings, write text messages under a write deadline. One I/O thread per
// connection runs every operation; the public calls block until theirs is done, so a reader task and a writer
// task (and the pong that reading sends) can use one connection at the same time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolvo::bridge {

// The addresses of a host name, as text ("127.0.0.1", "::1").
using HostLookup = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

struct DialOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds the whole dial: name lookup, connect, TLS and upgrade.
  std::chrono::milliseconds handshake_timeout{15000};
  // The system's resolver when unset.
  HostLookup lookup;
};

struct DialFailure {
  base::Error error;
  int http_status = 0;  // status of the refused upgrade, 0 when the server never answered it
};

class WsConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to a ws:// or wss:// URL directly (never through a proxy). A refused upgrade fails with
  // "websocket: bad handshake" and its HTTP status.
  static std::expected<std::shared_ptr<WsConn>, DialFailure> Dial(const base::ContextPtr& ctx, const std::string& url,
                                                                  const DialOptions& opts);

  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Time by which the next message (or ping) must arrive; past it the connection is closed and Read fails.
  void SetReadDeadline(Clock::time_point when);
  // Called on the reading task for every ping, before the pong carrying its payload is written. A pong that has
  // not left within 5 s of its ping closes the connection and fails Read with "write pong: i/o timeout".
  void SetPingHandler(std::function<void(std::string_view payload)> fn);
  // Reads one whole data message (text or binary).
  base::Result<std::string> Read();
  // Writes one text message; past the deadline the connection is closed and the write fails.
  base::Status WriteText(std::string_view text, Clock::time_point deadline);
  // Closes the connection; pending and later calls fail. Safe from any thread, more than once.
  void Close();

  struct Impl;

 private:
  explicit WsConn(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace nolvo::bridge
