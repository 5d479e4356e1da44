// Runs a built program as a real child process for the tests: environment overrides, its standard error
// collected line by line (so a test can wait for a line such as the runner's URL), SIGTERM and reaping on exit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nolvo::testing {

// Whether text holds a sanitizer's report (AddressSanitizer, LeakSanitizer, ThreadSanitizer, UBSan).
inline bool HasSanitizerReport(const std::string& text) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer",
                           "runtime error:"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Fails the running test when a log file in dir (the agent's log, a runner's wda-*.log) holds a sanitizer report.
inline void ExpectNoSanitizerReportsInLogs(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    std::ifstream f(e.path());
    std::string text((std::istreambuf_iterator<char>(f)), {});
    if (HasSanitizerReport(text)) ADD_FAILURE() << e.path() << " holds a sanitizer report:\n" << text;
  }
}

// A loopback port that was free a moment ago (another process may take it before it is used).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string BinDir() {
  const char* d = std::getenv("NOLVO_BIN_DIR");
  return d ? d : "bin";
}

// The process groups of the children still running. A test or bench ended from outside (`timeout`, Ctrl-C) sends
// them SIGTERM on its way out, instead of leaving agents, runners and browsers loading the machine for an hour.
inline std::atomic<pid_t> g_child_groups[128];

inline void EndChildGroupsAndDie(int sig) {
  for (auto& g : g_child_groups) {
    if (pid_t p = g.load(); p > 0) ::kill(-p, SIGTERM);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline void TrackChildGroup(pid_t pgid) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction old {};
      // A program with its own handler keeps it.
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = EndChildGroupsAndDie;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  });
  for (auto& g : g_child_groups) {
    pid_t none = 0;
    if (g.compare_exchange_strong(none, pgid)) return;
  }
}

inline void UntrackChildGroup(pid_t pgid) {
  for (auto& g : g_child_groups) {
    pid_t p = pgid;
    if (g.compare_exchange_strong(p, 0)) return;
  }
}

class Child {
 public:
  Child(std::string path, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // Everything the child needs is built before fork: only async-signal-safe calls after it.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 2);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) {
      ::setpgid(pid_, 0);  // as the child does itself: the group exists whichever of the two runs first
      TrackChildGroup(pid_);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        err_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lk(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    Terminate();
    if (reader_.joinable()) reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The first submatch of `re` in the standard error seen so far, waiting up to `limit` for it.
  std::optional<std::string> WaitFor(const std::string& re, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::regex rx(re);
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, limit, [&] {
      std::smatch m;
      if (std::regex_search(err_, m, rx)) found = m.size() > 1 ? m[1].str() : m[0].str();
      return found.has_value() || eof_;
    });
    return found;
  }
  std::string Stderr() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // The whole standard error once the pipe has closed (the child and whatever shares its stderr have ended, so a
  // report written at exit is in it), or what came within `limit`.
  std::string StderrToEnd(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return eof_; });
    return err_;
  }

  // SIGTERM to the child's process group; returns the wait status.
  int Terminate() {
    if (pid_ <= 0 || reaped_) return status_;
    ::kill(-pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    if (pid_ <= 0 || reaped_) return status_;
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    UntrackChildGroup(pid_);
    return status_;
  }
  // The wait status once the child has ended within `limit` (its standard error then read to the end), nothing
  // when it is still running.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return eof_; });
    return status_;
  }
  // True once the child has ended (reaps it).
  bool Exited() {
    if (reaped_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      UntrackChildGroup(pid_);
    }
    return reaped_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;  // guards err_, eof_
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
};

// A runner emulator on a free port, with its own emulator home and state directory.
struct RunnerProcess {
  explicit RunnerProcess(const std::string& udid, const std::string& home, int listen_port = 0)
      : child(BinDir() + "/nolvo-wda-emulator",
              {"--udid", udid, "--port", std::to_string(listen_port), "--state-dir", home},
              {{"NOLVO_EMULATOR_HOME", home}}) {
    auto p = child.WaitFor(R"(http://127\.0\.0\.1:(\d+))");
    port = p ? std::stoi(*p) : 0;
  }
  // A sanitizer report in the runner's output, or an unclean end of a runner that the test did not end itself,
  // fails the test that ran it.
  ~RunnerProcess() {
    const bool ended_before = child.Exited();
    const int status = child.Terminate();
    const std::string err = child.StderrToEnd(std::chrono::seconds(10));
    if (HasSanitizerReport(err)) ADD_FAILURE() << "runner reported a fault:\n" << err;
    if (!ended_before && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      ADD_FAILURE() << "runner ended with wait status " << status << " after SIGTERM:\n" << err;
    }
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  Child child;
  int port = 0;
};

// A fresh directory under the system's temporary directory, removed at the end.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/nolvo-emu-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

}  // namespace nolvo::testing
