// The emulated WDA runner of one simulator: the HTTP API the agent relies on, served on 127.0.0.1, backed by
// a synthetic screen that every action changes (and that the runner draws into the simulator's shared display),
// a screen capture service over the framed capture port, an action record (JSON lines in the state directory,
// and GET /emulator/actions), and fault injection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "base/error.h"
#include "base/json.h"
#include "emulator/capture/capture_session.h"
#include "emulator/state/store.h"
#include "emulator/video/screen.h"

namespace nolvo::emulator {

// A server on a fixed port binds again at once after a restart, even while the previous process's connections
// linger in TIME_WAIT (httplib sets only SO_REUSEPORT on Linux).
void ReuseListenAddress(httplib::Server& svr);

// The default device port of a phone runner's screen-capture server.
inline constexpr int kPhoneVideoPort = 9200;

struct RunnerOptions {
  std::string udid;
  int port = 0;            // 0: any free port
  std::string state_dir;   // where actions-<udid>.jsonl goes
  std::string home;        // the emulator state (device record, installed apps)
  // > 0: the runner of an emulated iPhone, serving HTTP on this device port and its captures on
  // video_device_port; usbmux connections to those device ports are relayed to the host ports it binds.
  int device_port = 0;
  int video_device_port = kPhoneVideoPort;  // SCREEN_CAPTURE_SERVER_PORT of the real runner
};

class Runner {
 public:
  explicit Runner(RunnerOptions opts);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Binds the port (the bound port is returned) without serving yet.
  base::Result<int> Bind();
  // Serves until Stop; at once when Stop came first.
  void Serve();
  void Stop();
  // The host port of the capture a phone's video port reaches now; 0 when none.
  int PhoneCaptureHostPort();

 private:
  using Req = httplib::Request;
  using Res = httplib::Response;

  void Routes();
  // Answers with the {"value", "sessionId"} envelope.
  void Reply(Res& res, base::OrderedJson value, int status = 200);
  void ReplyError(Res& res, int status, const std::string& error, const std::string& message);
  // The answer to a session creation while `current` is the runner's session.
  void ReplySessionExists(Res& res, const std::string& current);
  // The session in the path, or a 404 already written.
  bool CheckSession(const Req& req, Res& res);
  // Parses the JSON body (an empty body is {}), or writes a 400.
  std::optional<base::Json> Body(const Req& req, Res& res);

  void Record(base::OrderedJson action);
  ScreenState Snapshot();
  void ReloadDevice();
  // Wakes the display renderer for a new picture; with mu_ held.
  void ScreenChanged();
  // The display renderer: draws the screen into the simulator's shared display until Stop.
  void RenderDisplay();
  void MarkDrawn();
  void StopRenderer();

  void HandleActions(const Req& req, Res& res);
  void HandleCaptureStart(const Req& req, Res& res);
  void HandleCaptureOp(const Req& req, Res& res);
  void HandleFault(const Req& req, Res& res);
  void HandleStatus(const Req& req, Res& res);

  const RunnerOptions opts_;
  httplib::Server svr_;
  int bound_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serving_{false}, served_{false};  // Serve has begun, has returned

  std::mutex render_join_mu_;  // guards render_thread_ (Stop may run in two threads at once); never held with mu_
  std::thread render_thread_;

  std::mutex mu_;  // guards every field below
  EmuDevice device_;
  ScreenState screen_;
  std::string foreground_bundle_;  // empty: home screen
  std::string session_id_;
  std::string pasteboard_;
  std::map<std::int64_t, std::shared_ptr<CaptureSession>> captures_;
  int phone_capture_host_port_ = 0;
  std::int64_t next_capture_id_ = 1;
  std::deque<base::OrderedJson> actions_;  // the most recent kMaxActions
  std::uint64_t action_seq_ = 0;
  bool hang_status_ = false;
  bool hold_actions_ = false;      // touch actions wait, recorded, until released
  std::condition_variable held_;  // signalled on release and on Stop
  std::chrono::milliseconds session_create_delay_{0};
  bool screen_changed_ = false;     // the display has not shown the latest screen_ yet
  std::condition_variable render_;  // wakes the display renderer: screen changed, or Stop
  bool first_drawn_ = false;        // the renderer has drawn its first picture, or will draw none
  std::condition_variable drawn_;   // signals first_drawn_

  static constexpr std::size_t kMaxActions = 2000;
};

}  // namespace nolvo::emulator
