// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Low-level child start-up and reaping behind OSExec (module-internal).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace nolvo::system::detail {

// Both ends close on exec; Close() is idempotent.
struct Pipe {
  int r = -1;
  int w = -1;
  void CloseRead();
  void CloseWrite();
  void Close() { CloseRead(); CloseWrite(); }
};
base::Result<Pipe> MakePipe();

// Owns a set of pipes and closes them on the way out.
struct PipeCloser {
  std::vector<Pipe*> pipes;
  ~PipeCloser() {
    for (Pipe* p : pipes) p->Close();
  }
};

// A bare name is searched on the agent's PATH; a name with a slash is used as given.
// Not found: `exec: "name": executable file not found in $PATH` (kind kNotExist).
base::Result<std::string> LookPath(const std::string& name);

// The agent's environment as KEY=value entries.
std::vector<std::string> CurrentEnviron();
// base followed by extra, where an entry of extra replaces every earlier entry with the same key.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra);

struct SpawnRequest {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int stdout_fd = -1;  // -1: the null device
  int stderr_fd = -1;  // -1: the null device
  bool new_group = false;
};
// Starts the child with an empty standard input, default signal dispositions, an empty signal mask and no
// other descriptors of ours. Failure: the cause only (LookPath's error, or "fork/exec <path>: <reason>").
base::Result<pid_t> Spawn(const SpawnRequest& req);

// "exit status N", "signal: killed", ...; nothing for a clean exit.
std::optional<base::Error> ExitFailure(int wait_status);

// A started child whose pid is only signalled while it has not been reaped, so a recycled pid is never hit.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has exited, then reaps it; the raw wait status.
  base::Result<int> WaitExit();
  // Reaps the child if it has already exited; never blocks.
  void TryReap();
  // Runs fn(pid) while the child is not yet reaped; returns false without running it otherwise.
  template <class F>
  bool WithLive(F&& fn) {
    std::lock_guard lk(mu_);
    if (reaped_) return false;
    fn(pid_);
    return true;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;  // guards reaped_; held while signalling and while reaping
  bool reaped_ = false;
};

// The calls TerminateGroup makes, replaceable in tests.
struct SignalOps {
  pid_t (*getpgid)(pid_t);
  int (*kill)(pid_t, int);
  pid_t (*getpgrp)();
};
SignalOps HostSignalOps();

// SIGTERM to the child's process group; when the group cannot be looked up, SIGTERM to the pid itself and
// that call's result. A group that turns out to be the agent's own is never signalled: only the pid is.
base::Status TerminateGroup(pid_t pid, const SignalOps& ops);

}  // namespace nolvo::system::detail
