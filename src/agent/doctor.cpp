#include "agent/doctor.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agent/ports.h"
#include "agent/real_device.h"
#include "base/net.h"
#include "base/text.h"
#include "config/config.h"

namespace nolvo::agent {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

std::string byteSize(std::uintmax_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1024 * 1024));
}

// The sizes of agent.log and the runners' logs, each with its rotated files, and how they rotate.
std::string describeLogs(const std::string& dir, const system::RotationLimits& limits) {
  std::uintmax_t agent = 0, agent_old = 0, runners = 0;
  int agent_files = 0, runner_files = 0;
  bool current = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    const auto size = it->is_regular_file(sec) ? it->file_size(sec) : 0;
    if (sec) continue;
    if (name == "agent.log") {
      current = true;
      agent = size;
    } else if (name.rfind("agent.log.", 0) == 0) {
      ++agent_files;
      agent_old += size;
    } else if (name.rfind("wda-", 0) == 0 && name.find(".log") != std::string::npos) {
      ++runner_files;
      runners += size;
    }
  }
  std::string out = current ? "agent.log " + byteSize(agent) : "no agent.log yet";
  if (agent_files > 0) out += fmt::format(" ({} earlier, {})", agent_files, byteSize(agent_old));
  out += runner_files > 0 ? fmt::format("; runner logs {} files, {}", runner_files, byteSize(runners))
                          : std::string("; no runner logs yet");
  return out + fmt::format("; each rotates at {} keeping {}", byteSize(static_cast<std::uintmax_t>(limits.max_bytes)),
                           limits.keep);
}

constexpr int kDefaultPortBase = 8100;
constexpr auto kGatewayDialLimit = 5s;

// Tries a single resolved address. The connect is started without waiting for it and poll then
// waits for its outcome, so the caller's deadline bounds the wait instead of the system's own
// connect timeout. The descriptor is closed on every path after it was opened, success included,
// because only reachability matters.
Status connectWithin(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  int fd = base::OpenSocket(ai.ai_family, ai.ai_socktype, ai.ai_protocol, true);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // close may overwrite errno, so the reason for the failure is saved first.
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "connect"));
  }
  if (rc != 0) {
    for (;;) {
      // The remaining time is worked out afresh on each round, so an interrupted poll doesn't
      // extend the total wait. The cast drops fractions: with 0.4 ms left the result is 0 and
      // counts as a timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        ::close(fd);
        return Fail(Error("i/o timeout"));
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      // A return from poll only says that the attempt has ended, not how. SO_ERROR holds the
      // outcome: 0 when connected, otherwise the errno of the refused or failed connect.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        ::close(fd);
        return Fail(Error::FromErrno(soerr, "connect"));
      }
      break;
    }
  }
  ::close(fd);
  return {};
}

// Whether path can be examined; isDir tells whether it is a directory.
bool statPath(const std::string& path, bool* isDir = nullptr) {
  struct stat st{};
  // False covers a missing path as well as one that stat may not reach; isDir is then left
  // untouched.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (isDir) *isDir = S_ISDIR(st.st_mode);
  return true;
}

}  // namespace

Status dialTCP(const std::string& network, const std::string& address, std::chrono::nanoseconds limit) {
  // One deadline is shared by the addresses tried below. With a limit of 5 s, a first address that
  // takes 3 s to fail leaves about 2 s for the rest.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  std::string host, port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    // An IPv6 host has colons of its own, so the port is looked for only behind the bracket.
    // "[::1]:80" has its bracket at index 4, which gives host "::1" and port "80"; getaddrinfo
    // wants the host without brackets.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return Fail(base::Errorf("dial {} {}: missing port in address", network, address));
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return Fail(base::Errorf("dial {} {}: missing port in address", network, address));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail(base::Errorf("dial {}: lookup {}: {}", network, host, ::gai_strerror(rc)));
  std::optional<Error> first;
  // A name can resolve to several addresses, IPv6 and IPv4 alike; the first that connects settles
  // the matter. When none does, the error of the first one tried is reported.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto st = connectWithin(*ai, deadline);
    if (st) {
      ::freeaddrinfo(res);
      return {};
    }
    if (!first) first = st.error();
  }
  ::freeaddrinfo(res);
  return Fail(base::Wrapf(first.value_or(Error("no address")), "dial {} {}: {}", network, address,
                          first ? first->message() : std::string("no address")));
}

Result<std::string> gatewayDialAddr(const std::string& gatewayURL) {
  auto u = boost::urls::parse_uri_reference(gatewayURL);
  if (!u) return Fail(base::Errorf("parse {}: {}", base::Quote(gatewayURL), u.error().message()));
  std::string host = u->host_address();
  // The parser also accepts relative references, so text such as "host/path" parses without an
  // authority and has to be turned down here.
  if (!u->has_authority() || host.empty()) return Fail(Error("no host"));
  if (u->has_port() && !u->port().empty()) return std::string(u->encoded_host_and_port());
  std::string scheme = base::ToLower(u->scheme());
  std::string port = scheme == "wss" || scheme == "https" ? "443" : "80";
  // host_address gives an IPv6 literal without its brackets. They are put back so that dialTCP can
  // tell the host's colons from the one before the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string keyHint(const std::string& key) {
  if (key.size() <= 8) return key;
  return key.substr(0, 8) + "\u2026";
}

std::string deviceAdvice(const system::Preflight& p, const std::string& bundleID) {
  if (!p.Present) return "not present on usbmux (reconnect the cable)";
  if (!p.Paired) {
    if (!p.Advice.empty()) return p.Advice;
    return "not paired \u2014 confirm the Trust dialog on the iPhone, then unlock it";
  }
  if (!p.DeveloperMode)
    return "Developer Mode off \u2014 enable Settings \u25B8 Privacy & Security \u25B8 Developer Mode, then reboot";
  // The gate holds the phone back before any bring-up, so nothing mounts the image for the user: say how to.
  if (!p.DDIMounted) {
    const int major = iosMajor(p.ProductVersion);
    if (major >= 17)
      return "personalized Developer Disk Image not mounted — with the iPhone unlocked, open Xcode ▸ Window "
             "▸ Devices and Simulators and select it (Xcode mounts the image), then run `nolvo-ios doctor` again";
    const std::string version = major > 0 ? fmt::format("{}.x", major) : std::string("<iOS version>");
    return "Developer Disk Image not mounted — with the iPhone unlocked, open Xcode ▸ Window ▸ Devices "
           "and Simulators and select it (Xcode mounts the image), or mount it with `ideviceimagemounter "
           "DeveloperDiskImage.dmg DeveloperDiskImage.dmg.signature` from Xcode's "
           "iPhoneOS.platform/DeviceSupport/" + version + " folder";
  }
  return "WDA runner " + bundleID +
         " not installed \u2014 run `nolvo-ios wda build --team <TEAM_ID>` (builds, signs and installs it)";
}

std::vector<Check> doctorSimPorts(const base::ContextPtr& ctx, system::Lister& sims, int base,
                                  const PortProbe& probe, int agentPid, const std::map<std::string, int>& agentPorts) {
  auto all = sims.ListDevices(ctx);
  if (!all) return {{"sim-ports", false, "cannot list simulators: " + all.error().message()}};
  auto booted = system::BootedIOS(*all);
  if (booted.empty()) return {{"sim-ports", true, "no booted iOS simulators (nothing to serve yet)"}};
  std::vector<Check> out;
  if (agentPid > 0) {
    // A running agent hands out ports in the order it meets devices (iPhones included), from its own base: what
    // it gave is known, what it has not given yet is not.
    for (const auto& d : booted) {
      if (auto it = agentPorts.find(d.UDID); it != agentPorts.end()) {
        out.push_back({"sim-port:" + d.Name, true,
                       fmt::format("port {} in use by the running agent (pid {}) for {}", it->second, agentPid,
                                   d.UDID)});
      } else {
        out.push_back({"sim-port:" + d.Name, true,
                       fmt::format("port unknown: the running agent (pid {}) has given {} none yet", agentPid,
                                   d.UDID)});
      }
    }
    return out;
  }
  for (std::size_t i = 0; i < booted.size(); ++i) {
    int port = base + static_cast<int>(i);
    const auto& d = booted[i];
    if (probe(port)) {
      out.push_back({"sim-port:" + d.Name, true, fmt::format("port {} free for {}", port, d.UDID)});
    } else {
      out.push_back({"sim-port:" + d.Name, false, fmt::format("port {} busy (another WDA?) for {}", port, d.UDID)});
    }
  }
  return out;
}

std::vector<Check> doctorRealDevices(const base::ContextPtr& ctx, system::DeviceBackend* backend,
                                     const std::string& bundleID) {
  if (!backend) return {};
  auto devs = backend->ListDevices(ctx);
  if (!devs)
    return {{"devices", false, "cannot list usb devices (is usbmuxd/Xcode present?): " + devs.error().message()}};
  if (devs->empty()) return {{"devices", true, "no physical devices connected"}};
  std::vector<Check> out;
  for (const auto& d : *devs) {
    std::string name = "device:" + d.Name;
    auto p = backend->Preflight(ctx, d.UDID, bundleID);
    if (!p) {
      out.push_back({name, false, "preflight failed: " + p.error().message()});
    } else if (p->Ready()) {
      const int major = iosMajor(p->ProductVersion);
      // Which tunnel serves an iOS 17+ phone: the daemon's, or none, and then Xcode's test run connects it.
      const std::string tunnel =
          !p->NeedsTunnel      ? "no tunnel needed"
          : !p->Tunnel.empty() ? "userspace tunnel: " + p->Tunnel
                               : "no userspace tunnel (no tunnel daemon serves it): Xcode's test run connects it";
      out.push_back({name, true,
                     fmt::format("ready \u2014 iOS {}, paired, {}, DDI mounted, WDA installed, {}", p->ProductVersion,
                                 major > 0 && major < 16 ? "no Developer Mode before iOS 16" : "Developer Mode on",
                                 tunnel)});
    } else {
      out.push_back({name, false, deviceAdvice(*p, bundleID)});
    }
  }
  return out;
}

std::vector<Check> Doctor(const DoctorInputs& in) {
  auto ctx = in.Ctx ? in.Ctx : base::Context::Background();
  const auto& cfg = in.Config;
  std::vector<Check> out;

  std::string key = cfg.EffectiveOrgKey();
  if (key.empty()) {
    out.push_back({"config", false, "no org key \u2014 run `nolvo-ios login`"});
  } else if (!config::ValidKeyShape(key)) {
    out.push_back({"config", false, "org key does not look like a nlv_ key"});
  } else {
    out.push_back({"config", true, "org key present (" + keyHint(key) + ")"});
  }

  if (auto r = in.Exec->Output(ctx, "xcrun", {"--find", "simctl"}); !r) {
    out.push_back({"xcrun/simctl", false, "xcrun could not locate simctl: " + r.error().message()});
  } else {
    out.push_back({"xcrun/simctl", true, "xcrun + simctl available"});
  }

  if (cfg.WDAXCTestRun.empty()) {
    out.push_back({"xctestrun", false,
                   "wda_xctestrun not set \u2014 run `nolvo-ios wda setup` (builds the bundled WebDriverAgent for "
                   "simulators)"});
  } else if (!statPath(cfg.WDAXCTestRun)) {
    out.push_back({"xctestrun", false, "not found: " + cfg.WDAXCTestRun});
  } else {
    out.push_back({"xctestrun", true, cfg.WDAXCTestRun});
  }

  if (in.SimVideoPath.empty()) {
    out.push_back({"sim-video", true,
                   "nolvo-sim-video not installed \u2014 simulators will use WDA screencapture video (lower fps)"});
  } else {
    bool dir = false;
    if (!statPath(in.SimVideoPath, &dir) || dir) {
      out.push_back({"sim-video", false, "capturer not found: " + in.SimVideoPath});
    } else {
      out.push_back({"sim-video", true, in.SimVideoPath});
    }
  }

  // Without these no viewer can connect; the agent would only find out viewer by viewer.
  auto missing = in.Media ? in.Media() : bridge::MissingMediaElements();
  if (missing.empty()) {
    out.push_back({"webrtc", true, "GStreamer WebRTC elements present"});
  } else {
    out.push_back({"webrtc", false, "missing GStreamer elements: " + bridge::DescribeMissing(missing) +
                                        " \u2014 no viewer can connect"});
  }

  std::string url = cfg.EffectiveGatewayURL();
  if (auto addr = gatewayDialAddr(url); !addr) {
    out.push_back({"gateway", false, "unparseable gateway url " + url + ": " + addr.error().message()});
  } else {
    DialFunc dial = in.Dial ? in.Dial : DialFunc(dialTCP);
    if (auto st = dial("tcp", *addr, kGatewayDialLimit); !st) {
      out.push_back({"gateway", false, "cannot reach " + *addr + ": " + st.error().message()});
    } else {
      out.push_back({"gateway", true, "reachable at " + *addr});
    }
  }

  PortProbe probe = in.Probe ? in.Probe : PortProbe(tcpFree);
  auto sims = doctorSimPorts(ctx, *in.Simulators, in.PortBase == 0 ? kDefaultPortBase : in.PortBase, probe,
                             in.AgentPid, in.AgentPorts);
  out.insert(out.end(), sims.begin(), sims.end());
  auto devs = doctorRealDevices(ctx, in.Backend, cfg.EffectiveWDABundleID());
  out.insert(out.end(), devs.begin(), devs.end());
  out.push_back({"logs", true, describeLogs(in.LogDir.empty() ? config::Dir().value_or("") : in.LogDir, in.Logs)});
  if (!in.AgentMetrics.empty()) {
    out.push_back({"metrics", true, fmt::format("served at http://{}/metrics by the running agent (pid {})",
                                                in.AgentMetrics, in.AgentPid)});
  } else {
    out.push_back({"metrics", true, "off \u2014 start the agent with --metrics-addr 127.0.0.1:9464 to serve them"});
  }
  return out;
}

}  // namespace nolvo::agent
