// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// The process-execution seam: every host program the agent runs goes through Exec, so callers can be handed
// a recording or scripted implementation instead of OSExec.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "system/writer.h"

namespace nolvo::system {

// Kind of the failure of a child that ran and ended unsuccessfully ("exit status 1", "signal: terminated").
inline const base::ErrorKind kExitError{"exit error"};

// A request to start a long-running child.
struct ProcSpec {
  std::string Name{};               // bare name looked up on PATH, or a path
  std::vector<std::string> Args{};  // without the program name
  std::vector<std::string> Env{};   // KEY=value entries layered over the agent's own environment
  WriterPtr Stdout{};               // null: discarded
  WriterPtr Stderr{};               // null: discarded (may be the same object as Stdout)
};

// A started child (or something that behaves like one).
class Process {
 public:
  virtual ~Process() = default;
  // Asks the child to stop; never waits. Safe to call while another thread is in Wait.
  virtual base::Status Kill() = 0;
  // Operating-system process id; 0 where there is none.
  virtual int Pid() const = 0;
  // Blocks until the child has ended and its output is copied; its failure, or success on a clean exit.
  // Called once, by the owner.
  virtual base::Status Wait() = 0;
};

using ProcessPtr = std::shared_ptr<Process>;

class Exec {
 public:
  virtual ~Exec() = default;
  // Runs name with args to completion, bound to ctx; returns its standard output.
  virtual base::Result<std::string> Output(const base::ContextPtr& ctx, const std::string& name,
                                           const std::vector<std::string>& args) = 0;
  // Starts spec and returns at once. The child is not bound to ctx: it ends by itself or through Kill.
  virtual base::Result<ProcessPtr> Start(const base::ContextPtr& ctx, const ProcSpec& spec) = 0;
};

using ExecPtr = std::shared_ptr<Exec>;

// Everything one run to completion produced; err is set on failure, out keeps what was captured before it.
struct RunResult {
  std::string out{};
  std::string err_text{};  // standard error, its first 64 KiB
  std::optional<base::Error> err;
};

// The host implementation. Stateless: one instance may be used from any number of threads.
class OSExec : public Exec {
 public:
  // Failure: "%s: %w: %s" with name, the cause and the standard error cut to 500 bytes plus "...".
  // The child's standard input is empty; on cancellation of ctx it is killed with SIGKILL.
  base::Result<std::string> Output(const base::ContextPtr& ctx, const std::string& name,
                                   const std::vector<std::string>& args) override;
  // The child leads a new process group; its environment is the agent's with spec.Env replacing
  // inherited entries of the same name. Failure: "start %s: %w".
  base::Result<ProcessPtr> Start(const base::ContextPtr& ctx, const ProcSpec& spec) override;

  // Output, also handing back the standard output captured before a failure.
  RunResult Run(const base::ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args);
};

std::shared_ptr<OSExec> NewOSExec();

}  // namespace nolvo::system
