#include "agent/device_agent.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/metrics.h"
#include "base/text.h"
#include "wda/client.h"

namespace nolvo::agent {

using base::Context;
using base::ContextPtr;
using base::Fail;
using base::Status;

namespace {

// Runs a function when the scope is left, whichever way.
class Deferred {
 public:
  Deferred() = default;
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Deferred() {
    if (fn_) fn_();
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  // Replaces the stored function without running the earlier one.
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }

 private:
  std::function<void()> fn_;
};

}  // namespace

std::shared_ptr<DeviceAgent> NewDeviceAgent(DeviceAgentParams p) {
  return std::make_shared<DeviceAgent>(std::move(p));
}

std::string DeviceAgent::DeviceName() const { return params_.NamePrefix + params_.Device.Name; }

// Every kind other than KindDevice is reported as virtual.
std::string DeviceAgent::deviceKind() const {
  return params_.Device.Kind == system::KindDevice ? "physical" : "virtual";
}

bridge::Config DeviceAgent::bridgeConfig() const {
  bridge::Config c;
  c.DevicePlatform = "ios";
  c.GatewayURL = params_.Gateway;
  c.OrgKey = params_.OrgKey;
  c.DeviceID = params_.Device.UDID;
  c.DeviceName = DeviceName();
  c.DeviceKind = deviceKind();
  c.DeviceCountry = params_.Country;
  c.Verbose = params_.Verbose;
  c.AdaptiveBitrate = params_.AdaptiveBitrate;
  c.MaxViewers = params_.MaxViewers;
  c.Capture = params_.Capture;
  c.Apps = params_.Apps;
  return c;
}

Status DeviceAgent::Run(const ContextPtr& ctx) {
  // Declared first so it runs last on every way out.
  Deferred onStop(params_.OnStop);
  const base::metrics::Labels kind{{"kind", system::String(params_.Device.Kind)}};
  base::metrics::Change("nolvo_devices_served", kind, 1);
  Deferred unserved([kind] { base::metrics::Change("nolvo_devices_served", kind, -1); });

  auto actx = Context::WithCancel(ctx);
  Deferred cancelAgent([actx] { actx->Cancel(); });

  Deferred undoPrepare;
  if (params_.Prepare) {
    auto cleanup = params_.Prepare(actx);
    if (!cleanup) {
      actx->Cancel();
      return Fail(base::Wrapf(cleanup.error(), "[agent {}] device prepare (tunnel/forwards) failed: {}",
                              params_.Device.UDID, cleanup.error()));
    }
    undoPrepare.Set(std::move(*cleanup));
  }

  // The watch's thread ends with the agent context; it is awaited before the preparation is undone.
  struct WatchEnd {
    std::mutex mu;  // guards err
    std::optional<base::Error> err;
  };
  auto watchEnd = std::make_shared<WatchEnd>();
  std::thread watchThread;
  if (params_.Watch) {
    watchThread = std::thread([watch = params_.Watch, actx, watchEnd, tag = tag()] {
      auto st = watch(actx);
      if (st || actx->Done()) return;
      base::Logf(tag, "{}; stopping", st.error());
      {
        std::lock_guard lk(watchEnd->mu);
        watchEnd->err = st.error();
      }
      actx->Cancel();
    });
  }
  Deferred stopWatch([&watchThread, actx] {
    actx->Cancel();
    if (watchThread.joinable()) watchThread.join();
  });
  // Why the agent ends: the watch's error when it ended it, otherwise st.
  auto outcome = [watchEnd](Status st) -> Status {
    std::lock_guard lk(watchEnd->mu);
    if (watchEnd->err) return Fail(*watchEnd->err);
    return st;
  };

  // The supervisor's thread ends with the agent context; it is awaited before the preparation is undone.
  auto sup = params_.Supervisor;
  std::thread supThread([sup, actx] { (void)sup->Run(actx); });
  Deferred stopSupervisor([&supThread, actx] {
    actx->Cancel();
    if (supThread.joinable()) supThread.join();
  });

  base::Logf(tag(), "waiting for WDA to become healthy ({})", params_.WDAURL);
  if (auto st = sup->WaitHealthy(actx); !st) return outcome(st);

  return outcome(runBridge(actx));
}

Status DeviceAgent::runBridge(const ContextPtr& actx) {
  auto client = wda::Client::New(params_.WDAURL);
  if (!client) return Fail(client.error());

  auto made = bridge::Bridge::New(*client, "", params_.Bitrate, bridgeConfig());
  if (!made) return Fail(made.error());
  auto b = *made;
  {
    // Published before Run blocks, so GracefulStop can shut the bridge down meanwhile.
    std::lock_guard lk(mu_);
    bridge_ = b;
  }

  base::Logf(tag(), "WDA healthy; bridge joining gateway as {}", base::Quote(DeviceName()));
  auto st = b->Run(actx);
  b->Shutdown();
  {
    std::lock_guard lk(mu_);
    bridge_.reset();
  }
  return st;
}

// The pointer is copied under the lock and used outside it, so Shutdown never runs with mu_ held
// and the copy keeps the bridge alive. Without a current bridge this does nothing.
void DeviceAgent::GracefulStop() {
  std::shared_ptr<bridge::Bridge> b;
  {
    std::lock_guard lk(mu_);
    b = bridge_;
  }
  if (b) b->Shutdown();
}

system::ProcSpec BuildWDASpec(const std::string& udid, int port, const std::string& xctestrun,
                              system::WriterPtr sink) {
  system::ProcSpec s;
  s.Name = "xcodebuild";
  s.Args = {"test-without-building", "-xctestrun", xctestrun, "-destination", "platform=iOS Simulator,id=" + udid};
  // xcodebuild strips the TEST_RUNNER_ prefix and passes the rest to the test process, so port
  // 8100 arrives there as USE_PORT=8100.
  s.Env = {"TEST_RUNNER_USE_PORT=" + std::to_string(port)};
  s.Stdout = sink;
  s.Stderr = std::move(sink);
  return s;
}

}  // namespace nolvo::agent
