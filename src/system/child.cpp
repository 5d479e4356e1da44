#include "system/child.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <unordered_map>

#include "base/env.h"
#include "base/text.h"
#include "system/exec.h"

extern char** environ;

namespace nolvo::system::detail {

using base::Error;
using base::Fail;

void Pipe::CloseRead() {
  if (r >= 0) ::close(r);
  r = -1;
}

void Pipe::CloseWrite() {
  if (w >= 0) ::close(w);
  w = -1;
}

base::Result<Pipe> MakePipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
#else
  if (::pipe(fds) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{fds[0], fds[1]};
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string EnvKey(const std::string& kv) {
  auto eq = kv.find('=');
  return eq == std::string::npos ? kv : kv.substr(0, eq);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

// Owns the posix_spawn attribute objects.
struct SpawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Gives the child fd as target, or the null device when fd is -1.
int Redirect(posix_spawn_file_actions_t* fa, int fd, int target) {
  if (fd < 0) return posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
  return posix_spawn_file_actions_adddup2(fa, fd, target);
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return Fail(Error(base::kNotExist, fmt::format("exec: {}: executable file not found in $PATH", base::Quote(name))));
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) return name;
  const std::string path = base::Getenv("PATH");
  std::string_view rest = path;
  for (;;) {
    std::size_t end = rest.find(':');
    std::string_view dir = rest.substr(0, end);
    std::string candidate = base::JoinPath(dir.empty() ? std::string_view(".") : dir, name);
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return not_found();
}

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::unordered_map<std::string, std::size_t> last;  // key -> index of its last entry in extra
  for (std::size_t i = 0; i < extra.size(); ++i) last[EnvKey(extra[i])] = i;
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  for (const auto& kv : base) {
    if (!last.contains(EnvKey(kv))) out.push_back(kv);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (last[EnvKey(extra[i])] == i) out.push_back(extra[i]);
  }
  return out;
}

base::Result<pid_t> Spawn(const SpawnRequest& req) {
  auto path = LookPath(req.name);
  if (!path) return Fail(path.error());

  SpawnAttrs a;
  int rc = posix_spawn_file_actions_addopen(&a.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = Redirect(&a.fa, req.stdout_fd, 1);
  if (rc == 0) rc = Redirect(&a.fa, req.stderr_fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the rest of the agent opened without close-on-exec must not leak into children.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&a.fa, 3);
#endif
  if (rc != 0) return Fail(Error::FromErrno(rc, "fork/exec " + *path));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (req.new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&a.attr, 0);
  }
  // A caller that blocks or ignores signals (a signal-waiting thread, SIGPIPE ignored) must not pass that
  // on: children have to die of SIGTERM and of broken pipes as usual.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGTSTP, SIGTTIN,
                SIGTTOU, SIGXFSZ}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setsigdefault(&a.attr, &defaults);
  posix_spawnattr_setflags(&a.attr, flags);

  std::vector<std::string> argv_s;
  argv_s.reserve(req.args.size() + 1);
  argv_s.push_back(req.name);
  argv_s.insert(argv_s.end(), req.args.begin(), req.args.end());
  auto argv = CStrings(argv_s);
  auto envp = CStrings(req.env);

  pid_t pid = 0;
  rc = posix_spawn(&pid, path->c_str(), &a.fa, &a.attr, argv.data(), envp.data());
  if (rc != 0) return Fail(Error::FromErrno(rc, "fork/exec " + *path));
  return pid;
}

std::optional<base::Error> ExitFailure(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(kExitError, fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* n = SignalName(sig);
    return Error(kExitError, n ? fmt::format("signal: {}", n) : fmt::format("signal: signal {}", sig));
  }
  return Error(kExitError, fmt::format("wait status {}", status));
}

base::Result<int> Child::WaitExit() {
  // Wait without reaping first, so that Kill on another thread can still address the pid safely; the pid is
  // only released (reaped) under the lock that signalling takes, and never by a blocking call under it.
  for (int idle = 0;; ++idle) {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // ECHILD and the like: let waitpid below give the error.
    } else if (si.si_code != CLD_EXITED && si.si_code != CLD_KILLED && si.si_code != CLD_DUMPED) {
      // Darwin reports a stopped (or continued) child here too. Take that report off so the next wait sees
      // the next change, and pause a little should it stay reported.
      std::lock_guard lk(mu_);
      if (reaped_) return Fail(Error("wait: child already reaped"));
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED | WCONTINUED);
      if (r == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
        reaped_ = true;
        return status;
      }
      if (idle > 0) ::usleep(20'000);
      continue;
    }
    std::lock_guard lk(mu_);
    if (reaped_) return Fail(Error("wait: child already reaped"));
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0 && errno != EINTR) {
      reaped_ = true;
      return Fail(Error::FromErrno(errno, "wait"));
    }
  }
}

void Child::TryReap() {
  std::lock_guard lk(mu_);
  if (reaped_) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
}

SignalOps HostSignalOps() { return SignalOps{&::getpgid, &::kill, &::getpgrp}; }

base::Status TerminateGroup(pid_t pid, const SignalOps& ops) {
  pid_t pg = ops.getpgid(pid);
  if (pg < 0 || pg == ops.getpgrp()) {
    if (ops.kill(pid, SIGTERM) != 0) return Fail(Error::FromErrno(errno, ""));
    return {};
  }
  ops.kill(-pg, SIGTERM);
  // A stopped member (a runner stopped by SIGTTIN, say) only acts on the SIGTERM once it runs again.
  ops.kill(-pg, SIGCONT);
  return {};
}

}  // namespace nolvo::system::detail
