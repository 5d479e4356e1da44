/*
 * Keeps the agent running without a terminal, in one of two ways. Detach spawns a copy in its own
 * session and records its pid; StopDetached later finds that copy through the pidfile alone, so
 * the file is the only state the two share. ServiceInstall instead writes a property list and
 * hands it to launchd, which then starts the agent itself. The pidfile and the log sit in the
 * configured directory, while the property list goes under the user's home.
 */
#include "agent/background.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "base/text.h"
#include "config/config.h"

extern char** environ;

namespace nolvo::agent {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// A bare name gives ".", a file directly under the root gives "/", and "/a/b" gives "/a", so the
// result is never empty.
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates dir and its missing parents with mode (existing directories keep theirs).
Status mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + dir));
  }
  // Parents come first, because mkdir makes one level only. For "/a/b" this recurses into "/a",
  // whose only slash is at index 0, which ends the recursion.
  if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto up = mkdirAll(dir.substr(0, slash), mode); !up) return up;
  }
  // EEXIST passes because another process may create the directory between the stat and this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno, "mkdir " + dir));
  return {};
}

// An absent file counts as removed, so stopping or uninstalling twice succeeds.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno(errno, "remove " + path));
  return {};
}

Result<std::string> homeFile(const char* name) {
  auto dir = config::Dir();
  if (!dir) return Fail(dir.error());
  return base::JoinPath(*dir, name);
}

// HOME wins when it is not empty; the password database is asked only as a fallback.
Result<std::string> userHomeDir() {
  std::string home = base::Getenv("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return home;
}

void writeKeyString(std::string& out, std::string_view key, std::string_view value) {
  out += "\t<key>" + xmlEscape(key) + "</key>\n";
  out += "\t<string>" + xmlEscape(value) + "</string>\n";
}

}  // namespace

Result<std::string> PidfilePath() { return homeFile("agent.pid"); }

Result<std::string> agentLogPath() { return homeFile("agent.log"); }

Status WritePidfile(int pid) {
  auto path = PidfilePath();
  if (!path) return Fail(path.error());
  if (auto st = config::MkdirAll(dirOf(*path)); !st) return Fail(base::Wrap(st.error(), "mkdir for pidfile"));
  if (auto st = base::WriteFile(*path, std::to_string(pid) + "\n", 0600); !st)
    return Fail(base::Wrap(st.error(), "write pidfile"));
  return {};
}

// The whole trimmed text must be one decimal int: "+12" gives 12, while "12 34", an empty file and
// a value too large for int all give the non-numeric error. Negative numbers parse, so callers
// check the sign before signalling.
Result<int> ReadPidfile() {
  auto path = PidfilePath();
  if (!path) return Fail(path.error());
  auto data = base::ReadFile(*path);
  if (!data) return Fail(data.error());
  std::string text = base::TrimSpace(*data);
  std::string_view digits = text;
  // from_chars rejects a leading plus, so one is taken off here; a second one is still an error.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || digits.starts_with('+') || ec != std::errc() || end != digits.data() + digits.size())
    return Fail(base::Errorf("pidfile {} holds non-numeric {}", *path, base::Quote(text)));
  return pid;
}

Status RemovePidfile() {
  auto path = PidfilePath();
  if (!path) return Fail(path.error());
  return removeFile(*path);
}

Result<PidfileState> RunningPidfile() {
  auto pid = ReadPidfile();
  if (!pid) return Fail(pid.error());
  return RunningPidfileFor(*pid);
}

// The sign test comes first because kill with pid 0 addresses the caller's own process group and
// would report a stale zero as running.
PidfileState RunningPidfileFor(int pid) { return {pid, pid > 0 && ::kill(pid, 0) == 0}; }

// Everything that allocates or can fail early is done before the spawn, so an error up to that
// point leaves no child behind. After the spawn the pid is returned whatever happens to the
// pidfile.
DetachResult Detach(const std::string& executable, const std::vector<std::string>& args) {
  auto logPath = agentLogPath();
  if (!logPath) return {0, logPath.error()};
  if (auto st = config::MkdirAll(dirOf(*logPath)); !st) return {0, base::Wrap(st.error(), "mkdir log dir")};
  // Append mode keeps earlier runs' output and makes each write land at the current end of the
  // file. Close-on-exec keeps this extra descriptor out of the child.
  int logFd = ::open(logPath->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return {0, base::Wrap(Error::FromErrno(errno, "open " + *logPath), "open agent log")};

  std::vector<std::string> argvS{executable};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argvS, so it must be complete before this loop and stay unchanged
  // until the spawn returns; the same holds for envS below.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string marker = std::string(kDetachedChildEnv) + "=";
  std::vector<std::string> envS;
  for (char** e = environ; e && *e; ++e) {
    // An inherited marker is dropped so that the child's environment holds the variable exactly
    // once, with the value 1.
    if (!std::string_view(*e).starts_with(marker)) envS.emplace_back(*e);
  }
  envS.push_back(marker + "1");
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors made by dup2 do not carry close-on-exec, so 1 and 2 stay open in the child
  // although logFd itself closes.
  posix_spawn_file_actions_adddup2(&fa, logFd, 1);
  posix_spawn_file_actions_adddup2(&fa, logFd, 2);
  // A new session: no controlling terminal, so the copy outlives the terminal it was started from.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  // A spawned process inherits the caller's signal mask. An empty one makes sure that a SIGTERM
  // blocked in this thread is not blocked in the child, where StopDetached relies on it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  // The result is the error number itself, not -1 with errno. A name without a slash is looked up
  // in PATH.
  int rc = ::posix_spawnp(&pid, executable.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::close(logFd);
    return {0, base::Wrap(Error::FromErrno(rc, "fork/exec " + executable), "start detached agent")};
  }
  // Reaps the copy should it end while this process still runs.
  std::thread([pid] {
    int st = 0;
    // A signal can interrupt the wait, so only EINTR repeats it.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  DetachResult r{pid, std::nullopt};
  if (auto st = WritePidfile(pid); !st) r.err = st.error();
  ::close(logFd);
  return r;
}

// An unreadable or non-numeric pidfile returns its error before anything is signalled or removed,
// so the file stays in place.
Status StopDetached() {
  auto pid = ReadPidfile();
  if (!pid) {
    if (base::Is(pid.error(), base::kNotExist)) return {};
    return Fail(pid.error());
  }
  // Zero and negative values would signal a whole process group or every process of the user.
  if (*pid > 0) (void)::kill(*pid, SIGTERM);
  return RemovePidfile();
}

Result<std::string> LaunchAgentPath() {
  auto home = userHomeDir();
  if (!home) return Fail(base::Wrap(home.error(), "locate home dir"));
  return base::JoinPath(base::JoinPath(base::JoinPath(*home, "Library"), "LaunchAgents"),
                        std::string(kLaunchdLabel) + ".plist");
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the text by appending, with every variable string passed through xmlEscape, so a path
// holding an ampersand still gives well-formed XML.
std::string LaunchAgentPlist(const std::string& label, const std::string& executable,
                             const std::vector<std::string>& args, const std::string& logPath) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  writeKeyString(out, "Label", label);
  out += "\t<key>ProgramArguments</key>\n\t<array>\n";
  // The executable is the first array entry because launchd passes the array as argv; args follow
  // in order.
  out += "\t\t<string>" + xmlEscape(executable) + "</string>\n";
  for (const auto& a : args) out += "\t\t<string>" + xmlEscape(a) + "</string>\n";
  out += "\t</array>\n";
  out += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  // launchd starts the job again whenever it exits, so ending it for good takes an unload, not
  // just a signal.
  out += "\t<key>KeepAlive</key>\n\t<true/>\n";
  writeKeyString(out, "ProcessType", "Interactive");
  writeKeyString(out, "StandardOutPath", logPath);
  writeKeyString(out, "StandardErrorPath", logPath);
  out += "</dict>\n</plist>\n";
  return out;
}

// Both directories and the property list must exist before launchctl load, which reads the file by
// path. If the load fails, the written file stays on disk.
Result<std::string> ServiceInstall(system::Exec& exec, const std::string& executable,
                                   const std::vector<std::string>& args) {
  auto path = LaunchAgentPath();
  if (!path) return Fail(path.error());
  auto logPath = agentLogPath();
  if (!logPath) return Fail(logPath.error());
  if (auto st = mkdirAll(dirOf(*path), 0755); !st) return Fail(base::Wrap(st.error(), "mkdir LaunchAgents"));
  if (auto st = config::MkdirAll(dirOf(*logPath)); !st) return Fail(base::Wrap(st.error(), "mkdir log dir"));
  if (auto st = base::WriteFile(*path, LaunchAgentPlist(kLaunchdLabel, executable, args, *logPath), 0644); !st)
    return Fail(base::Wrap(st.error(), "write plist"));
  auto ctx = base::Context::Background();
  // Drops an earlier copy from launchd; fails harmlessly when none is loaded.
  (void)exec.Output(ctx, "launchctl", {"unload", *path});
  if (auto out = exec.Output(ctx, "launchctl", {"load", *path}); !out)
    return Fail(base::Wrap(out.error(), "launchctl load"));
  return *path;
}

// The unload comes before the removal because launchctl needs the file at that path to know which
// job to drop.
Result<std::string> ServiceUninstall(system::Exec& exec) {
  auto path = LaunchAgentPath();
  if (!path) return Fail(path.error());
  (void)exec.Output(base::Context::Background(), "launchctl", {"unload", *path});
  if (auto st = removeFile(*path); !st) return Fail(base::Wrap(st.error(), "remove plist"));
  return *path;
}

}  // namespace nolvo::agent
