// The log files the agent writes itself, bounded in size.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "system/writer.h"

namespace nolvo::cli {

// Limits from config.yaml (log_max_size, log_keep), overridden by the root's --log-max-size and --log-keep; an
// invalid value is logged and the default used.
system::RotationLimits LogLimits(const config::Config& cfg, const std::string& flag_size, const std::string& flag_keep);

// A detached copy and a launchd-run agent get agent.log as their standard output and error, opened by someone else
// (the detaching parent, launchd), who can never rotate it. When standard error is the home's agent.log, the agent
// writes that file itself through a rotating writer: its own lines directly, and whatever reaches its standard
// output or error (the capture helper's lines, a library's warning) through a pipe that one thread copies over.
// Nothing happens when standard error is anything else (a terminal, a test's pipe). The holder's end drains the
// pipe and leaves standard output and error on the null device.
class AgentLogHolder {
 public:
  virtual ~AgentLogHolder() = default;
};
base::Result<std::unique_ptr<AgentLogHolder>> TakeOverAgentLog(const system::RotationLimits& limits);

// The limits of this run, for every log file it opens (the runners' too); the defaults until set.
void SetRunLogLimits(const system::RotationLimits& limits);
system::RotationLimits RunLogLimits();

}  // namespace nolvo::cli
