// A gateway for tests: a WebSocket server on 127.0.0.1 that records each upgrade's headers, can refuse or never
// answer upgrades, sends frames and pings, collects what the agent sends, and can go silent or hang up.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolvo::testing {

class TestGateway {
 public:
  using Clock = std::chrono::steady_clock;
  using Headers = std::map<std::string, std::string>;  // names in lower case

  // port 0 picks a free one.
  explicit TestGateway(std::string path = "/v1/providers/personal/join", int port = 0);
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  int Port() const;
  std::string URL() const;  // ws://127.0.0.1:PORT/path

  // What the next upgrades get: 0 accepts, any other value refuses with that HTTP status.
  void RefuseWith(int status);
  // When true, upgrade requests are read and never answered.
  void HangUpgrades(bool hang);

  // Upgrade attempts seen so far (refused, hung and accepted ones), with their headers and arrival times.
  int Attempts() const;
  std::vector<Headers> AttemptHeaders() const;
  std::vector<Clock::time_point> AttemptTimes() const;
  // Waits until at least n connections were accepted in total.
  bool WaitAccepted(int n, std::chrono::milliseconds timeout) const;
  bool Connected() const;

  // To the current connection; false when there is none.
  bool Send(const std::string& text);
  // As a binary message: its payload need not be UTF-8, which a text message must be.
  bool SendBinary(const std::string& bytes);
  bool Ping(const std::string& payload);
  // Closes the current connection abruptly.
  void Drop();

  // The next frame the agent sent (in arrival order across connections).
  std::optional<std::string> NextFrame(std::chrono::milliseconds timeout);
  // Pong payloads received so far.
  std::vector<std::string> Pongs() const;

  struct Impl;

 private:
  bool SendMessage(const std::string& payload, bool binary);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvo::testing
