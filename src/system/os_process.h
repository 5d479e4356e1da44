// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// osProcess: the Process that OSExec::Start hands back (module-internal).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "system/child.h"
#include "system/exec.h"

namespace nolvo::system::detail {

// One output pipe of the child and the sink it is copied into.
struct OutputStream {
  int fd = -1;
  WriterPtr sink;
};

class OsProcess : public Process {
 public:
  // A process that never started: Kill succeeds and does nothing, Pid is 0.
  OsProcess() = default;
  // Takes ownership of the read ends in outputs and of wake (whose write end stops the copier early).
  OsProcess(pid_t pid, std::vector<OutputStream> outputs, Pipe wake);
  ~OsProcess() override;
  OsProcess(const OsProcess&) = delete;
  OsProcess& operator=(const OsProcess&) = delete;

  base::Status Kill() override;
  int Pid() const override { return child_ ? child_->pid() : 0; }
  base::Status Wait() override;

 private:
  std::unique_ptr<Child> child_;
  Pipe wake_;
  std::atomic<bool> waited_{false};
  // Written only by the copier thread, read after it is joined.
  std::optional<base::Error> copy_err_;
  std::thread copier_;
};

}  // namespace nolvo::system::detail
