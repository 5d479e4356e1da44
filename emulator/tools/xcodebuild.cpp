// Stand-in for `xcodebuild` on a host without Xcode: `test-without-building` runs the WDA runner emulator for
// the destination simulator as a child and stays its parent until it ends; `build-for-testing` builds the
// emulated runner's project: it refuses what the real tool refuses, leaves the products a real build leaves and
// runs the scheme's post-build actions.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "emulator/capture/capture_session.h"
#include "emulator/state/store.h"
#include "emulator/tools/app_bundle.h"

namespace nolvo::emulator {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Reports on standard error and hands back the exit status. The callers use 64 for bad usage, 66
// for a missing input and 70 for a destination or launch problem; 65 is the default.
int Fail(const std::string& msg, int status = 65) {
  std::cerr << "xcodebuild: error: " << msg << "\n";
  return status;
}

// The value after the first occurrence of name. The loop stops one short of the end, so a flag
// without a value gives "" just like a missing one.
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
  // In "platform=iOS,id=ABC,name=x" the match is at 13 and the next comma at 19, so 19 - 13 - 3 =
  // 3 characters are taken from 16. Without a later comma the rest of the string is the id.
  return dest.substr(p + 3, end == std::string::npos ? std::string::npos : end - p - 3);
}

// The environment variable wins when it is set and not empty. Otherwise the runner is looked for
// relative to this executable: first in a bin directory beside the executable's own directory,
// then next to the executable.
std::string RunnerBinary() {
  if (const char* e = std::getenv("NOLVO_WDA_EMULATOR"); e && *e) return e;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (const fs::path& cand : {self.parent_path().parent_path() / "bin" / "nolvo-wda-emulator",
                               self.parent_path() / "nolvo-wda-emulator"}) {
    if (fs::exists(cand, ec)) return cand.string();
  }
  // A bare name, which execvp looks up in PATH.
  return "nolvo-wda-emulator";
}

// Logs each invocation as one JSON line, including those that are refused afterwards, since Main
// calls it first.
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
    // Read in the same update as the delay, so a clear that comes later always shows as a
    // different count.
    clears = f.clears;
    if (f.runner_start_delay_ms <= 0) return {};
    delay = std::chrono::milliseconds(f.runner_start_delay_ms);
    // With a count of 2, the first launch leaves 1 and the second reaches 0 and switches the delay
    // off, so the third starts at once. A count of 0 is left alone and the delay stays.
    if (f.runner_start_delay_launches > 0 && --f.runner_start_delay_launches == 0) f.runner_start_delay_ms = 0;
    return {};
  });
  return {delay, clears};
}

// Waits for one of `set` for at most `limit`; 0 when none came.
int WaitSignal(const sigset_t& set, std::chrono::milliseconds limit) {
  // sigtimedwait wants nanoseconds below one second, so 1250 ms is split into 1 s and 250,000,000
  // ns.
  timespec ts{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1'000'000};
  int s = ::sigtimedwait(&set, nullptr, &ts);
  // A timeout and an interrupted wait both give 0. The wait may therefore end early, and callers
  // have to check their own clock.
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
  // Built in the layout of a wait status, so WIFEXITED and WEXITSTATUS read it as exit status 255.
  if (r < 0) return 255 << 8;  // not our child any more: count it as failed
  return std::nullopt;
}

// The test host an xctestrun names (TestHostPath, __TESTROOT__ being the file's directory); "" when it names none.
std::string TestHostPath(const std::string& xctestrun) {
  std::ifstream in(xctestrun, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string key = "<key>TestHostPath</key>";
  auto k = text.find(key);
  if (k == std::string::npos) return "";
  auto open = text.find("<string>", k + key.size());
  auto close = open == std::string::npos ? std::string::npos : text.find("</string>", open);
  if (close == std::string::npos) return "";
  std::string path = text.substr(open + 8, close - open - 8);
  const std::string root = "__TESTROOT__";
  if (path.starts_with(root)) path = fs::path(xctestrun).parent_path().string() + path.substr(root.size());
  return path;
}

int TestWithoutBuilding(const Store& store, const Args& a) {
  std::string xctestrun = Flag(a, "-xctestrun");
  std::string dest = Flag(a, "-destination");
  if (xctestrun.empty() || dest.empty()) return Fail("test-without-building needs -xctestrun and -destination", 64);
  std::error_code ec;
  if (!fs::is_regular_file(xctestrun, ec)) return Fail("The file \"" + xctestrun + "\" couldn't be opened.", 66);
  std::string udid = DestinationID(dest);
  const char* port = std::getenv("TEST_RUNNER_USE_PORT");
  // An iPhone destination runs the runner on the emulated phone: it serves on the device port USE_PORT.
  const bool phone = dest.starts_with("platform=iOS,");
  int attach = 0;  // the phone's usbmux id: a run lives on one attach
  if (phone) {
    auto p = FindPhone(store, udid);
    if (!p || !p->plugged) {
      return Fail("Unable to find a destination matching the provided destination specifier: " + dest, 70);
    }
    attach = p->mux_id;
    const int major = std::atoi(p->product_version.c_str());
    if (!p->paired) return Fail(p->name + " is not paired with this computer. Unlock it and tap Trust.", 70);
    if (p->locked) {
      return Fail("Unlock " + p->name + " to Continue: Xcode was unable to launch the test runner because the device "
                  "was not, or could not be, unlocked.", 70);
    }
    // Developer Mode exists from iOS 16 on.
    if (major >= 16 && !p->developer_mode) return Fail("Developer Mode is disabled on " + p->name + ".", 70);
    if (!p->ddi_mounted) {
      return Fail("The developer disk image could not be mounted on " + p->name + ": " +
                      (major >= 17 ? std::string("the personalized developer disk image is not available (iOS ") +
                                         p->product_version + ")"
                                   : "Xcode could not locate the device support files for iOS " + p->product_version),
                  70);
    }
    // The run installs the test host the xctestrun names, as the real tool does; a file that names none leaves
    // the runner already on the phone to be used.
    std::string launch_id = kRunnerBundleId;
    if (auto host = TestHostPath(xctestrun); !host.empty()) {
      auto app = ReadAppBundle(host);
      if (!app) return Fail("The test host " + host + " could not be read: " + app.error().message(), 65);
      if (!app->device_build) return Fail("The test host " + host + " is not built for iOS devices.", 65);
      launch_id = app->bundle_id;
      auto st = UpdatePhone(store, udid, [&](EmuPhone& ph) -> base::Status {
        std::erase_if(ph.apps, [&](const EmuApp& a) { return a.bundle_id == launch_id; });
        ph.apps.push_back(EmuApp{launch_id, app->name.empty() ? launch_id : app->name, "User", app->team});
        return {};
      });
      if (!st) return Fail("cannot install the test host: " + st.error().message(), 70);
      std::cout << "Installing " << fs::path(host).filename().string() << " on " << p->name << "\n" << std::flush;
    } else if (!p->FindApp(kRunnerBundleId)) {
      return Fail("The test runner " + std::string(kRunnerBundleId) + " is not installed on " + p->name + ".", 65);
    }
    // A development build launches only once its team's profile is trusted on the phone.
    if (auto now = FindPhone(store, udid); now && now->FindApp(launch_id)) {
      const std::string& team = now->FindApp(launch_id)->team;
      if (!team.empty() && std::find(now->untrusted_teams.begin(), now->untrusted_teams.end(), team) !=
                               now->untrusted_teams.end()) {
        return Fail("The request to open \"" + launch_id + "\" failed. Verify that the Developer App certificate for "
                    "your account (team " + team + ") is trusted on your device. Open Settings on " + now->name +
                    " and navigate to General \u2192 VPN & Device Management, then select your Developer App "
                    "certificate to trust it.",
                    65);
      }
    }
  } else {
    auto dev = store.Find(udid);
    if (!dev) return Fail("Unable to find a destination matching the provided destination specifier: " + dest, 70);
    if (dev->state != "Booted") {
      return Fail("Simulator " + dev->name + " (" + udid + ") is not booted (state " + dev->state + ")", 70);
    }
  }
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
  if (phone) {
    args = {bin, "--udid", udid, "--port", "0", "--device-port", port, "--state-dir", store.home()};
    // The runner's capture server moves to another device port when the test run says so.
    if (const char* video = std::getenv("TEST_RUNNER_SCREEN_CAPTURE_SERVER_PORT"); video && std::atoi(video) > 0) {
      args.insert(args.end(), {"--video-device-port", std::to_string(std::atoi(video))});
    }
  }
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
  bool unplugged = false;
  auto killAt = std::chrono::steady_clock::time_point::max();
  while (!(status = Reap(runner))) {
    int s = WaitSignal(set, std::chrono::milliseconds(200));
    if (phone && !unplugged && !cancelled) {
      // A phone that goes away ends the run, as a real device's disconnect does, also when it is back by the next
      // look (under a new usbmux id).
      auto p = FindPhone(store, udid);
      if (!p || !p->plugged || p->mux_id != attach) {
        unplugged = true;
        ::kill(runner, SIGTERM);
        killAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      }
    }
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
  if (unplugged) {
    std::cout << "Testing failed:\n\tWebDriverAgentRunner-Runner encountered an error (The device was "
                 "disconnected.)\n** TEST EXECUTE FAILED **\n"
              << std::flush;
    return 65;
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

// Creates missing parent directories, so callers can write into a products tree that does not
// exist yet. An existing file is replaced.
bool WriteFile(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as "", so callers that must tell it from an empty one check
// first or treat both as missing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

using Settings = std::map<std::string, std::string>;

// $(NAME) and ${NAME} replaced by their build settings; unknown settings are empty, as in Xcode.
std::string Expand(const std::string& text, const Settings& settings) {
  // Makes a single pass and does not scan inserted values again, so a setting whose value holds
  // "$(X)" is inserted with that text unchanged. With A=b, "$(A).x" becomes "b.x".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '{')) {
      const char close = text[i + 1] == '(' ? ')' : '}';
      // The closing bracket must be of the same kind as the opening one. If there is none, the
      // dollar sign is copied as ordinary text.
      if (auto end = text.find(close, i + 2); end != std::string::npos) {
        auto it = settings.find(text.substr(i + 2, end - i - 2));
        if (it != settings.end()) out += it->second;
        // Leaves i on the closing bracket; the loop's own increment steps past it.
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The value of attribute `name` in the XML start tag `tag` (Xcode writes `name = "value"`), entities decoded.
std::optional<std::string> Attr(const std::string& tag, const std::string& name) {
  for (std::size_t p = tag.find(name); p != std::string::npos; p = tag.find(name, p + 1)) {
    // The name must follow white space, so a search for "key" does not stop inside a longer name
    // that ends in it. A match that is not followed by an equals sign and a quote is skipped
    // below, and the search goes on.
    if (p > 0 && !std::isspace(static_cast<unsigned char>(tag[p - 1]))) continue;
    std::size_t q = p + name.size();
    while (q < tag.size() && tag[q] == ' ') ++q;
    if (q >= tag.size() || tag[q] != '=') continue;
    ++q;
    while (q < tag.size() && tag[q] == ' ') ++q;
    if (q >= tag.size() || tag[q] != '"') continue;
    auto end = tag.find('"', q + 1);
    if (end == std::string::npos) return std::nullopt;
    std::string raw = tag.substr(q + 1, end - q - 1), out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // For "a&amp;b" the ampersand is at 1 and the semicolon at 5, so "amp" is decoded and the
      // loop goes on behind the semicolon. An ampersand with no semicolon after it is copied
      // unchanged.
      auto semi = raw[i] == '&' ? raw.find(';', i) : std::string::npos;
      if (semi == std::string::npos) {
        out += raw[i];
        continue;
      }
      std::string ent = raw.substr(i + 1, semi - i - 1);
      static const std::map<std::string, char> named{{"quot", '"'}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}};
      if (auto it = named.find(ent); it != named.end()) {
        out += it->second;
      } else if (ent.size() > 1 && ent[0] == '#') {
        // Decimal references yield one character: "&#10;" becomes a line break, which keeps a
        // multi-line script intact.
        out += static_cast<char>(std::atoi(ent.c_str() + 1));
      } else {
        // An entity that is not in the table is put back as it was written.
        out += "&" + ent + ";";
      }
      i = semi;
    }
    return out;
  }
  return std::nullopt;
}

// The start tags <name ...> inside the first <section>...</section> of `xml`.
std::vector<std::string> Tags(const std::string& xml, const std::string& section, const std::string& name) {
  std::vector<std::string> tags;
  auto from = xml.find("<" + section);
  auto to = xml.find("</" + section + ">", from == std::string::npos ? 0 : from);
  // A section that is missing or not closed gives no tags, which callers treat like an empty
  // section.
  if (from == std::string::npos || to == std::string::npos) return tags;
  for (auto p = xml.find("<" + name, from); p != std::string::npos && p < to; p = xml.find("<" + name, p + 1)) {
    // The character after the name must end it: a search for "EnvironmentVariable" also hits
    // "<EnvironmentVariables>", where the next character is "s", and skips it.
    const char next = xml[p + 1 + name.size()];
    if (!std::isspace(static_cast<unsigned char>(next)) && next != '>') continue;
    // The returned text leaves out the closing ">" and keeps the attributes, which is the form
    // Attr searches.
    tags.push_back(xml.substr(p, xml.find('>', p) - p));
  }
  return tags;
}

// The Debug build settings of the target whose Info.plist lives in `dir`, from the project file.
Settings TargetSettings(const std::string& pbxproj, const std::string& dir) {
  // Goes through the settings blocks one by one. A block's configuration name comes after its
  // closing brace, so the first "name = " from there decides whether it is a Debug block, and
  // INFOPLIST_FILE decides whether it belongs to the wanted target.
  const std::string open = "buildSettings = {";
  for (auto p = pbxproj.find(open); p != std::string::npos; p = pbxproj.find(open, p + 1)) {
    auto end = pbxproj.find("};", p);
    auto name = pbxproj.find("name = ", end);
    if (end == std::string::npos || name == std::string::npos || pbxproj.compare(name + 7, 6, "Debug;") != 0) continue;
    Settings s;
    std::istringstream lines(pbxproj.substr(p + open.size(), end - p - open.size()));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find(" = ");
      // Takes one-line settings only. A list that opens with "KEY = (" does not end in a semicolon
      // and is passed over, as are its items.
      if (eq == std::string::npos || line.back() != ';') continue;
      // For a line such as KEY = "V"; the key is cut at its first blank, the semicolon is dropped
      // from the value, and then the surrounding quotes go, leaving KEY and V.
      std::string key = line.substr(line.find_first_not_of(" \t")), value = line.substr(eq + 3);
      key.resize(key.find(' '));
      value.pop_back();
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      s[key] = value;
    }
    if (s["INFOPLIST_FILE"] == dir + "/Info.plist") return s;
  }
  // No matching block gives an empty map. BuildForTesting notices this by the missing bundle
  // identifier.
  return {};
}

// Leaves the plist and dict elements open; each caller has to append the closing tags itself.
std::string PlistHeader() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n";
}

std::string Entry(const std::string& key, const std::string& value) {
  return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}

// The host app Xcode generates around a UI-testing bundle.
std::string HostInfoPlist(const std::string& id, const std::string& platform, const std::string& min_os) {
  // The platform goes into CFBundleSupportedPlatforms, the key by which FromInfoPlist in
  // app_bundle.cpp tells a device build, so it must be "iPhoneOS" there and not the SDK name.
  return PlistHeader() + Entry("CFBundleExecutable", "WebDriverAgentRunner-Runner") + Entry("CFBundleIdentifier", id) +
         Entry("CFBundleName", "WebDriverAgentRunner-Runner") + Entry("CFBundlePackageType", "APPL") +
         "\t<key>CFBundleSupportedPlatforms</key>\n\t<array>\n\t\t<string>" + platform + "</string>\n\t</array>\n" +
         Entry("MinimumOSVersion", min_os) + "</dict>\n</plist>\n";
}

// The seal a signed bundle carries, in the form the tree's signing step writes where there is no codesign:
// identifier, identity and the seals of the bundles nested under PlugIns.
bool Seal(const fs::path& bundle, const std::string& id, const std::string& identity) {
  std::string nested;
  std::error_code ec;
  std::vector<fs::path> inner;
  // A bundle without PlugIns sets ec instead of throwing, and the loop has nothing to visit.
  for (const auto& e : fs::directory_iterator(bundle / "PlugIns", ec)) inner.push_back(e.path());
  // Directory order is not defined, so sorting keeps the seal the same from build to build.
  std::sort(inner.begin(), inner.end());
  for (const auto& p : inner) {
    // Reads the seal already written into the nested bundle. Inner bundles therefore have to be
    // sealed before the one that holds them, or their identifier and identity come out empty.
    std::string seal = ReadFile(p / "_CodeSignature" / "CodeResources");
    auto value = [&](const std::string& key) {
      auto k = seal.find("<key>" + key + "</key>");
      // The value is the first string element behind the key. The 8 below is the length of its
      // opening tag.
      auto v = seal.find("<string>", k);
      return k == std::string::npos || v == std::string::npos ? std::string()
                                                               : seal.substr(v + 8, seal.find("</string>", v) - v - 8);
    };
    nested += "\t\t<key>PlugIns/" + p.filename().string() + "</key>\n\t\t<string>" + value("identifier") + " " +
              value("identity") + "</string>\n";
  }
  return WriteFile(bundle / "_CodeSignature" / "CodeResources",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" +
                       Entry("identifier", id) + Entry("identity", identity) + "\t<key>nested</key>\n\t<dict>\n" +
                       nested + "\t</dict>\n</dict>\n</plist>\n");
}

// Describes the test run with paths relative to placeholders: __TESTROOT__ stands for the
// directory of this file, so the file must lie directly above the products directory named here,
// and __TESTHOST__ stands for the host app.
std::string XCTestRun(const std::string& products, const std::string& host_id,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  std::string vars;
  for (const auto& [k, v] : env) vars += "\t\t\t<key>" + k + "</key>\n\t\t\t<string>" + v + "</string>\n";
  return PlistHeader() + "\t<key>WebDriverAgentRunner</key>\n\t<dict>\n" +
         "\t\t<key>TestHostPath</key>\n\t\t<string>__TESTROOT__/" + products + "/WebDriverAgentRunner-Runner.app</string>\n" +
         "\t\t<key>TestHostBundleIdentifier</key>\n\t\t<string>" + host_id + "</string>\n" +
         "\t\t<key>TestBundlePath</key>\n\t\t<string>__TESTHOST__/PlugIns/WebDriverAgentRunner.xctest</string>\n" +
         "\t\t<key>EnvironmentVariables</key>\n\t\t<dict>\n" + vars + "\t\t</dict>\n" + "\t</dict>\n</dict>\n</plist>\n";
}

// A stand-in for the signing identity's SHA-1 that Xcode picks for a team.
std::string IdentityHash(const std::string& team) {
  std::string out;
  // Each round hashes the team with the round number appended and adds 16 hex digits. Three rounds
  // give 48, which are cut to 40. The same team always gets the same value, so repeated builds
  // carry the same identity.
  for (int part = 0; out.size() < 40; ++part) {
    std::uint64_t h = 1469598103934665603ull;
    for (char c : team + std::to_string(part)) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // Room for 16 digits and the terminating zero.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(h));
    out += buf;
  }
  return out.substr(0, 40);
}

// Build failures are reported on standard output, as in the real tool's build log.
int BuildFailed(const std::string& msg) {
  std::cout << msg << "\n** TEST BUILD FAILED **\n" << std::flush;
  return 65;
}

// True for NAME=VALUE where the name is made of letters, digits and underscores and does not start
// with a digit. "A=" passes with an empty value; "=b", "1A=b" and "-x=y" do not.
bool IsSetting(const std::string& arg) {
  auto eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = arg[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || (i == 0 && std::isdigit(static_cast<unsigned char>(c)))) {
      return false;
    }
  }
  return true;
}

// build-for-testing -project P -scheme S -destination D -derivedDataPath DD [-allowProvisioningUpdates]
// [NAME=VALUE ...]: checks what the real tool checks, writes the products from the project's settings and
// sources, then runs the scheme's build post-actions the way Xcode does.
int BuildForTesting(const Store& store, const Args& a) {
  std::string project, scheme, dest, derived;
  Settings overrides;
  for (std::size_t i = 1; i < a.size(); ++i) {
    std::string* value = a[i] == "-project"           ? &project
                         : a[i] == "-scheme"          ? &scheme
                         : a[i] == "-destination"     ? &dest
                         : a[i] == "-derivedDataPath" ? &derived
                                                      : nullptr;
    if (value && i + 1 < a.size()) {
      *value = a[++i];
    } else if (a[i] == "-allowProvisioningUpdates") {
      // Accepted: provisioning is not emulated beyond the team a device build needs.
    } else if (IsSetting(a[i])) {
      auto eq = a[i].find('=');
      overrides[a[i].substr(0, eq)] = a[i].substr(eq + 1);
    } else {
      return Fail("invalid option '" + a[i] + "'", 64);
    }
  }
  if (derived.empty() || dest.empty()) return Fail("build-for-testing needs -destination and -derivedDataPath", 64);
  std::error_code ec;
  if (project.empty()) {
    // Without -project the real tool takes the one project in the working directory.
    const fs::path cwd = fs::current_path(ec);
    for (const auto& e : fs::directory_iterator(cwd, ec)) {
      if (e.path().extension() == ".xcodeproj") project = e.path().string();
    }
    if (project.empty()) {
      return Fail("The directory " + cwd.string() + " does not contain an Xcode project, workspace or package.", 66);
    }
  }
  if (!fs::is_directory(project, ec)) return Fail("'" + project + "' does not exist.", 66);
  const fs::path proj = fs::absolute(project, ec).lexically_normal();
  const fs::path projdir = proj.filename().empty() ? proj.parent_path() : proj;
  const std::string project_name = projdir.stem().string();
  if (scheme.empty()) {
    return Fail("The build-for-testing action requires that the name of a scheme in the project is provided using the "
                "\"-scheme\" option. The \"-list\" option can be used to find the names of the schemes in the project.",
                64);
  }
  const std::string scheme_xml = ReadFile(projdir / "xcshareddata" / "xcschemes" / (scheme + ".xcscheme"));
  if (scheme_xml.empty()) {
    return Fail("The project named \"" + project_name + "\" does not contain a scheme named \"" + scheme +
                "\". The \"-list\" option can be used to find the names of the schemes in the project.");
  }
  const bool sim = dest == "generic/platform=iOS Simulator" || dest.starts_with("platform=iOS Simulator,");
  if (!sim && dest != "generic/platform=iOS" && !dest.starts_with("platform=iOS,")) {
    return Fail("Unable to find a destination matching the provided destination specifier: " + dest, 70);
  }
  const std::string team = overrides["DEVELOPMENT_TEAM"];
  if (!sim && team.empty()) {
    return BuildFailed("error: Signing for \"WebDriverAgentRunner\" requires a development team. Select a development "
                       "team in the Signing & Capabilities editor.");
  }
  // With accounts emulated, a team none of them belongs to has no signing certificate or profile.
  if (auto st = store.LoadState(); !sim && st && !st->accounts.empty() &&
      std::find(st->accounts.begin(), st->accounts.end(), team) == st->accounts.end()) {
    return BuildFailed("error: No Account for Team \"" + team + "\". Add a new account in Accounts settings or verify "
                       "that your accounts have valid credentials. (in target 'WebDriverAgentRunner' from project '" +
                       project_name + "')");
  }

  const std::string pbxproj = ReadFile(projdir / "project.pbxproj");
  const fs::path srcroot = projdir.parent_path();
  Settings runner = TargetSettings(pbxproj, "WebDriverAgentRunner");
  Settings broadcast = TargetSettings(pbxproj, "WebDriverAgentBroadcast");
  if (runner["PRODUCT_BUNDLE_IDENTIFIER"].empty() || broadcast["PRODUCT_BUNDLE_IDENTIFIER"].empty()) {
    return BuildFailed("error: Unable to read project '" + projdir.filename().string() +
                       "': no WebDriverAgentRunner and WebDriverAgentBroadcast targets");
  }

  const std::string sdk = sim ? "iphonesimulator" : "iphoneos";
  const fs::path products = fs::absolute(derived, ec) / "Build" / "Products";
  const std::string config_dir = "Debug-" + sdk;
  const fs::path built = products / config_dir;
  // What Xcode hands a post-action: the build settings of the target the scheme builds.
  Settings env = runner;
  env.insert({{"ACTION", "build"},
              {"ARCHS", "arm64"},
              {"BUILD_DIR", products.string()},
              {"BUILT_PRODUCTS_DIR", built.string()},
              {"CONFIGURATION", "Debug"},
              {"EFFECTIVE_PLATFORM_NAME", "-" + sdk},
              {"EXECUTABLE_NAME", "WebDriverAgentRunner"},
              {"IPHONEOS_DEPLOYMENT_TARGET", "15.0"},
              {"PLATFORM_NAME", sdk},
              {"PROJECT_DIR", srcroot.string()},
              {"PROJECT_FILE_PATH", projdir.string()},
              {"PROJECT_NAME", project_name},
              {"SCHEME_NAME", scheme},
              {"SDK_NAME", sdk + "17.5"},
              {"SRCROOT", srcroot.string()},
              {"TARGET_BUILD_DIR", built.string()},
              {"TARGET_NAME", "WebDriverAgentRunner"},
              {"WRAPPER_NAME", "WebDriverAgentRunner.xctest"}});
  env["PRODUCT_NAME"] = "WebDriverAgentRunner";
  env["EXPANDED_CODE_SIGN_IDENTITY"] = sim ? "-" : IdentityHash(team);
  env["EXPANDED_CODE_SIGN_IDENTITY_NAME"] = sim ? "Sign to Run Locally" : "Apple Development: Emulated (" + team + ")";
  for (const auto& [k, v] : overrides) env[k] = v;

  const std::string platform = sim ? "iPhoneSimulator" : "iPhoneOS";
  const std::string identity = env["EXPANDED_CODE_SIGN_IDENTITY"];
  const std::string host_id = env["PRODUCT_BUNDLE_IDENTIFIER"] + ".xctrunner";
  Settings ext = env;
  ext["PRODUCT_BUNDLE_IDENTIFIER"] = broadcast["PRODUCT_BUNDLE_IDENTIFIER"];
  ext["PRODUCT_NAME"] = ext["EXECUTABLE_NAME"] = "WebDriverAgentBroadcast";
  struct Input {
    fs::path src, dst;
    const Settings* settings;
  };
  const fs::path app = built / "WebDriverAgentRunner-Runner.app";
  const fs::path xctest = app / "PlugIns" / "WebDriverAgentRunner.xctest";
  const fs::path appex = built / "WebDriverAgentBroadcast.appex";
  for (const Input& in : {Input{srcroot / "WebDriverAgentRunner" / "Info.plist", xctest / "Info.plist", &env},
                          Input{srcroot / "WebDriverAgentBroadcast" / "Info.plist", appex / "Info.plist", &ext}}) {
    if (!fs::is_regular_file(in.src, ec)) return BuildFailed("error: Build input file cannot be found: '" + in.src.string() + "'");
    if (!WriteFile(in.dst, Expand(ReadFile(in.src), *in.settings))) return Fail("cannot write " + in.dst.string());
  }
  std::vector<std::pair<std::string, std::string>> test_env;
  for (const auto& tag : Tags(scheme_xml, "TestAction", "EnvironmentVariable")) {
    if (Attr(tag, "isEnabled").value_or("YES") != "YES") continue;
    test_env.emplace_back(Attr(tag, "key").value_or(""), Expand(Attr(tag, "value").value_or(""), env));
  }
  bool ok = WriteFile(app / "Info.plist", HostInfoPlist(host_id, platform, env["IPHONEOS_DEPLOYMENT_TARGET"])) &&
            Seal(appex, ext["PRODUCT_BUNDLE_IDENTIFIER"], identity) &&
            Seal(xctest, env["PRODUCT_BUNDLE_IDENTIFIER"], identity) && Seal(app, host_id, identity) &&
            // A device build carries its provisioning profile, which names the team (unsigned here: a plain plist).
            (sim || WriteFile(app / "embedded.mobileprovision",
                              PlistHeader() + Entry("AppIDName", host_id) + "\t<key>TeamIdentifier</key>\n\t<array>\n"
                              "\t\t<string>" + team + "</string>\n\t</array>\n</dict>\n</plist>\n")) &&
            WriteFile(products / ("WebDriverAgentRunner_" + sdk + "17.5-arm64.xctestrun"),
                      XCTestRun(config_dir, host_id, test_env));
  if (!ok) return Fail("cannot write build products under " + products.string());

  // The scheme's build post-actions, in order, each through /bin/sh -c in the build settings' environment.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  for (const auto& tag : Tags(scheme_xml, "PostActions", "ActionContent")) {
    auto script = Attr(tag, "scriptText");
    if (!script) continue;
    std::cout << std::flush;
    pid_t pid = ::fork();
    if (pid < 0) return Fail(std::string("cannot run a post-action: ") + std::strerror(errno));
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", script->c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Xcode runs a scheme's post-actions after the build and ignores how they end: a failing one leaves the
    // build as it was (its products may then lack what the script would have added).
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::cerr << "warning: post-action \"" << Attr(tag, "title").value_or("Run Script") << "\" of scheme \""
                << scheme << "\" failed ("
                << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status)))
                << ")\n";
    }
  }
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
  if (!a.empty() && a[0] == "build-for-testing") return BuildForTesting(store, a);
  return Fail("unsupported invocation" + (a.empty() ? std::string() : ": " + a[0]), 64);
}

}  // namespace
}  // namespace nolvo::emulator

int main(int argc, char** argv) { return nolvo::emulator::Main(std::vector<std::string>(argv + 1, argv + argc)); }
