// The per-device gateway bridge: joins the gateway over one WebSocket, reconnects with back-off, dispatches the
// gateway's frames and writes signals, notifications and replies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/metrics.h"
#include "base/json.h"
#include "bridge/apps.h"
#include "bridge/session_host.h"
#include "bridge/stream.h"
#include "bridge/viewer.h"
#include "bridge/wsconn.h"
#include "wda/client.h"

namespace nolvo::bridge {

struct Config {
  std::string GatewayURL;
  std::string OrgKey;
  std::string DeviceID;
  std::string DeviceName;
  std::string DevicePlatform;
  std::string DeviceKind;
  std::string DeviceCountry;
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  bool Verbose = false;
  bool AdaptiveBitrate = false;
  int MaxViewers = 0;
  std::shared_ptr<wda::CaptureController> Capture;  // absent: the WDA client captures
  std::shared_ptr<AppManager> Apps;                 // absent: app commands fail
};

// Timing constants; tests shorten them.
struct Timing {
  std::chrono::milliseconds backoff_unit{1000};
  std::chrono::milliseconds backoff_cap{30000};
  std::chrono::milliseconds handshake{15000};
  std::chrono::milliseconds read_deadline{90000};
  std::chrono::milliseconds write_deadline{10000};
  std::chrono::milliseconds janitor_interval{10000};
  std::chrono::milliseconds command_limit{30000};
  std::chrono::milliseconds install_limit{240000};
  // Commands running at once on one device (a hung runner makes each take up to its limit); more wait in arrival
  // order in a queue bounded by count and by bytes, and only a command that finds the queue full is refused.
  int max_commands = 16;
  int max_queued_commands = 4096;
  std::size_t max_queued_bytes = 64u << 20;
  std::chrono::milliseconds bounds_ttl{60000};
  std::chrono::milliseconds bounds_refresh{10000};
  StreamTiming stream;
};

// Counters behind the janitor's summary; only ever incremented.
struct SessionCounters {
  int armed = 0, rejected = 0, replaced = 0, evictedCapacity = 0, evictedDead = 0;
};

// The command queue's state; refused and abandoned only ever grow.
struct CommandStats {
  int running = 0;                 // holding a slot
  int queued = 0;                  // waiting for one
  std::uint64_t refused = 0;       // answered "device busy" because the queue was full
  std::uint64_t abandoned = 0;     // queued when their connection ended; never run, their replies had nowhere to go
};

// The rejection that ends Run for good.
inline const base::ErrorKind kGatewayRejected{"gateway rejected the connection"};

class Bridge : public std::enable_shared_from_this<Bridge>, public SessionHost {
 public:
  // video_host: where the capture's TCP port is reached ("" = the controller's own host); bitrate 0 = default.
  static base::Result<std::shared_ptr<Bridge>> New(std::shared_ptr<wda::Client> wda, std::string video_host,
                                                   std::int64_t bitrate, Config cfg, Timing timing = {});
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Returns when ctx ends (its error) or when the gateway rejects the credentials.
  base::Status Run(const base::ContextPtr& ctx);
  // Ends the viewers, the capture stream and the bridge's own tasks; safe while Run is running or after it returned.
  void Shutdown();
  // How viewer sessions are made (default: WebRTC sessions). Set before Run.
  void SetViewerFactory(ViewerFactory f);

  // Writers; failures are logged, never returned.
  void send(const std::string& frame);
  void sendSignal(std::string_view method, const base::OrderedJson& params) override;
  void sendNotification(std::string_view method, const base::OrderedJson& params) override;

  // What viewer sessions use of their bridge.
  Stream& stream() override { return *stream_; }
  void removeSession(const std::string& id, const Session* s) override;
  Clock::time_point now() override { return Clock::now(); }
  std::unique_ptr<ControlHandler> newControlHandler(const std::string& session_id) override;

  // The registry.
  std::shared_ptr<Viewer> session(const std::string& id);
  std::size_t sessionCount();
  SessionCounters counters();
  // One janitor pass: stops dead viewers; returns the summary line and whether it differs from the last one.
  std::pair<std::string, bool> janitorSweep();

  // Caches shared with the control channel.
  base::Result<wda::Client::Size> deviceBounds();
  base::Result<std::string> wdaSession(const base::ContextPtr& ctx);
  void evictWdaSession(const std::string& id);
  base::Status typeText(const base::ContextPtr& ctx, const std::string& text);
  base::Status clearActiveElement(const base::ContextPtr& ctx);
  base::Status globalAction(const base::ContextPtr& ctx, std::int64_t action);
  base::Status withSession(const base::ContextPtr& ctx, const std::function<base::Status(const std::string&)>& fn);

  // True while a gateway connection is up.
  bool Connected();
  const Config& config() const { return cfg_; }
  const std::shared_ptr<wda::Client>& wdaClient() const { return wda_; }
  int maxViewers() const { return max_viewers_; }
  std::uint64_t signalsSent() const { return out_id_.load(); }
  CommandStats commandStats();

  // Entry point of the read loop for every inbound message (public for tests).
  void dispatch(const base::ContextPtr& ctx, std::string_view frame);

 private:
  Bridge(std::shared_ptr<wda::Client> wda, std::string video_host, std::int64_t bitrate, Config cfg, Timing t);

  base::Status runOnce(const base::ContextPtr& ctx);

  // A command waiting for a slot. conn is the generation of the connection that carried it: its reply goes back on
  // that connection only, since ids are the gateway's per connection and a successor may reuse them.
  struct QueuedCommand {
    std::uint64_t conn = 0;
    std::string id, method, params;
    std::size_t bytes() const { return id.size() + method.size() + params.size(); }
  };
  void admitCommand(QueuedCommand c);
  void commandWorker();
  // Drops the queued commands that came on connection conn (all of them when conn is 0) and returns them.
  std::deque<QueuedCommand> takeQueuedLocked(std::uint64_t conn);
  // Runs one command under its own limit and returns its encoded reply (none when encoding failed); the caller
  // frees the command's slot before sending it.
  std::optional<std::string> dispatchCommand(const QueuedCommand& c);
  void sendReply(std::uint64_t conn, const std::string& frame);
  void replyError(const QueuedCommand& c, const std::string& message);
  struct CommandResult {
    std::optional<base::Json> value;  // none: the reply's result is null
    std::optional<std::string> raw;   // a result already encoded as JSON text
  };
  base::Result<CommandResult> runCommand(const base::ContextPtr& ctx, const std::string& method,
                                         const std::string& params);
  base::Result<std::string> stateResult(const base::ContextPtr& ctx);
  std::string deviceTime(const base::ContextPtr& ctx);
  base::Status installApp(const base::ContextPtr& ctx, const std::string& params);
  base::Result<base::Json> listApps(const base::ContextPtr& ctx);
  base::Status uninstallApp(const base::ContextPtr& ctx, const std::string& bundle_id);
  // Whether the method is one runCommand carries out; any other is answered at once without taking a slot.
  static bool isCommandMethod(std::string_view method);

 public:
  // Shutdown waits until every returned hold is released (a viewer's control tasks finishing their item).
  std::shared_ptr<void> HoldShutdown();

 private:
  void handleConnect(const base::ContextPtr& ctx, const std::string& id, int width, int height, int fps,
                     const std::vector<proto::ICEServer>& ice);
  std::shared_ptr<Viewer> pickCapacityVictimLocked(Clock::time_point t);
  void janitorLoop(const base::ContextPtr& ctx);
  void onStreamFatal(const base::Error& e);
  void removeViewer(const std::string& id, const void* identity);
  // The device's series (UDID and name) and its viewer gauges, by liveness.
  base::metrics::Labels metricLabels() const override;
  void publishViewers();
  void setViewerGauges(int active, std::size_t total);
  void streamError(const std::string& id, std::string_view code, const std::string& message);

  const Config cfg_;
  const Timing timing_;
  std::shared_ptr<wda::Client> wda_;
  std::string video_host_;
  std::int64_t bitrate_;
  int max_viewers_;

  std::mutex conn_mu_;  // guards conn_, conn_gen_ and serialises writes; never held while taking another lock
  std::shared_ptr<WsConn> conn_;
  std::uint64_t conn_gen_ = 0;  // of conn_; each connection gets the next (written under conn_mu_ by Run's thread)
  std::atomic<std::uint64_t> read_gen_{0};  // conn_gen_ of the connection being read, for dispatch

  std::atomic<std::uint64_t> out_id_{0};

  std::shared_ptr<Stream> stream_;
  ViewerFactory viewer_factory_;

  // Guards sessions_ only. Never held while calling Stop, the factory, the stream or a send.
  std::mutex sess_mu_;
  std::map<std::string, std::shared_ptr<Viewer>> sessions_;

  std::mutex counters_mu_;  // guards counters_
  SessionCounters counters_;
  void count(int SessionCounters::*field);

  std::mutex janitor_mu_;  // guards last_summary_
  std::string last_summary_;

  std::mutex bounds_mu_;  // guards bounds_*; held across the refresh request
  int bounds_w_ = 0, bounds_h_ = 0;
  std::chrono::steady_clock::time_point bounds_at_{};

  std::mutex wda_sess_mu_;  // guards wda_sess_id_; held across a discovery
  std::string wda_sess_id_;

  // Commands run on worker threads (at most max_commands, started as the queue needs them and ending when it is
  // empty), each holding the bridge; Shutdown cancels what runs, answers what waits, and waits for the workers.
  base::ContextPtr tasks_ctx_ = base::Context::WithCancel(base::Context::Background());
  // Guards everything below. Never held while sending or running a command.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_running_ = 0;  // workers and held tasks: Shutdown waits for none to be left
  int workers_ = 0;        // live worker threads, at most max_commands
  int commands_running_ = 0;  // slots in use; a slot is freed before its reply is sent
  std::deque<QueuedCommand> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;  // set by Shutdown: nothing more is queued
  std::uint64_t refused_ = 0, abandoned_ = 0;
};

}  // namespace nolvo::bridge
