// The agent run: wires every subsystem together and serves the host's devices until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <thread>

#include "agent/background.h"
#include "agent/device_agent.h"
#include "agent/manager.h"
#include "agent/ports.h"
#include "agent/real_device.h"
#include "agent/supervisor.h"
#include "base/env.h"
#include "base/log.h"
#include "base/metrics.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/udid.h"
#include "bridge/apps.h"
#include "bridge/session.h"
#include "cli/agent_ports.h"
#include "cli/commands.h"
#include "cli/logs.h"
#include "cli/metrics_endpoint.h"
#include "config/config.h"
#include "iosbackend/backend.h"
#include "simvideo/controller.h"
#include "simvideo/resolve.h"
#include "system/backend.h"
#include "system/exec.h"
#include "system/simctl.h"
#include "system/writer.h"
#include "wda/client.h"

namespace nolvo::cli {

using base::Fail;
using base::Logf;
using base::Status;

namespace {

constexpr int kDefaultPortBase = 8100;
constexpr int kDefaultMaxViewers = 10;
// Ceiling in bits per second for simulators captured by the helper: the flag's default of 6000000
// becomes 2500000 there. Physical devices, and simulators without the helper, keep the requested
// value.
constexpr int kHelperBitrateCap = 2'500'000;

// Takes an optional sign followed by digits only, with no spaces, so callers trim first. "+12"
// gives 12 and "-5" gives -5; "", "-" and "1a" give nullopt.
std::optional<int> parseDecimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so v never grows past about ten times the limit and cannot
    // overflow however long the text is. 1000000000 is still accepted, and it fits the int
    // returned below.
    if (v > 1'000'000'000LL) return std::nullopt;
  }
  return static_cast<int>(s[0] == '-' ? -v : v);
}

// Unset or blank gives the default silently; a value that is not a number from 1 to 59999 is
// logged and gives the default as well, so a typo does not stop the agent.
int portBase() {
  const char* name = "NOLVO_WDA_PORT_BASE";
  std::string v = base::TrimSpace(base::Getenv(name));
  if (v.empty()) return kDefaultPortBase;
  auto n = parseDecimal(v);
  if (n && *n >= 1 && *n <= 59999) {
    Logf("main", "WDA port base = {} (from {})", *n, name);
    return *n;
  }
  Logf("main", "ignoring invalid {}={} (want 1..59999)", name, base::Quote(v));
  return kDefaultPortBase;
}

}  // namespace

// Without a config directory this is a path relative to the working directory, so callers get a
// usable string and no error to handle.
std::string pairRecordsDir() {
  auto dir = config::Dir();
  return dir ? *dir + "/pairrecords" : std::string("pairrecords");
}

namespace {

// Every viewer costs the process sockets and event descriptors, and the WebRTC stack of this platform does not
// give all of them back when a viewer leaves: a long-running agent needs more than the usual soft limit.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rlim_t want = rl.rlim_max;
#ifdef OPEN_MAX
  // macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited, so the
  // request is cut down to it.
  if (want > static_cast<rlim_t>(OPEN_MAX)) want = OPEN_MAX;
#endif
  // The cut may land at or below the present soft limit; the limit is only ever raised here, not
  // lowered.
  if (want > rl.rlim_cur) {
    rl.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

// Accepts 1 to 64 with blanks around it: " 64 " gives 64, while "0", "65" and "" give nullopt.
std::optional<int> parseMaxViewers(const std::string& text) {
  auto n = parseDecimal(base::TrimSpace(text));
  if (!n || *n < 1 || *n > 64) return std::nullopt;
  return n;
}

namespace {

// Creates the config directory if needed, so the log can be opened on a first run. Nullopt means
// there is no place for the file.
std::optional<std::string> wdaLogPath(const std::string& udid) {
  auto dir = config::Dir();
  if (!dir) return std::nullopt;
  if (!config::MkdirAll(*dir)) return std::nullopt;
  return *dir + "/wda-" + base::ShortUDID(udid) + ".log";
}

}  // namespace

// Uses the limits stored by SetRunLogLimits, which must be set before the first runner log is
// opened. A failure gives a null writer, and the factory carries on with it: a missing log does
// not keep a simulator from being served.
system::WriterPtr openWDALog(const std::string& udid) {
  auto path = wdaLogPath(udid);
  if (!path) return nullptr;
  auto w = system::RotatingFileWriter::Open(*path, RunLogLimits());
  if (!w) return nullptr;
  return *w;
}

namespace {

// The factory's branch for physical devices. The bitrate is not lowered: the runner's own capture is the source.
// Each device gets its own capture port: the forwards bind the same port number on the host as on the device, so
// a fixed one would let only one physical device be served at a time.
base::Result<std::shared_ptr<agent::AgentRunner>> realDeviceAgent(
    const config::Config& cfg, const std::string& org_key, const std::string& gateway,
    std::shared_ptr<agent::PortAllocator> ports, system::DeviceBackendPtr backend, int bitrate,
    const system::Device& d, bool adaptive, int max_viewers, std::shared_ptr<AgentPortBook> book) {
  auto port = ports->Acquire();
  if (!port) return Fail(port.error());
  const int p = *port;
  // The device needs both ports or none, so the first one goes back if the second cannot be had.
  auto video_port = ports->Acquire();
  if (!video_port) {
    ports->Release(p);
    return Fail(video_port.error());
  }
  const int vp = *video_port;
  agent::RealDeviceParams rp;
  rp.Backend = std::move(backend);
  rp.Device = d;
  rp.WDAPort = p;
  rp.VideoPort = vp;
  rp.BundleID = cfg.EffectiveWDABundleID();
  rp.Gateway = gateway;
  rp.OrgKey = org_key;
  rp.NamePrefix = cfg.DeviceNamePrefix;
  rp.Country = cfg.DeviceCountry;
  rp.Bitrate = bitrate;
  rp.AdaptiveBitrate = adaptive;
  rp.MaxViewers = max_viewers;
  rp.NeedsTunnel = agent::NeedsTunnel(d.OS);
  rp.SupervisorConfig = agent::DefaultSupervisorConfig();
  // Undoes everything taken for this device, both when construction fails and when the agent
  // stops. It holds copies of the ports and the udid because it outlives this call. The book entry
  // goes before the ports are freed, so the book does not show a port for this device that another
  // may already have.
  auto release = [ports, p, vp, book, udid = d.UDID] {
    if (book) book->Remove(udid);
    ports->Release(p);
    ports->Release(vp);
  };
  rp.OnStop = release;
  // rp is moved away here, but its OnStop got a copy of release, so the local one still works on
  // the failure path.
  auto made = agent::NewRealDeviceAgent(std::move(rp));
  if (!made) {
    release();
    return Fail(made.error());
  }
  // Entered only once the agent exists. The numbers are its WDA port and its capture port.
  if (book) book->Set(d.UDID, {"device", p, vp});
  return std::static_pointer_cast<agent::AgentRunner>(*made);
}

// Returns the function the manager calls to make an agent for one device. Physical devices go to
// realDeviceAgent; a simulator gets one port, a WDA client and a supervisor on it, and a capture
// controller if the helper was found. The port belongs to the agent from then on and returns to
// the allocator through OnStop.
agent::AgentFactory agentFactory(const config::Config& cfg, const std::string& org_key, const std::string& gateway,
                          std::shared_ptr<agent::PortAllocator> ports, system::DeviceBackendPtr backend, int bitrate,
                          bool adaptive, int max_viewers, system::ExecPtr exec, const std::string& helper,
                          std::shared_ptr<AgentPortBook> book) {
  auto simctl = system::NewSimctl(exec);
  auto apps = bridge::SimctlAppManager(simctl);
  // Captures by value: the parameters taken by reference are copied into the function, which can
  // therefore be called after this one has returned.
  return [=](const system::Device& d) -> base::Result<std::shared_ptr<agent::AgentRunner>> {
    if (d.Kind == system::KindDevice) {
      return realDeviceAgent(cfg, org_key, gateway, ports, backend, bitrate, d, adaptive, max_viewers, book);
    }
    // Tested before a port is taken, so this return has nothing to give back.
    if (cfg.WDAXCTestRun.empty()) {
      return Fail(base::Error("wda_xctestrun not configured — run `nolvo-ios wda setup` (details: `nolvo-ios doctor`)"));
    }
    auto port = ports->Acquire();
    if (!port) return Fail(port.error());
    std::string url = fmt::format("http://127.0.0.1:{}", *port);
    auto client = wda::Client::New(url);
    if (!client) {
      ports->Release(*port);
      return Fail(client.error());
    }
    system::WriterPtr log = openWDALog(d.UDID);
    std::string udid = d.UDID;
    std::string xctestrun = cfg.WDAXCTestRun;
    int p = *port;
    agent::SupervisorParams sp;
    sp.UDID = udid;
    // Holds the port, launch spec and log by value, so each launch the supervisor makes uses the
    // same port, which the client's URL also points at.
    sp.Launch = [exec, udid, p, xctestrun, log](const base::ContextPtr& ctx) {
      return exec->Start(ctx, agent::BuildWDASpec(udid, p, xctestrun, log));
    };
    std::shared_ptr<wda::Client> c = *client;
    sp.Health = [c](const base::ContextPtr& ctx) { return c->Status(ctx); };
    sp.Config = agent::DefaultSupervisorConfig();
    sp.Metrics = base::metrics::Device(d.UDID, d.Name);
    sp.OnState = [udid, p](agent::SupervisorState s) { Logf("wda " + udid, "{} (port {})", agent::String(s), p); };

    agent::DeviceAgentParams ap;
    ap.Device = d;
    ap.WDAURL = url;
    ap.Supervisor = agent::NewSupervisor(std::move(sp));
    ap.Gateway = gateway;
    ap.OrgKey = org_key;
    ap.NamePrefix = cfg.DeviceNamePrefix;
    ap.Country = cfg.DeviceCountry;
    ap.Bitrate = bitrate;
    // With no helper, Capture stays unset and the bitrate is not lowered.
    if (!helper.empty() && d.Kind == system::KindSimulator) {
      // The helper's output joins the agent's log: standard error, which is agent.log when detached.
      auto logs = std::make_shared<system::FileWriter>(STDERR_FILENO, false);
      auto capture = simvideo::NewController(exec, helper, udid, logs);
      capture->SetMetricLabels(base::metrics::Device(d.UDID, d.Name));
      ap.Capture = capture;
      if (ap.Bitrate > kHelperBitrateCap) ap.Bitrate = kHelperBitrateCap;
    }
    ap.AdaptiveBitrate = adaptive;
    ap.MaxViewers = max_viewers;
    ap.Verbose = false;
    ap.Apps = apps;
    // The runner's log file closes with the last launch description holding it.
    ap.OnStop = [ports, p, book, udid] {
      if (book) book->Remove(udid);
      ports->Release(p);
    };
    // The 0 stands where a physical device has its capture port; a simulator takes only one port
    // from the allocator.
    if (book) book->Set(udid, {"simulator", p, 0});
    return std::static_pointer_cast<agent::AgentRunner>(agent::NewDeviceAgent(std::move(ap)));
  };
}

}  // namespace

// Like portBase, unset or blank is silent and a bad value is logged and replaced by the default.
// The log quotes the untrimmed text, so stray characters can be seen.
int maxViewers() {
  const char* name = "NOLVO_MAX_VIEWERS";
  std::string raw = base::Getenv(name);
  if (base::TrimSpace(raw).empty()) return kDefaultMaxViewers;
  if (auto n = parseMaxViewers(raw)) {
    Logf("main", "max viewers = {} (from {})", *n, name);
    return *n;
  }
  Logf("main", "ignoring invalid {}={} (want 1..64); using default {}", name, base::Quote(raw), kDefaultMaxViewers);
  return kDefaultMaxViewers;
}

// The order of the locals matters as much as the order of the steps: each guard runs on every
// return below it, in reverse order of declaration. What must last longest, the log holder above
// all, is therefore set up first.
Status runAgentHere(Command& cmd, const config::Config& cfg, const std::vector<std::string>& udids) {
  const auto limits = LogLimits(cfg, cmd.GetString("log-max-size"), cmd.GetString("log-keep"));
  // Before any log is opened, since openWDALog reads these limits.
  SetRunLogLimits(limits);
  auto log_holder = TakeOverAgentLog(limits);
  // Not fatal: the agent then keeps logging to the file it was given, without rotation.
  if (!log_holder) Logf("main", "agent.log stays unrotated: {}", log_holder.error());
  std::unique_ptr<MetricsEndpoint> metrics;
  if (const std::string addr = cmd.GetString("metrics-addr"); !base::TrimSpace(addr).empty()) {
    auto m = StartMetrics(addr, cmd.GetBool("metrics-allow-remote"));
    // A metrics address that was asked for but cannot be served ends the run, and does so before
    // the pidfile is written.
    if (!m) return Fail(m.error());
    metrics = std::move(*m);
    Logf("main", "metrics: serving /metrics on {} (port {})", base::TrimSpace(addr), metrics->Port());
  }
  (void)agent::WritePidfile(static_cast<int>(::getpid()));
  struct RemovePid {
    ~RemovePid() { (void)agent::RemovePidfile(); }
  } remove_pid;

  auto ctx = base::Context::WithCancel(base::Context::Background());
  base::SignalWatcher signals(ctx);
  raiseDescriptorLimit();
  // Meanwhile the devices are found and their runners start, so the first viewer does not wait for it.
  std::thread media([] { bridge::PrepareMediaStack(); });
  // A std::thread destroyed while still joinable terminates the process, so the join sits in a
  // destructor.
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join_media{media};

  if (cfg.WDAXCTestRun.empty()) {
    Logf("main",
         "note: wda_xctestrun not set — simulators cannot be served until you run `nolvo-ios wda setup` (physical "
         "devices are unaffected)");
  }
  auto ports = agent::NewPortAllocator(portBase());
  // The ports handed out, for `list` and `doctor`; gone with the agent.
  std::shared_ptr<AgentPortBook> book;
  if (auto path = AgentPortsPath()) {
    book = std::make_shared<AgentPortBook>(*path, static_cast<int>(::getpid()));
    book->Publish();
    // The address carries the port really taken, so a reader of the book can reach an endpoint
    // asked for with port 0.
    if (metrics) book->SetMetrics(metrics->Address());
  }
  // The factory and the agents' stop handlers hold references to the book too, so it is closed
  // explicitly instead of waiting for the last one to go. Without a path for the file, book stays
  // null, which is why its users test it first.
  struct CloseBook {
    std::shared_ptr<AgentPortBook>& b;
    ~CloseBook() {
      if (b) b->Close();
    }
  } close_book{book};
  // One backend for every physical device: it keeps the devices' tunnels.
  auto backend = iosbackend::New(pairRecordsDir());
  int bitrate = static_cast<int>(cmd.GetInt("video-bitrate"));  // range checked by the root's action
  bool adaptive = cmd.GetBool("adaptive-bitrate");
  int viewers = maxViewers();
  std::string exe;
  // If the executable's path is unknown, exe stays empty and the resolver has only the configured
  // path to go by.
  if (auto e = base::ExecutablePath()) exe = *e;
  std::string helper = simvideo::ResolveBinary(cfg.SimVideoBin, exe);
  if (!helper.empty()) {
    Logf("main", "simulator host video capture: {}", helper);
  } else {
    Logf("main",
         "note: nolvo-sim-video not found (config sim_video / --sim-video, or install it next to this binary) — "
         "simulators fall back to WDA screencapture video");
  }
  std::string gateway = cfg.EffectiveGatewayURL();
  auto exec = system::NewOSExec();
  agent::ManagerParams mp;
  mp.Simctl = system::NewSimctl(exec);
  mp.NewAgent =
      agentFactory(cfg, cfg.EffectiveOrgKey(), gateway, ports, backend, bitrate, adaptive, viewers, exec, helper, book);
  // Shares the backend with the factory, so finding devices and serving them use the same tunnels.
  mp.Devices = agent::NewRealDeviceSource(backend, cfg.EffectiveWDABundleID());
  mp.PollEvery = std::chrono::seconds(10);
  mp.OnAgentExit = [](const std::string& udid, const base::Error& e) {
    Logf("main", "device {} stopped: {}", udid, e);
  };
  auto manager = agent::NewManager(std::move(mp));

  if (!udids.empty()) {
    Logf("main", "nolvo-ios agent starting: {} requested device(s), gateway={}", udids.size(), gateway);
  } else {
    Logf("main", "nolvo-ios agent starting: all booted simulators, gateway={}", gateway);
  }
  (void)manager->Run(ctx, udids);
  // Whatever Run returned, the command succeeds. Then the guards unwind: the port book closes, the
  // media thread is joined, the pidfile is removed, the metrics endpoint stops, and the log holder
  // drains last.
  Logf("main", "nolvo-ios agent stopped");
  return {};
}

namespace {
// A function-local static is built on first use, so it does not depend on the initialization order
// of other globals.
std::vector<std::string>& processArgs() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

// Has to be called before the root command executes, as main does; otherwise runAgentDetached
// would hand an empty list to the copy it starts.
void SetProcessArgs(std::vector<std::string> args) { processArgs() = std::move(args); }

Status runAgentDetached() {
  const std::vector<std::string>& args = processArgs();
  // Only a pidfile that can be read and names a running process blocks the start; a failed check
  // counts as not running.
  if (auto st = agent::RunningPidfile(); st && st->running) {
    return Fail(base::Errorf("agent already running (pid {}); run `nolvo-ios stop` first", st->pid));
  }
  auto exe = base::ExecutablePath();
  if (!exe) return Fail(base::Error("cannot find executable path"));
  auto r = agent::Detach(*exe, args);
  if (r.err) return Fail(*r.err);
  auto dir = config::Dir();
  std::printf("nolvo-ios agent detached (pid %d); logs: %s/agent.log\n", r.pid, dir ? dir->c_str() : "");
  std::fflush(stdout);
  return {};
}

}  // namespace nolvo::cli
