// A local gateway for demos and end-to-end tests: devices join it over the gateway WebSocket, browsers open a
// viewer page for a device, and the gateway relays the signalling between the two (connect, offer/answer, ICE,
// keep-alive, stop). Viewer pages post their measurements back, so a test can read what the browser saw.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nolvo::testing {

class LocalGateway {
 public:
  // A connection that has been quiet for this long is pinged, as a real gateway keeps its devices' connections
  // alive (they give up after 90 s without a frame or a ping); one that stays silent as long again is closed.
  static constexpr std::chrono::milliseconds kKeepAlive{20000};
  // port 0 picks a free one. on_event (optional) receives one line per notable event, on the gateway's thread.
  explicit LocalGateway(int port = 0, std::function<void(const std::string&)> on_event = {},
                        std::chrono::milliseconds keep_alive = kKeepAlive);
  ~LocalGateway();
  LocalGateway(const LocalGateway&) = delete;
  LocalGateway& operator=(const LocalGateway&) = delete;

  int Port() const;
  std::string JoinURL() const;  // ws://127.0.0.1:P/v1/providers/personal/join
  // The viewer page of one device; width/height/fps are what the page asks the device for.
  std::string PageURL(const std::string& device, int width = 0, int height = 0, int fps = 0) const;

  // Ids of the devices currently joined.
  std::vector<std::string> Devices() const;
  bool WaitDevices(std::size_t n, std::chrono::milliseconds timeout) const;

  // Sends the joined device a command (a gateway frame with an id of the gateway's own) and waits for the device's
  // answer to it; the answer's frame, or nothing when the device is not joined or does not answer in time.
  std::optional<std::string> Command(const std::string& device, const std::string& method,
                                     const std::string& params_json, std::chrono::milliseconds timeout) const;

  // Reports posted by viewer pages (JSON texts), oldest first; waits for one that satisfies pred.
  std::vector<std::string> Reports() const;
  std::optional<std::string> WaitReport(const std::function<bool(const std::string&)>& pred,
                                        std::chrono::milliseconds timeout) const;

  // Routes the session's ICE through something of the caller's (an impaired link, say): each trickled candidate,
  // the device's (from_device) and the viewer's, goes on as the text this returns, or not at all on nullopt; the
  // device's answer then goes without candidates of its own. Set before viewers open; called on the gateway's thread.
  using CandidateRoute = std::function<std::optional<std::string>(bool from_device, const std::string& session,
                                                                  const std::string& candidate)>;
  void RouteCandidates(CandidateRoute route);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The viewer page served at /view.
const std::string& ViewerPage();

}  // namespace nolvo::testing
