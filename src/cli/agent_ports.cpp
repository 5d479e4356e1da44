#include "cli/agent_ports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agent/background.h"
#include "base/env.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"

namespace nolvo::cli {

using base::Error;
using base::Fail;

namespace {

std::string encode(const AgentPorts& p) {
  base::OrderedJson devices = base::OrderedJson::object();
  for (const auto& [udid, port] : p.ByUDID) {
    base::OrderedJson d{{"kind", port.Kind}, {"wda", port.WDA}};
    if (port.Video > 0) d["video"] = port.Video;
    devices[udid] = d;
  }
  base::OrderedJson out{{"pid", p.Pid}, {"devices", devices}};
  if (!p.Metrics.empty()) out["metrics"] = p.Metrics;
  return out.dump() + "\n";
}

base::Status writeAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + tmp));
  // An older file of that name keeps its mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "chmod " + tmp));
  }
  for (std::size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "write " + tmp));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Error::FromErrno(errno, "rename " + tmp));
  return {};
}

}  // namespace

void AgentPortBook::Publish() {
  std::lock_guard lk(mu_);
  if (!closed_) (void)writeLocked();
}

void AgentPortBook::Set(const std::string& udid, AgentPort p) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  ports_.ByUDID[udid] = std::move(p);
  (void)writeLocked();
}

void AgentPortBook::Remove(const std::string& udid) {
  std::lock_guard lk(mu_);
  if (closed_ || ports_.ByUDID.erase(udid) == 0) return;
  (void)writeLocked();
}

void AgentPortBook::SetMetrics(const std::string& addr) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  ports_.Metrics = addr;
  (void)writeLocked();
}

void AgentPortBook::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  (void)::unlink(path_.c_str());
}

base::Status AgentPortBook::writeLocked() { return writeAtomically(path_, encode(ports_)); }

base::Result<std::string> AgentPortsPath() {
  auto dir = config::Dir();
  if (!dir) return Fail(dir.error());
  return base::JoinPath(*dir, "agent.ports");
}

std::optional<AgentPorts> DecodeAgentPorts(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  AgentPorts out;
  if (auto it = j->find("pid"); it != j->end() && it->is_number_integer()) out.Pid = it->get<int>();
  if (out.Pid <= 0) return std::nullopt;
  if (auto it = j->find("metrics"); it != j->end() && it->is_string()) out.Metrics = it->get<std::string>();
  auto devs = j->find("devices");
  if (devs == j->end() || !devs->is_object()) return std::nullopt;
  for (auto it = devs->begin(); it != devs->end(); ++it) {
    if (!it->is_object()) continue;
    AgentPort p;
    if (auto k = it->find("kind"); k != it->end() && k->is_string()) p.Kind = k->get<std::string>();
    if (auto w = it->find("wda"); w != it->end() && w->is_number_integer()) p.WDA = w->get<int>();
    if (auto v = it->find("video"); v != it->end() && v->is_number_integer()) p.Video = v->get<int>();
    if (p.WDA > 0 && p.WDA < 65536) out.ByUDID[it.key()] = p;
  }
  return out;
}

std::optional<AgentPorts> ReadAgentPorts() {
  auto path = AgentPortsPath();
  if (!path) return std::nullopt;
  auto text = base::ReadFile(*path);
  if (!text) return std::nullopt;
  auto p = DecodeAgentPorts(*text);
  if (!p || !agent::RunningPidfileFor(p->Pid).running) return std::nullopt;
  return p;
}

}  // namespace nolvo::cli
