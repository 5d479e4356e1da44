// Running without a terminal: the pidfile, the detached copy, stopping it, and the per-user launchd agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "system/exec.h"

namespace nolvo::agent {

inline constexpr const char* kLaunchdLabel = "com.nolvo.ios-agent";
inline constexpr const char* kDetachedChildEnv = "NOLVO_IOS_DETACHED_CHILD";

// "agent.pid" in the home directory.
base::Result<std::string> PidfilePath();
// The pid in decimal and LF, mode 0600. Failures: "mkdir for pidfile: %w", "write pidfile: %w".
base::Status WritePidfile(int pid);
// Read errors (a missing file included) unchanged; "pidfile %s holds non-numeric %q".
base::Result<int> ReadPidfile();
// A missing pidfile is success.
base::Status RemovePidfile();

struct PidfileState {
  int pid = 0;
  bool running = false;
};
base::Result<PidfileState> RunningPidfile();
// Running when pid is positive and signal 0 reaches it.
PidfileState RunningPidfileFor(int pid);

// Starts executable with args in a new session, output appended to "agent.log", with
// NOLVO_IOS_DETACHED_CHILD=1, and records its pid in the pidfile. A pidfile write failure is reported in err
// although the child runs, so pid is set whenever the child started.
// Failures: "mkdir log dir: %w", "open agent log: %w", "start detached agent: %w".
struct DetachResult {
  int pid = 0;
  std::optional<base::Error> err;
};
DetachResult Detach(const std::string& executable, const std::vector<std::string>& args);

// SIGTERM to the pidfile's process (not waited for), then the pidfile is removed. No pidfile: success.
base::Status StopDetached();

// ~/Library/LaunchAgents/com.nolvo.ios-agent.plist of the user's home (never NOLVO_IOS_HOME).
// Failure: "locate home dir: %w".
base::Result<std::string> LaunchAgentPath();
// "agent.log" in the agent's home directory.
base::Result<std::string> agentLogPath();

// &, <, >, " and ' as entities, in one pass.
std::string xmlEscape(std::string_view s);
// The launchd property list text.
std::string LaunchAgentPlist(const std::string& label, const std::string& executable,
                             const std::vector<std::string>& args, const std::string& logPath);

// Writes the plist and (re)loads it through `launchctl`; returns the plist path.
// Failures: "mkdir LaunchAgents: %w", "mkdir log dir: %w", "write plist: %w", "launchctl load: %w".
base::Result<std::string> ServiceInstall(system::Exec& exec, const std::string& executable,
                                         const std::vector<std::string>& args);
// Unloads (outcome ignored) and removes the plist; returns its path. Failure: "remove plist: %w".
base::Result<std::string> ServiceUninstall(system::Exec& exec);

}  // namespace nolvo::agent
