/*
 * Lets the agent rotate its own agent.log even though another process opened that file. Limits are
 * worked out from flags and config, then standard error (and standard output, if it is the same
 * file) is replaced by a pipe. From there two paths meet in one shared rotating writer: the log
 * sink writes the agent's own lines directly, and the Holder's thread copies what arrives through
 * the pipe. The limits are also kept behind a mutex for other log files opened during the run.
 */
#include "cli/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>

#include "agent/background.h"
#include "base/log.h"
#include "base/text.h"

namespace nolvo::cli {

using base::Error;
using base::Fail;

namespace {

// The whole trimmed text must be one number from 0 to 100. " 3 " gives 3, while "3x" stops before
// its end, "-1" parses but is out of range, and "" fails; these give nullopt.
std::optional<int> parseKeep(const std::string& raw) {
  const std::string t = base::TrimSpace(raw);
  int n = -1;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < 0 || n > 100) return std::nullopt;
  return n;
}

// Compares device and inode, so another spelling of the path or a symlink still matches. A failed
// stat, or a descriptor that is not a regular file, counts as different.
bool sameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::mutex limits_mu;  // guards run_limits
system::RotationLimits run_limits;

class Holder : public AgentLogHolder {
 public:
  Holder(std::shared_ptr<system::RotatingFileWriter> w, int read_fd) : writer_(std::move(w)), read_fd_(read_fd) {
    copier_ = std::thread([this] { copy(); });
  }
  ~Holder() override {
    // The pipe's last write ends are ours: once they point elsewhere the copier sees the end and stops.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
      ::close(null_fd);
    }
    // Join before closing: the thread uses both read_fd_ and writer_ until it returns.
    copier_.join();
    ::close(read_fd_);
  }

 private:
  // Whole lines only, so that the agent's own lines (written directly) never land inside one of them; a line
  // that does not end within 64 KiB goes out as it is.
  void copy() {
    constexpr std::size_t kMaxPending = 64 * 1024;
    char buf[16384];
    std::string pending;
    for (;;) {
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      // With "ab\ncd" pending, "ab\n" is written and "cd" waits for the next read.
      const auto nl = pending.rfind('\n');
      if (nl != std::string::npos) {
        (void)writer_->Write(std::string_view(pending).substr(0, nl + 1));
        pending.erase(0, nl + 1);
      } else if (pending.size() >= kMaxPending) {
        (void)writer_->Write(pending);
        pending.clear();
      }
    }
    // An unfinished last line is written as it stands, without a newline added.
    if (!pending.empty()) (void)writer_->Write(pending);
  }

  std::shared_ptr<system::RotatingFileWriter> writer_;
  const int read_fd_;
  std::thread copier_;
};

}  // namespace

system::RotationLimits LogLimits(const config::Config& cfg, const std::string& flag_size, const std::string& flag_keep) {
  system::RotationLimits l;
  const std::string size = !flag_size.empty() ? flag_size : cfg.LogMaxSize;
  const std::string keep = !flag_keep.empty() ? flag_keep : cfg.LogKeep;
  if (!base::TrimSpace(size).empty()) {
    if (auto n = system::ParseLogSize(size)) {
      l.max_bytes = *n;
    } else {
      base::Logf("main", "ignoring invalid log max size {} (want a size of 4KiB or more, e.g. 10MiB); using 10MiB",
                 base::Quote(size));
    }
  }
  if (!base::TrimSpace(keep).empty()) {
    if (auto n = parseKeep(keep)) {
      l.keep = *n;
    } else {
      base::Logf("main", "ignoring invalid log keep {} (want 0..100 earlier files); using {}", base::Quote(keep), l.keep);
    }
  }
  return l;
}

base::Result<std::unique_ptr<AgentLogHolder>> TakeOverAgentLog(const system::RotationLimits& limits) {
  auto path = agent::agentLogPath();
  if (!path) return Fail(path.error());
  // A null holder is success: there is nothing to take over.
  if (!sameFile(STDERR_FILENO, *path)) return std::unique_ptr<AgentLogHolder>();
  auto writer = system::RotatingFileWriter::Open(*path, limits);
  if (!writer) return Fail(base::Wrap(writer.error(), "agent log"));
  int p[2];
  if (::pipe(p) != 0) return Fail(base::Wrap(Error::FromErrno(errno, "pipe"), "agent log"));
  // Only this process copies the pipe; children never inherit its read end.
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  // Must be asked before the dup2 calls. Standard output is replaced only if it is agent.log too.
  const bool out_too = sameFile(STDOUT_FILENO, *path);
  if (::dup2(p[1], STDERR_FILENO) < 0 || (out_too && ::dup2(p[1], STDOUT_FILENO) < 0)) {
    // Taken before the closes, which could change errno.
    Error e = Error::FromErrno(errno, "dup2");
    ::close(p[0]);
    ::close(p[1]);
    return Fail(base::Wrap(e, "agent log"));
  }
  ::close(p[1]);
  auto w = *writer;
  // The sink holds its own reference to the writer and bypasses the pipe.
  base::LogSetSink([w](std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    (void)w->Write(l);
  });
  return std::unique_ptr<AgentLogHolder>(std::make_unique<Holder>(w, p[0]));
}

void SetRunLogLimits(const system::RotationLimits& limits) {
  std::lock_guard lk(limits_mu);
  run_limits = limits;
}

system::RotationLimits RunLogLimits() {
  std::lock_guard lk(limits_mu);
  return run_limits;
}

}  // namespace nolvo::cli
