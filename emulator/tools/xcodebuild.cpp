// Stand-in for `xcodebuild` on a host without Xcode: `test-without-building` runs the WDA runner emulator for
// the destination simulator in the foreground; `build-for-testing` leaves the products a real build leaves.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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
  std::cout << "Testing started\n" << std::flush;
  // The runner replaces this process, so a SIGTERM to the process group ends it like a real test run.
  std::string bin = RunnerBinary();
  std::vector<std::string> args{bin, "--udid", udid, "--port", port, "--state-dir", store.home()};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  ::execvp(bin.c_str(), argv.data());
  return Fail("cannot start the runner " + bin + ": " + std::strerror(errno), 70);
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
