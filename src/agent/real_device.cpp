#include "agent/real_device.h"

#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/metrics.h"
#include "base/text.h"
#include "base/udid.h"
#include "wda/client.h"

namespace nolvo::agent {

using base::ContextPtr;
using base::Fail;

namespace {

std::string deviceTag(const std::string& udid) { return "device " + base::ShortUDID(udid); }

// Closes what the preparation opened, newest first; errors on the way back are of no use to anyone.
using UndoList = std::vector<std::function<void()>>;
// Reverse order closes the forwards before the tunnel that was opened ahead of them. Clearing the
// list makes a second call do nothing.
void runUndo(UndoList& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
  undo.clear();
}

}  // namespace

std::shared_ptr<RealDeviceSource> NewRealDeviceSource(system::DeviceBackendPtr backend, std::string wdaBundleID) {
  return std::make_shared<RealDeviceSource>(std::move(backend), std::move(wdaBundleID));
}

ReadyDevicesResult RealDeviceSource::ReadyDevices(const ContextPtr& ctx) {
  ReadyDevicesResult out;
  auto listed = backend_->ListDevices(ctx);
  if (!listed) {
    // Only a failed listing sets Err. A device whose preflight fails or isn't ready is logged and
    // left out, and the others are still returned.
    out.Err = listed.error();
    return out;
  }
  for (const auto& d : *listed) {
    auto pf = backend_->Preflight(ctx, d.UDID, wdaBundleID_);
    if (!pf) {
      base::Logf(deviceTag(d.UDID), "preflight error (skipping): {}", pf.error());
      continue;
    }
    if (!pf->Ready()) {
      // The conditional produces a temporary string in either case, and binding it to a const
      // reference keeps it alive to the end of the block.
      const std::string& advice =
          pf->Advice.empty() ? std::string("not ready (run `nolvo-ios doctor` for details)") : pf->Advice;
      base::Logf(deviceTag(d.UDID), "{} not ready \u2014 {}", base::Quote(d.Name), advice);
      continue;
    }
    system::Device dev;
    dev.UDID = d.UDID;
    dev.Name = d.Name;
    dev.State = "Connected";
    // The prefix is the form iosMajor strips again: "iOS 17.4" reads as 17.
    dev.OS = "iOS " + d.ProductVersion;
    dev.Available = true;
    dev.Kind = system::KindDevice;
    out.Devices.push_back(std::move(dev));
  }
  return out;
}

// Takes the text up to the first dot or space, after an optional "iOS": "iOS 17.4" and "17.4" both
// give 17. Empty text or a part with anything but digits after its sign, such as "17b", gives 0.
int iosMajor(std::string_view os) {
  std::string s = base::TrimSpace(os);
  if (s.starts_with("iOS")) s = base::TrimSpace(std::string_view(s).substr(3));
  std::size_t cut = 0;
  while (cut < s.size() && s[cut] != '.' && !std::isspace(static_cast<unsigned char>(s[cut]))) ++cut;
  std::string_view num = std::string_view(s).substr(0, cut);
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return 0;
  long long v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // Tested after every digit, so v can't overflow while it grows, and what remains fits the int
    // returned below.
    if (v > 1'000'000'000LL) return 0;  // out of range reads as unreadable
  }
  return static_cast<int>(negative ? -v : v);
}

// iOS 16.7 gives false and 17.0 gives true. An unreadable version counts as 0 and so gives false.
bool NeedsTunnel(std::string_view os) { return iosMajor(os) > 16; }

base::Result<std::shared_ptr<DeviceAgent>> NewRealDeviceAgent(RealDeviceParams p) {
  if (!p.Backend) return Fail(base::Error("real device agent: nil backend"));
  if (p.WDAPort <= 0) return Fail(base::Error("real device agent: WDAPort must be set"));
  if (p.BundleID.empty()) return Fail(base::Error("real device agent: BundleID (installed WDA runner) must be set"));

  const int videoPort = p.VideoPort > 0 ? p.VideoPort : kDefaultVideoPort;
  const std::string url = p.WDAURL.empty() ? fmt::format("http://127.0.0.1:{}", p.WDAPort) : p.WDAURL;
  auto client = wda::Client::New(url);
  if (!client) return Fail(client.error());

  const std::string udid = p.Device.UDID;
  const int wdaPort = p.WDAPort;
  auto backend = p.Backend;

  auto prepare = [backend, udid, wdaPort, videoPort,
                  needsTunnel = p.NeedsTunnel](const ContextPtr& ctx) -> base::Result<PrepareCleanup> {
    UndoList undo;
    if (needsTunnel) {
      auto t = backend->StartTunnel(ctx, udid);
      if (!t) return Fail(base::Wrap(t.error(), "start userspace tunnel"));
      // The log says only what is there: a backend without a tunnel for the device hands out none, and Xcode's
      // test run connects the device itself.
      if (auto tunnel = *t) {
        undo.push_back([tunnel] { (void)tunnel->Close(); });
        const std::string what = tunnel->Describe();
        base::Logf(deviceTag(udid), "userspace tunnel up{}", what.empty() ? "" : " (" + what + ")");
      } else {
        base::Logf(deviceTag(udid),
                   "no userspace tunnel: no tunnel daemon serves the device, so Xcode's test run connects it itself");
      }
    }
    // Same port number on both sides, so the ports the runner knows (its HTTP port, its capture port) are the ones
    // the agent dials on loopback.
    auto wdaFwd = backend->Forward(ctx, udid, wdaPort, true);
    if (!wdaFwd) {
      runUndo(undo);
      return Fail(base::Wrap(wdaFwd.error(), fmt::format("forward WDA port {}", wdaPort)));
    }
    if (auto f = *wdaFwd) undo.push_back([f] { (void)f->Close(); });
    auto videoFwd = backend->Forward(ctx, udid, videoPort, true);
    if (!videoFwd) {
      runUndo(undo);
      return Fail(base::Wrap(videoFwd.error(), fmt::format("forward video port {}", videoPort)));
    }
    if (auto f = *videoFwd) undo.push_back([f] { (void)f->Close(); });
    base::Logf(deviceTag(udid), "forwards up (wda={} video={})", wdaPort, videoPort);
    return PrepareCleanup([undo = std::move(undo)]() mutable { runUndo(undo); });
  };

  SupervisorParams sp;
  sp.UDID = udid;
  sp.Launch = [backend, udid, bundleID = p.BundleID, wdaPort, videoPort](const ContextPtr& ctx) {
    system::TestLaunchSpec spec;
    spec.UDID = udid;
    spec.BundleID = bundleID;
    spec.Env = {{"USE_PORT", std::to_string(wdaPort)}};
    // A capture port other than the runner's default is passed on, so that the port forwarded is the one it serves.
    if (videoPort != kDefaultVideoPort) spec.Env["SCREEN_CAPTURE_SERVER_PORT"] = std::to_string(videoPort);
    return backend->LaunchTest(ctx, spec);
  };
  sp.Health = [c = *client](const ContextPtr& ctx) { return c->Status(ctx); };
  sp.Config = p.SupervisorConfig;
  sp.Metrics = base::metrics::Device(udid, p.Device.Name);
  sp.OnState = [tag = "wda " + base::ShortUDID(udid), wdaPort](SupervisorState s) {
    base::Logf(tag, "{} (device, port {})", String(s), wdaPort);
  };

  DeviceAgentParams ap;
  ap.Device = p.Device;
  ap.WDAURL = url;
  ap.Supervisor = NewSupervisor(std::move(sp));
  ap.Gateway = std::move(p.Gateway);
  ap.OrgKey = std::move(p.OrgKey);
  ap.NamePrefix = std::move(p.NamePrefix);
  ap.Country = std::move(p.Country);
  ap.Bitrate = p.Bitrate;
  ap.AdaptiveBitrate = p.AdaptiveBitrate;
  ap.MaxViewers = p.MaxViewers;
  ap.Verbose = false;
  // No capture source: the bridge uses the runner's own capture through the video forward. No app manager: app
  // commands for this device are answered as not available.
  ap.Prepare = std::move(prepare);
  // A phone plugged out and back in within one discovery interval is never missed by the manager: its agent ends
  // here, and the next discovery brings it up anew on the new attachment.
  ap.Watch = [backend, udid](const ContextPtr& ctx) { return backend->WatchAttachment(ctx, udid); };
  ap.OnStop = std::move(p.OnStop);
  return NewDeviceAgent(std::move(ap));
}

}  // namespace nolvo::agent
