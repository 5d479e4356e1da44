// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Controller: captures one simulator's screen on the host through the nolvo-sim-video helper. A start launches
// the helper, learns its loopback port from the "PORT=" line on its standard output and reports it as the
// capture session; key-frame and bitrate requests go to the same port as text lines on a second connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/metrics.h"
#include "system/exec.h"
#include "system/writer.h"
#include "wda/capture.h"
#include "wda/capture_controller.h"

namespace nolvo::simvideo {

class Controller : public wda::CaptureController, public std::enable_shared_from_this<Controller> {
 public:
  // logs receives the helper's output (standard error, and standard output once the port is known) and this
  // controller's own lines; null discards them.
  Controller(system::ExecPtr exec, std::string bin, std::string udid, system::WriterPtr logs);
  // The series its helper restarts are counted in (the device's UDID and name).
  void SetMetricLabels(base::metrics::Labels labels);
  // Stops the running helper and waits for every helper this controller started to end (one that ignores
  // SIGTERM keeps it waiting until it goes; the helper ends with its --parent-pid at the latest).
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // "127.0.0.1".
  std::string Host() const override;
  // Replaces any running helper with a new one. Failures: "simvideo: spawn %s: %w", "simvideo: capturer port
  // handshake (udid %s): %w" (no port within 20 s, or ctx ended first); the half-started helper is stopped.
  base::Result<wda::CaptureSession> StartCapture(const base::ContextPtr& ctx, const wda::CaptureConfig& cfg) override;
  // Stops the helper when id is its session's; always succeeds.
  base::Status StopCapture(const base::ContextPtr& ctx, std::int64_t id) override;
  // Sends "keyframe".
  base::Status ForceKeyframe(const base::ContextPtr& ctx, std::int64_t id) override;
  // Sends "bitrate N".
  base::Status SetBitrate(const base::ContextPtr& ctx, std::int64_t id, int bitrate) override;

 private:
  class Exited;
  class CommandConn;
  struct Monitor {
    std::thread thread;
    std::shared_ptr<Exited> done;
  };

  // id 0 stops whatever runs; another id only the helper of that session.
  void teardown(std::int64_t id);
  base::Status command(const base::ContextPtr& ctx, std::int64_t id, const std::string& text);
  void startMonitor(system::ProcessPtr proc, std::shared_ptr<Exited> done);
  void monitor(const system::ProcessPtr& proc, const std::shared_ptr<Exited>& done, const base::Status& st);
  void logf(const std::string& line);
  std::string shortUDID() const { return udid_.substr(0, 8); }

  const system::ExecPtr exec_;
  const std::string bin_;
  const std::string udid_;
  const system::WriterPtr logs_;

  std::mutex mu_;  // guards proc_, done_, sess_, nextID_, metricLabels_; never held together with cmdMu_
  base::metrics::Labels metricLabels_;  // the device's series; its UDID alone until set
  system::ProcessPtr proc_;      // the running helper, once its port is known
  std::shared_ptr<Exited> done_;  // closed when proc_ has exited
  wda::CaptureSession sess_;     // all zero while no helper runs
  std::int64_t nextID_ = 0;      // last session id handed out

  // Held across the dial and the write, so commands to one helper go out one at a time and in order.
  std::mutex cmdMu_;  // guards cmdConn_, cmdSessID_; never held together with mu_
  std::unique_ptr<CommandConn> cmdConn_;
  std::int64_t cmdSessID_ = 0;  // session cmdConn_ belongs to; 0 = none

  std::mutex monitorsMu_;  // guards monitors_; only ever taken on its own
  std::vector<Monitor> monitors_;
};

// Never fails.
std::shared_ptr<Controller> NewController(system::ExecPtr exec, std::string bin, std::string udid,
                                          system::WriterPtr logs);

}  // namespace nolvo::simvideo
