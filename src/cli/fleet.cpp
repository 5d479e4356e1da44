// The fleet commands (list, stop, doctor) and the launchd service commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/background.h"
#include "agent/doctor.h"
#include "base/context.h"
#include "base/env.h"
#include "base/http.h"
#include "base/text.h"
#include "cli/agent_ports.h"
#include "cli/logs.h"
#include "cli/commands.h"
#include "config/config.h"
#include "iosbackend/backend.h"
#include "simvideo/resolve.h"
#include "system/backend.h"
#include "system/exec.h"
#include "system/simctl.h"

namespace nolvo::cli {

using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

// Carries out the list, stop, doctor and launchd service commands by gathering state from simctl,
// the device backend and the agent pidfile, then printing it to stdout. Runner ports are assumed,
// not looked up: list gives the booted iOS simulators 8100, 8101 and so on in the order BootedIOS
// returns them, then asks wdaHealthy whether something answers there. The doctor checks receive
// the same base port, so the two commands agree on where a runner should be. Failures go back to
// the caller as a Status.
constexpr int kAssumedPortBase = 8100;

// Width in code points, as the column aligner and the name padding count it.
std::size_t runeCount(std::string_view s) {
  // The second value of DecodeRune is the byte length of the code point at i, so a two-byte "é"
  // moves i by two and n by one.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += base::DecodeRune(s, i).second;
    ++n;
  }
  return n;
}

std::string padRight(const std::string& s, std::size_t width) {
  std::size_t n = runeCount(s);
  // Text already at or past the width comes back whole, so a long name shifts its row instead of
  // being cut.
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Rows of cells; every cell but a row's last is padded to its column's widest cell plus 2 blanks.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    // A row's last cell is not measured, so a long one widens nothing. With a 36-character UDID
    // under the "UDID" header, width[0] becomes 36 and the next column starts at offset 38.
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], runeCount(r[i]));
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) out += i + 1 < r.size() ? padRight(r[i], width[i] + 2) : r[i];
    out += "\n";
  }
  return out;
}

// The device-services backend, with the agent's pairing-record directory.
system::DeviceBackendPtr deviceBackend() { return iosbackend::New(pairRecordsDir()); }

}  // namespace

bool wdaHealthy(int port) {
  base::HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/status", port);
  auto r = base::HttpDo(base::Context::WithTimeout(base::Context::Background(), 500ms), req);
  // A failed request, a timeout and a status other than 200 all read as false. listAction probes
  // one simulator after another, so each silent one can add about half a second.
  return r && r->status == 200;
}

Status listAction(Command& cmd) {
  auto ctx = base::Context::Background();
  auto simctl = system::NewSimctl(system::NewOSExec());
  auto all = simctl->ListDevices(ctx);
  if (!all) return Fail(all.error());
  // The ports a running agent published are the ones its runners answer on; without one, the i-th booted
  // simulator is assumed on 8100 + i, as a fresh run with the default base would give it.
  std::map<std::string, int> port_of;
  const auto published = ReadAgentPorts();
  if (published) {
    for (const auto& [udid, p] : published->ByUDID) port_of[udid] = p.WDA;
  } else {
    auto booted = system::BootedIOS(*all);
    for (std::size_t i = 0; i < booted.size(); ++i) port_of[booted[i].UDID] = kAssumedPortBase + static_cast<int>(i);
  }
  auto agentState = [&](const std::string& udid) {
    auto port = port_of.find(udid);
    return port != port_of.end() && wdaHealthy(port->second) ? "running" : "-";
  };

  std::vector<std::vector<std::string>> rows{{"UDID", "NAME", "TYPE", "OS", "STATE", "AGENT"}};
  for (const auto& d : *all) {
    if (!d.IsIOS()) continue;
    rows.push_back({d.UDID, d.Name, "simulator", d.OS, d.State, agentState(d.UDID)});
  }
  if (auto cfg = resolveConfig(cmd); cfg) {
    auto backend = deviceBackend();
    if (auto devs = backend->ListDevices(ctx); devs) {
      for (const auto& d : *devs) {
        auto p = backend->Preflight(ctx, d.UDID, cfg->EffectiveWDABundleID());
        rows.push_back({d.UDID, d.Name, "device", "iOS " + d.ProductVersion,
                        p && p->Ready() ? "ready" : "not ready", agentState(d.UDID)});
      }
    }
  }
  std::string table = alignColumns(rows);
  if (std::fwrite(table.data(), 1, table.size(), stdout) != table.size() || std::fflush(stdout) != 0)
    return Fail(base::Error::FromErrno(errno, "write /dev/stdout"));
  return {};
}

Status stopAction(Command& cmd) {
  if (cmd.Args().size() == 1) {
    return Fail(base::Error(
        "per-device stop is not available in this phase (no agent control socket yet); run `nolvo-ios stop` to stop "
        "the whole node"));
  }
  // Read before StopDetached, so the pid to report is known whatever the stop does to the pidfile.
  auto found = agent::RunningPidfile();
  if (auto st = agent::StopDetached(); !st) return st;
  if (found && found->running) {
    std::printf("Signalled agent (pid %d) to stop.\n", found->pid);
  } else {
    std::printf("No running agent found.\n");
  }
  return {};
}

Status doctorAction(Command& cmd) {
  auto cfg = resolveConfig(cmd);
  if (!cfg) return Fail(cfg.error());
  auto exec = system::NewOSExec();
  auto simctl = system::NewSimctl(exec);
  agent::DoctorInputs in;
  in.Ctx = base::Context::Background();
  in.Config = *cfg;
  in.Exec = exec.get();
  in.Simulators = simctl.get();
  auto backend = deviceBackend();
  in.Backend = backend.get();
  in.PortBase = kAssumedPortBase;
  if (auto published = ReadAgentPorts()) {
    in.AgentPid = published->Pid;
    for (const auto& [udid, p] : published->ByUDID) in.AgentPorts[udid] = p.WDA;
    in.AgentMetrics = published->Metrics;
  }
  in.Logs = LogLimits(*cfg, cmd.GetString("log-max-size"), cmd.GetString("log-keep"));
  auto exe = base::ExecutablePath();
  in.SimVideoPath = simvideo::ResolveBinary(cfg->SimVideoBin, exe ? *exe : "");
  bool failed = false;
  for (const auto& c : agent::Doctor(in)) {
    std::printf("[%s] %s %s\n", c.Pass ? "PASS" : "FAIL", padRight(c.Name, 16).c_str(), c.Detail.c_str());
    failed |= !c.Pass;
  }
  std::fflush(stdout);
  if (failed) return Fail(base::Error("doctor found problems"));
  return {};
}

Status serviceInstallAction(Command&) {
  auto exe = base::ExecutablePath();
  if (!exe) return Fail(exe.error());
  auto exec = system::NewOSExec();
  auto path = agent::ServiceInstall(*exec, *exe, {});
  if (!path) return Fail(path.error());
  std::printf("Installed and loaded LaunchAgent: %s\n", path->c_str());
  return {};
}

Status serviceUninstallAction(Command&) {
  auto exec = system::NewOSExec();
  auto path = agent::ServiceUninstall(*exec);
  if (!path) return Fail(path.error());
  std::printf("Removed LaunchAgent: %s\n", path->c_str());
  return {};
}

}  // namespace nolvo::cli
