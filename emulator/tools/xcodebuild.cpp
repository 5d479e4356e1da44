// Stand-in for `xcodebuild` on a host without Xcode: `test-without-building` runs the WDA runner emulator for
// the destination simulator as a child and stays its parent until it ends; `build-for-testing` leaves the
// products a real build leaves.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "emulator/capture/capture_session.h"
#include "emulator/state/store.h"

namespace nolvo::emulator {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

int Fail(const std::string& msg, int status = 65) {
  std::cerr << "xcodebuild: error: " << msg << "\n";
  return status;
}

std::string Flag(const Args& a, const std::string& name) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == name) return a[i + 1];
  }
  return "";
}

// "platform=iOS Simulator,id=U" -> U
std::string DestinationID(const std::string& dest) {
  auto p = dest.find("id=");
  if (p == std::string::npos) return "";
  auto end = dest.find(',', p);
  return dest.substr(p + 3, end == std::string::npos ? std::string::npos : end - p - 3);
}

std::string RunnerBinary() {
  if (const char* e = std::getenv("NOLVO_WDA_EMULATOR"); e && *e) return e;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (const fs::path& cand : {self.parent_path().parent_path() / "bin" / "nolvo-wda-emulator",
                               self.parent_path() / "nolvo-wda-emulator"}) {
    if (fs::exists(cand, ec)) return cand.string();
  }
  return "nolvo-wda-emulator";
}

void RecordCall(const Store& store, const Args& a) {
  std::error_code ec;
  fs::create_directories(store.home(), ec);
  std::ofstream out(store.home() + "/xcodebuild.jsonl", std::ios::app);
  out << base::OrderedJson{{"time_us", WallMicros()}, {"args", a}}.dump() << "\n";
}

// The start-up delay of this launch (the fault's, consuming one of its launches), and the clear count it
// started under.
std::pair<std::chrono::milliseconds, std::int64_t> TakeStartDelay(const Store& store) {
  std::chrono::milliseconds delay{0};
  std::int64_t clears = 0;
  (void)store.UpdateState([&](HostState& s) -> base::Status {
    auto& f = s.faults;
    clears = f.clears;
    if (f.runner_start_delay_ms <= 0) return {};
    delay = std::chrono::milliseconds(f.runner_start_delay_ms);
    if (f.runner_start_delay_launches > 0 && --f.runner_start_delay_launches == 0) f.runner_start_delay_ms = 0;
    return {};
  });
  return {delay, clears};
}

// Waits for one of `set` for at most `limit`; 0 when none came.
int WaitSignal(const sigset_t& set, std::chrono::milliseconds limit) {
  timespec ts{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1'000'000};
  int s = ::sigtimedwait(&set, nullptr, &ts);
  return s < 0 ? 0 : s;
}

// Reaps the runner once it has ended: its wait status, or nothing while it runs.
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) return status;
  if (r < 0) return 255 << 8;  // not our child any more: count it as failed
  return std::nullopt;
}

int TestWithoutBuilding(const Store& store, const Args& a) {
  std::string xctestrun = Flag(a, "-xctestrun");
  std::string dest = Flag(a, "-destination");
  if (xctestrun.empty() || dest.empty()) return Fail("test-without-building needs -xctestrun and -destination", 64);
  std::error_code ec;
  if (!fs::is_regular_file(xctestrun, ec)) return Fail("The file \"" + xctestrun + "\" couldn't be opened.", 66);
  std::string udid = DestinationID(dest);
  auto dev = store.Find(udid);
  if (!dev) return Fail("Unable to find a destination matching the provided destination specifier: " + dest, 70);
  if (dev->state != "Booted") {
    return Fail("Simulator " + dev->name + " (" + udid + ") is not booted (state " + dev->state + ")", 70);
  }
  const char* port = std::getenv("TEST_RUNNER_USE_PORT");
  if (!port || std::atoi(port) <= 0) return Fail("TEST_RUNNER_USE_PORT is not set to a port", 64);

  // Signals are taken synchronously: SIGTERM and SIGINT cancel the run, SIGCHLD tells the runner has ended.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &set, &old);

  // Preparing the run takes a while on a real host (the delay fault); a cancel or a clear of the fault ends it.
  auto [delay, clears] = TakeStartDelay(store);
  for (auto until = std::chrono::steady_clock::now() + delay; std::chrono::steady_clock::now() < until;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (int s = WaitSignal(set, std::min(left, std::chrono::milliseconds(50))); s == SIGTERM || s == SIGINT) {
      std::cout << "** TEST EXECUTE INTERRUPTED **\n" << std::flush;
      return 128 + s;
    }
    auto st = store.LoadState();
    if (!st || st->faults.clears != clears) break;
  }

  std::cout << "Testing started\n" << std::flush;
  std::string bin = RunnerBinary();
  std::vector<std::string> args{bin, "--udid", udid, "--port", port, "--state-dir", store.home()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t runner = ::fork();
  if (runner < 0) return Fail(std::string("cannot start the runner: ") + std::strerror(errno), 70);
  if (runner == 0) {
    // The runner is an app in the simulator, not in xcodebuild's process group: a signal to that group reaches
    // xcodebuild only, which ends the run. It dies with xcodebuild so that no test leaves one behind.
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(bin.c_str(), argv.data());
    std::fprintf(stderr, "xcodebuild: error: cannot start the runner %s: %s\n", bin.c_str(), std::strerror(errno));
    ::_exit(70);
  }

  std::optional<int> status;
  int cancelled = 0;
  auto killAt = std::chrono::steady_clock::time_point::max();
  while (!(status = Reap(runner))) {
    int s = WaitSignal(set, std::chrono::milliseconds(200));
    if ((s == SIGTERM || s == SIGINT) && !cancelled) {
      // Cancelling ends the runner first; xcodebuild exits once it is gone.
      cancelled = s;
      ::kill(runner, SIGTERM);
      killAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    }
    if (std::chrono::steady_clock::now() >= killAt) ::kill(runner, SIGKILL);
  }
  if (cancelled) {
    std::cout << "** TEST EXECUTE INTERRUPTED **\n" << std::flush;
    return 128 + cancelled;
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    std::cout << "** TEST EXECUTE SUCCEEDED **\n" << std::flush;
    return 0;
  }
  std::cout << "Testing failed:\n\tWebDriverAgentRunner-Runner (" << runner
            << ") encountered an error (Test crashed with signal or exit status " << *status
            << ")\n** TEST EXECUTE FAILED **\n"
            << std::flush;
  return 65;
}

bool WriteFile(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string InfoPlist(const std::string& platform) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>com.facebook.WebDriverAgentRunner.xctrunner</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>WebDriverAgentRunner-Runner</string>\n"
         "\t<key>CFBundleSupportedPlatforms</key>\n\t<array>\n\t\t<string>" + platform + "</string>\n\t</array>\n"
         "</dict>\n</plist>\n";
}

std::string XCTestRun(const std::string& products) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>WebDriverAgentRunner</key>\n\t<dict>\n"
         "\t\t<key>TestHostPath</key>\n\t\t<string>__TESTROOT__/" + products + "/WebDriverAgentRunner-Runner.app</string>\n"
         "\t\t<key>TestBundlePath</key>\n\t\t<string>__TESTHOST__/PlugIns/WebDriverAgentRunner.xctest</string>\n"
         "\t</dict>\n</dict>\n</plist>\n";
}

int BuildForTesting(const Args& a) {
  std::string derived = Flag(a, "-derivedDataPath");
  std::string dest = Flag(a, "-destination");
  if (derived.empty() || dest.empty()) return Fail("build-for-testing needs -destination and -derivedDataPath", 64);
  const bool sim = dest.find("Simulator") != std::string::npos;
  const std::string sdk = sim ? "iphonesimulator" : "iphoneos";
  const fs::path products = fs::path(derived) / "Build" / "Products";
  const std::string config_dir = "Debug-" + sdk;
  const fs::path app = products / config_dir / "WebDriverAgentRunner-Runner.app";
  bool ok = WriteFile(app / "Info.plist", InfoPlist(sim ? "iPhoneSimulator" : "iPhoneOS")) &&
            WriteFile(app / "PlugIns" / "WebDriverAgentRunner.xctest" / "Info.plist", InfoPlist(sim ? "iPhoneSimulator" : "iPhoneOS")) &&
            WriteFile(products / ("WebDriverAgentRunner_" + sdk + "17.5-arm64.xctestrun"), XCTestRun(config_dir));
  if (!ok) return Fail("cannot write build products under " + products.string());
  std::cout << "** TEST BUILD SUCCEEDED **\n";
  return 0;
}

int Main(const Args& a) {
  Store store(EmulatorHome());
  RecordCall(store, a);
  if (a.size() == 1 && a[0] == "-version") {
    std::cout << "Xcode 15.4\nBuild version 15F31d\n";
    return 0;
  }
  if (!a.empty() && a[0] == "test-without-building") return TestWithoutBuilding(store, a);
  if (!a.empty() && a[0] == "build-for-testing") return BuildForTesting(a);
  return Fail("unsupported invocation" + (a.empty() ? std::string() : ": " + a[0]), 64);
}

}  // namespace
}  // namespace nolvo::emulator

int main(int argc, char** argv) { return nolvo::emulator::Main(std::vector<std::string>(argv + 1, argv + argc)); }
