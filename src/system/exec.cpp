#include "system/exec.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "base/text.h"
#include "system/child.h"
#include "system/os_process.h"

namespace nolvo::system {

using base::Error;
using base::Fail;
using detail::Pipe;

namespace {

// Only the first 500 bytes of standard error reach the message; keep a margin, drop the rest.
constexpr std::size_t kStderrKeep = 64 * 1024;
constexpr std::size_t kStderrQuoted = 500;
// After a cancellation kill, how long to keep draining pipes that a surviving grandchild may hold open.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

// Shared with the cancellation callback, which may still run after Run has returned.
struct RunState {
  explicit RunState(pid_t pid, Pipe w) : child(pid), wake(w) {}
  ~RunState() { wake.Close(); }
  detail::Child child;
  Pipe wake;
  std::atomic<bool> killed{false};
};

}  // namespace

RunResult OSExec::Run(const base::ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args) {
  RunResult r;
  auto fail = [&](const Error& cause) {
    r.err = Error::Wrapping(fmt::format("{}: {}: {}", name, cause.message(), base::Truncate(r.err_text, kStderrQuoted)),
                            cause);
  };
  if (ctx) {
    if (auto e = ctx->Err()) {
      fail(*e);
      return r;
    }
  }

  Pipe out, errp, wake;
  detail::PipeCloser closer{{&out, &errp}};
  for (Pipe* p : {&out, &errp, &wake}) {
    auto made = detail::MakePipe();
    if (!made) {
      wake.Close();
      fail(made.error());
      return r;
    }
    *p = *made;
  }
  detail::SpawnRequest req{name, args, detail::CurrentEnviron(), out.w, errp.w, false};
  auto pid = detail::Spawn(req);
  out.CloseWrite();
  errp.CloseWrite();
  if (!pid) {
    wake.Close();
    fail(pid.error());
    return r;
  }

  auto st = std::make_shared<RunState>(*pid, wake);
  base::CancelHook hook(ctx, [st] {
    // Marked under the child's lock, before the signal: the reaping that follows the death takes that lock, so
    // Run always sees the mark once the child is reaped.
    st->child.WithLive([&st](pid_t p) {
      st->killed = true;
      ::kill(p, SIGKILL);
    });
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(st->wake.w, &b, 1);
  });

  std::optional<std::chrono::steady_clock::time_point> give_up;
  char buf[65536];
  while (out.r >= 0 || errp.r >= 0) {
    int timeout = -1;
    if (st->killed) {
      auto now = std::chrono::steady_clock::now();
      if (!give_up) give_up = now + kDrainAfterKill;
      if (now >= *give_up) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*give_up - now).count());
    }
    pollfd pfds[3];
    nfds_t n = 0;
    if (out.r >= 0) pfds[n++] = pollfd{out.r, POLLIN, 0};
    if (errp.r >= 0) pfds[n++] = pollfd{errp.r, POLLIN, 0};
    pfds[n++] = pollfd{st->wake.r, POLLIN, 0};
    if (::poll(pfds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      ssize_t got = ::read(pfds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (pfds[i].fd == st->wake.r) continue;  // only there to wake the loop up
      Pipe& p = pfds[i].fd == out.r ? out : errp;
      if (got <= 0) {
        p.CloseRead();
        continue;
      }
      if (&p == &out) {
        r.out.append(buf, static_cast<std::size_t>(got));
      } else if (r.err_text.size() < kStderrKeep) {
        r.err_text.append(buf, std::min(static_cast<std::size_t>(got), kStderrKeep - r.err_text.size()));
      }
    }
  }
  out.CloseRead();
  errp.CloseRead();

  auto status = st->child.WaitExit();
  if (st->killed) {
    fail(ctx && ctx->Err() ? *ctx->Err() : Error(base::kCanceled));
  } else if (!status) {
    fail(status.error());
  } else if (auto f = detail::ExitFailure(*status)) {
    fail(*f);
  }
  return r;
}

base::Result<std::string> OSExec::Output(const base::ContextPtr& ctx, const std::string& name,
                                         const std::vector<std::string>& args) {
  RunResult r = Run(ctx, name, args);
  if (r.err) return Fail(std::move(*r.err));
  return std::move(r.out);
}

base::Result<ProcessPtr> OSExec::Start(const base::ContextPtr& /*ctx: the child outlives it*/, const ProcSpec& spec) {
  auto fail = [&](const Error& cause) { return Fail(base::Wrapf(cause, "start {}: {}", spec.Name, cause)); };
  Pipe out, errp, wake;
  detail::PipeCloser closer{{&out, &errp, &wake}};
  // One sink for both streams shares one pipe, which keeps the child's own interleaving of the two.
  const bool shared = spec.Stdout && spec.Stdout == spec.Stderr;
  auto make = [&](Pipe& p) -> base::Status {
    auto made = detail::MakePipe();
    if (!made) return Fail(made.error());
    p = *made;
    return {};
  };
  if (spec.Stdout) {
    if (auto s = make(out); !s) return fail(s.error());
  }
  if (spec.Stderr && !shared) {
    if (auto s = make(errp); !s) return fail(s.error());
  }
  if (spec.Stdout || spec.Stderr) {
    if (auto s = make(wake); !s) return fail(s.error());
  }

  detail::SpawnRequest req{spec.Name, spec.Args, detail::MergeEnv(detail::CurrentEnviron(), spec.Env), out.w,
                           shared ? out.w : errp.w, true};
  auto pid = detail::Spawn(req);
  out.CloseWrite();
  errp.CloseWrite();
  if (!pid) return fail(pid.error());

  std::vector<detail::OutputStream> outputs;
  if (out.r >= 0) outputs.push_back({out.r, spec.Stdout});
  if (errp.r >= 0) outputs.push_back({errp.r, spec.Stderr});
  out.r = errp.r = -1;  // now owned by the process
  Pipe w = wake;
  wake = Pipe{};
  return std::make_shared<detail::OsProcess>(*pid, std::move(outputs), w);
}

std::shared_ptr<OSExec> NewOSExec() { return std::make_shared<OSExec>(); }

}  // namespace nolvo::system
