// The ports a running agent has handed out, published beside its pidfile ("agent.ports" in the home) so that
// `list` and `doctor` look at the ports in use instead of guessing them from the default base.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace nolvo::cli {

struct AgentPort {
  std::string Kind{};  // "simulator" or "device"
  int WDA = 0;
  int Video = 0;  // physical devices only; 0 otherwise

  bool operator==(const AgentPort&) const = default;
};

struct AgentPorts {
  int Pid = 0;
  std::map<std::string, AgentPort> ByUDID{};
  std::string Metrics{};  // where the agent serves its metrics ("host:port"); empty: nowhere
};

// The agent's side: every change rewrites the file whole (a temporary file renamed over it, mode 0600); Close
// removes it and ignores later changes (an agent abandoned at shut-down may still report its end).
class AgentPortBook {
 public:
  AgentPortBook(std::string path, int pid) : path_(std::move(path)), ports_{pid, {}} {}
  AgentPortBook(const AgentPortBook&) = delete;
  AgentPortBook& operator=(const AgentPortBook&) = delete;
  ~AgentPortBook() { Close(); }

  // Writes the record as it is (none handed out yet, at start).
  void Publish();
  void Set(const std::string& udid, AgentPort p);
  void Remove(const std::string& udid);
  void SetMetrics(const std::string& addr);
  void Close();

 private:
  base::Status writeLocked();

  const std::string path_;
  std::mutex mu_;  // guards ports_ and closed_, and orders the writes
  AgentPorts ports_;
  bool closed_ = false;
};

// <home>/agent.ports.
base::Result<std::string> AgentPortsPath();
// The file's record when it is readable and names a live process; nothing otherwise (no agent, a stale file).
std::optional<AgentPorts> ReadAgentPorts();
// The record of a file's text (exposed for tests); nothing when it is not one.
std::optional<AgentPorts> DecodeAgentPorts(const std::string& text);

}  // namespace nolvo::cli
