// Gateway commands end to end: test gateway -> bridge -> WDA runner emulator process.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include <zip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/env.h"
#include "base/json.h"
#include "bridge/apps.h"
#include "emulated_device.h"
#include "env_guard.h"
#include "emulator/state/store.h"
#include "harness.h"
#include "system/exec.h"
#include "system/simctl.h"
#include "wda/base64.h"

using namespace std::chrono_literals;
using nolvo::base::Json;
using nolvo::bridge::Bridge;
using nolvo::bridge::Config;
using nolvo::testing::LogCapture;
using nolvo::testing::QuickTiming;
using nolvo::testing::BootedPhone;
using nolvo::testing::EmulatedDevice;
using nolvo::testing::RunningBridge;
using nolvo::testing::TempDir;
using nolvo::testing::TestGateway;
using ::testing::HasSubstr;

namespace {

// The emulated phone, the bridge's Config and the expected install records have to agree on this
// value.
constexpr const char* kUDID = "0A1B2C3D-0000-4000-8000-0000000B41D6";

// Records what the bridge asks of the device's app manager.
class FakeApps : public nolvo::bridge::AppManager {
 public:
  // Records the udid and the file's content as one string. The file has to be read during the
  // call, because the bridge removes its directory after the install; last_path keeps only the
  // name, for checking that removal.
  nolvo::base::Status InstallApp(const nolvo::base::ContextPtr&, const std::string& udid,
                                 const std::string& path) override {
    std::ifstream f(path);
    std::string body((std::istreambuf_iterator<char>(f)), {});
    // Taken after the file has been read, so the lock covers just the shared fields.
    std::lock_guard lk(mu);
    installs.push_back(udid + " " + body);
    last_path = path;
    return {};
  }
  nolvo::base::Result<std::vector<nolvo::system::InstalledApp>> ListApps(const nolvo::base::ContextPtr&,
                                                                         const std::string&) override {
    std::lock_guard lk(mu);
    // The returned result holds a copy made under the lock, so a test can replace apps later
    // without disturbing it.
    return apps;
  }
  nolvo::base::Status UninstallApp(const nolvo::base::ContextPtr&, const std::string&,
                                   const std::string& id) override {
    std::lock_guard lk(mu);
    removed.push_back(id);
    return {};
  }
  std::mutex mu;  // guards everything below
  std::vector<std::string> installs, removed;
  std::vector<nolvo::system::InstalledApp> apps;
  std::string last_path;
};

class Commands : public ::testing::Test {
 protected:
  void StartRunner(const std::string& zone) {
    auto d = BootedPhone(kUDID, "Bridge Phone");
    d.time_zone = zone;
    d.apps = nolvo::emulator::DefaultSystemApps();
    d.apps.push_back({"com.example.notes", "Notes", "User"});
    ASSERT_TRUE(dev.Start(d));
    client = dev.client;
    Config cfg;
    cfg.GatewayURL = gw.URL();
    cfg.DeviceID = kUDID;
    cfg.Apps = real_apps ? real_apps : with_apps ? apps : nullptr;
    auto b = *Bridge::New(client, "", 0, cfg, timing);
    bridge = std::make_unique<RunningBridge>(b);
    // The gateway's side of the upgrade completes after the bridge's: a command sent before it has no connection.
    ASSERT_TRUE(gw.WaitAccepted(1, 20s));
    for (int i = 0; i < 500 && !b->Connected(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(b->Connected());
  }
  void TearDown() override { bridge.reset(); }

  // Sends one command (as a text or a binary message) and returns its reply frame.
  Json Command(const std::string& method, const std::string& params = "", bool binary = false) {
    // Each call takes a new id, so the check below catches a reply left over from an earlier
    // command. params has to be JSON text; an empty string leaves the member out altogether.
    std::string id = std::to_string(++next_id);
    std::string frame = R"({"id":)" + id + R"(,"method":")" + method + "\"" +
                        (params.empty() ? "" : R"(,"params":)" + params) + "}";
    EXPECT_TRUE(binary ? gw.SendBinary(frame) : gw.Send(frame));
    auto reply = gw.NextFrame(20s);
    EXPECT_TRUE(reply) << method;
    // Without a reply an empty object is parsed instead, so the id check fails in the normal way
    // and the caller still gets a value to read.
    auto j = nolvo::base::ParseJson(reply ? *reply : "{}");
    EXPECT_EQ((*j)["id"], std::stoi(id));
    return *j;
  }
  Json CommandBinary(const std::string& method, const std::string& params) { return Command(method, params, true); }
  // The placeholder makes a reply without an error stand out in a failed comparison with an
  // expected message.
  std::string Error(const Json& reply) { return reply.value("error", std::string("<none>")); }
  Json Actions() { return dev.Actions(); }
  // Walks the whole record and keeps the last match, so it shows the effect of the latest command
  // of that kind. The result is a null Json if the kind has not occurred.
  Json LastOfKind(const std::string& kind) {
    Json a = Actions(), found;
    for (const auto& x : a)
      if (x["kind"] == kind) found = x;
    return found;
  }
  int CountKind(const std::string& kind) {
    int n = 0;
    for (const auto& x : Actions()) n += x["kind"] == kind;
    return n;
  }

  TestGateway gw;
  EmulatedDevice dev;
  std::shared_ptr<nolvo::wda::Client> client;
  std::shared_ptr<FakeApps> apps = std::make_shared<FakeApps>();
  bool with_apps = true;
  std::shared_ptr<nolvo::bridge::AppManager> real_apps;  // set: used instead of the fake
  std::unique_ptr<RunningBridge> bridge;
  nolvo::bridge::Timing timing = QuickTiming();
  int next_id = 0;
};

}  // namespace

// Checks commands by their reply and by what the emulator recorded, because a success status alone
// does not show that the right gesture or key reached the device.
TEST_F(Commands, TouchKeysAndNavigation) {
  ASSERT_NO_FATAL_FAILURE(StartRunner("UTC"));
  auto tap = Command("tap", R"({"x":100,"y":200})");
  EXPECT_EQ(tap["status"], "success");
  // A command with nothing to return still carries the result member, as an explicit null.
  EXPECT_TRUE(tap.contains("result") && tap["result"].is_null());
  auto ev = LastOfKind("actions")["events"];
  // A tap is two events: the touch at the given point and a second event 60ms later.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["type"], "down");
  EXPECT_EQ(ev[0]["x"], 100);
  EXPECT_EQ(ev[0]["y"], 200);
  EXPECT_EQ(ev[1]["at_ms"], 60);

  // Params that are not an object tap at the origin.
  EXPECT_EQ(Command("tap", R"("junk")")["status"], "success");
  EXPECT_EQ(LastOfKind("actions")["events"][0]["x"], 0);

  EXPECT_EQ(Command("swipe", R"({"startX":10,"startY":20,"endX":300,"endY":400,"duration":0})")["status"], "success");
  // A duration of 0 is not taken literally; the swipe gets 300ms instead.
  EXPECT_EQ(LastOfKind("actions")["duration_ms"], 300);

  struct Key {
    int code;
    std::string kind;  // the emulator's record, or "" for an error
    std::string text;
  } keys[] = {{3, "home", ""}, {66, "keys", "\n"}, {160, "keys", "\n"}, {67, "keys", "\b"}, {61, "", ""}};
  // Codes 66 and 160 both type a newline, 67 types a backspace and 61 must be refused.
  for (const auto& k : keys) {
    auto r = Command("keyboard/key", R"({"key_code":)" + std::to_string(k.code) + "}");
    if (k.kind.empty()) {
      // Names 61 outright, as it is the one row with an empty kind. Another such row would need a
      // message built from its own code.
      EXPECT_EQ(Error(r), "keyboard/key: keycode 61 has no iOS mapping");
      continue;
    }
    EXPECT_EQ(r["status"], "success") << k.code << " " << Error(r);
    if (k.kind == "keys") {
      EXPECT_EQ(LastOfKind("keys")["text"], k.text);
    }
  }
  // Back is a left-edge swipe, recents an upward swipe held before lifting, both sized to the device.
  EXPECT_EQ(Command("global", R"({"action":1})")["status"], "success");
  auto back = LastOfKind("actions")["events"];
  // x = 1 is at the left edge, and y = 2532 / 2 = 1266 is half the height of the screen.
  EXPECT_EQ(back[0]["x"], 1);
  EXPECT_EQ(back[0]["y"], 2532 / 2);
  EXPECT_EQ(Command("keyboard/key", R"({"key_code":187})")["status"], "success");
  EXPECT_EQ(LastOfKind("actions")["duration_ms"], 1400);
  // A float is not an integer, whatever its value: the key code stays zero.
  int homes = CountKind("home");
  // Code 3 is the home key in the table above, so reading 3.0 as 3 would press it. The error has
  // to name 0, and the count of home presses has to stay the same.
  EXPECT_EQ(Error(Command("keyboard/key", R"({"key_code":3.0})")), "keyboard/key: keycode 0 has no iOS mapping");
  EXPECT_EQ(CountKind("home"), homes);
  EXPECT_EQ(Command("global", R"({"action":2})")["status"], "success");
  EXPECT_EQ(Error(Command("global", R"({"action":9})")), "global action 9 unsupported on iOS");
}

TEST_F(Commands, TextClipboardAppsAndSessions) {
  ASSERT_NO_FATAL_FAILURE(StartRunner("UTC"));
  EXPECT_EQ(Error(Command("keyboard/input", R"({"base64_text":"@@@"})")),
            "keyboard/input: bad base64_text: illegal base64 data at input byte 0");
  // The text is decoded before anything is typed, so a bad one leaves no trace on the device.
  EXPECT_EQ(CountKind("keys"), 0);
  EXPECT_EQ(Command("keyboard/input", R"({"base64_text":"aGVsbG8=","clear":true})")["status"], "success");
  EXPECT_EQ(LastOfKind("keys")["text"], "hello");
  EXPECT_EQ(CountKind("element.clear"), 1);
  // Empty text together with clear is a valid request: the field is emptied although there is
  // nothing to type.
  EXPECT_EQ(Command("keyboard/input", R"({"base64_text":"","clear":true})")["status"], "success");
  EXPECT_EQ(CountKind("element.clear"), 2);
  EXPECT_EQ(Command("keyboard/clear")["status"], "success");

  EXPECT_EQ(Command("clipboard/get")["result"], "");
  EXPECT_EQ(Command("clipboard/set", R"({"text":"héllo\nworld"})")["status"], "success");
  EXPECT_EQ(Command("clipboard/get")["result"], "héllo\nworld");
  // Ill-formed UTF-8 (only a binary message can carry it) costs only the bytes concerned, not the other fields.
  EXPECT_EQ(CommandBinary("clipboard/set", "{\"junk\":\"\xff\",\"text\":\"caf\xc3\xa9 \xc3\"}")["status"],
            "success");
  // The pair \xc3\xa9 is a valid é and stays. Only the lone \xc3 after the blank turns into a
  // single U+FFFD, and the bad byte in the unused junk field does not cost the frame.
  EXPECT_EQ(Command("clipboard/get")["result"], "café \uFFFD");

  EXPECT_EQ(Command("app", R"({"package":"com.example.notes"})")["status"], "success");
  EXPECT_EQ(LastOfKind("app.launch")["bundleId"], "com.example.notes");
  EXPECT_EQ(Command("app/stop", R"({"package":"com.example.notes"})")["status"], "success");
  EXPECT_THAT(Error(Command("app", R"({"package":"com.example.missing"})")), HasSubstr("wda: "));

  // The runner forgets its sessions: the next session command fails inside, rediscovers, and succeeds once.
  int created = CountKind("session.create");
  // Goes straight to the emulator through the client, past the gateway, so that the bridge gets no
  // hint that its session is gone.
  ASSERT_TRUE(client->Roundtrip(nolvo::base::Context::Background(), "POST", "/emulator/fault",
                                nolvo::base::OrderedJson{{"kind", "forget_sessions"}}));
  EXPECT_EQ(Command("clipboard/set", R"({"text":"after restart"})")["status"], "success");
  // Exactly one new session: the retry has to reuse the session it has just created.
  EXPECT_EQ(CountKind("session.create"), created + 1);
  EXPECT_EQ(gw.NextFrame(200ms), std::nullopt);  // one reply only
}

TEST_F(Commands, ScreenshotStateAndTime) {
  // An offset of five and a half hours shows that the minutes of the offset are kept as well as
  // the hours.
  ASSERT_NO_FATAL_FAILURE(StartRunner("Asia/Kolkata"));
  auto shot = Command("screenshot");
  ASSERT_TRUE(shot["result"].is_string());
  // A base64 text with this beginning is a PNG, as these characters come from the format's fixed
  // signature. Searching backwards from position 0 tests the prefix only.
  EXPECT_EQ(shot["result"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);

  auto state = Command("state");
  ASSERT_EQ(state["status"], "success");
  const auto& r = state["result"];
  EXPECT_TRUE(r.contains("a11y_tree"));
  EXPECT_TRUE(r.contains("phone_state"));
  // Width and height have to be those of the emulated phone, the same 2532 that the back gesture
  // is measured against.
  EXPECT_EQ(r["device_context"]["screen_bounds"]["width"], 1170);
  EXPECT_EQ(r["device_context"]["screen_bounds"]["height"], 2532);
  EXPECT_EQ(r["device_context"]["filtering_params"]["min_element_size"], 5);
  EXPECT_EQ(r["device_context"]["filtering_params"]["overlay_offset"], 0);

  auto t = Command("time")["result"].get<std::string>();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)"))) << t;
}

// A burst far beyond the running limit: every command waits its turn and gets its real result, none is refused.
// With one slot the runner sees the typing in exactly the order the commands arrived (a shorter burst: one at a
// time is slow); with the device's 16 they overlap, and the runner still sees each exactly once.
struct Burst {
  int slots, commands;
};
void PrintTo(const Burst& b, std::ostream* os) { *os << b.commands << " commands, " << b.slots << " slots"; }
class CommandBurst : public Commands, public ::testing::WithParamInterface<Burst> {};

TEST_P(CommandBurst, WaitsItsTurnAndEachGetsItsRealResult) {
  const int slots = GetParam().slots, kBurst = GetParam().commands;
  timing.max_commands = slots;
  ASSERT_NO_FATAL_FAILURE(StartRunner("Asia/Kolkata"));
  {
    // Even ids type their own text, odd ones ask the time: half the commands leave a record at the runner.
    auto text = [](int id) { return "k" + std::to_string(id); };
    for (int id = 1; id <= kBurst; ++id) {
      std::string frame =
          id % 2 == 0 ? R"({"id":)" + std::to_string(id) + R"(,"method":"keyboard/input","params":{"base64_text":")" +
                            nolvo::wda::Base64Encode(text(id)) + R"("}})"
                      : R"({"id":)" + std::to_string(id) + R"(,"method":"time"})";
      ASSERT_TRUE(gw.Send(frame));
    }
    std::map<int, Json> replies;
    for (int i = 0; i < kBurst; ++i) {
      auto frame = gw.NextFrame(60s);
      ASSERT_TRUE(frame) << "after " << i << " replies";
      auto j = *nolvo::base::ParseJson(*frame);
      EXPECT_TRUE(replies.emplace(j.value("id", 0), j).second) << *frame;
    }
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kBurst));
    for (const auto& [id, r] : replies) {
      ASSERT_EQ(r["status"], "success") << r.dump();
      if (id % 2 == 1) {
        EXPECT_TRUE(std::regex_match(r["result"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)")))
            << r.dump();
      }
    }
    std::vector<std::string> typed, want;
    for (const auto& a : Actions())
      if (a["kind"] == "keys") typed.push_back(a["text"]);
    for (int id = 2; id <= kBurst; id += 2) want.push_back(text(id));
    if (slots > 1) {
      std::sort(typed.begin(), typed.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(typed, want);
    EXPECT_EQ(bridge->bridge->commandStats().refused, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Slots, CommandBurst, ::testing::Values(Burst{1, 200}, Burst{16, 2000}),
                         [](const auto& info) { return "slots" + std::to_string(info.param.slots); });

// The host's zone is pinned through TZ, as for any program on the host; these zones keep one offset all year.
TEST_F(Commands, UnknownZoneUsesTheHostZone) {
  nolvo::testing::EnvGuard env;
  // No zone of this name exists, so the device's own setting cannot be resolved and TZ decides.
  ASSERT_NO_FATAL_FAILURE(StartRunner("Mars/Olympus_Mons"));
  struct Case {
    const char* tz;
    const char* offset;
  } cases[] = {{"Asia/Kathmandu", "+05:45"}, {":America/Caracas", "-04:00"}, {"Etc/GMT-14", "+14:00"}};
  // TZ changes while the bridge is running, so the zone has to be looked up for each command; an
  // offset kept from the first case would fail the second. A leading colon is accepted, and
  // Etc/GMT-14 lies 14 hours ahead of UTC because the sign in those names is reversed.
  for (const auto& c : cases) {
    env.Set("TZ", c.tz);
    auto t = Command("time")["result"].get<std::string>();
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << t;
    // Date and time take 19 characters, as in 2026-01-01T00:00:00, so the offset starts at index
    // 19.
    EXPECT_EQ(t.substr(19), c.offset) << c.tz << ": " << t;
  }
}

TEST_F(Commands, InstallPackagesUninstall) {
  httplib::Server files;
  files.Get("/app.ipa", [](const httplib::Request&, httplib::Response& res) { res.set_content("ZIPDATA", "application/zip"); });
  files.Get("/missing.ipa", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // Binding comes first because the URLs need the port number before the serving thread runs.
  int port = files.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { files.listen_after_bind(); });
  ASSERT_NO_FATAL_FAILURE(StartRunner("UTC"));
  LogCapture log;
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Only the first URL counts: the server has no handler for /other.ipa, yet the command succeeds
  // and a single install is recorded.
  EXPECT_EQ(Command("install", R"({"urls":[")" + base + R"(/app.ipa",")" + base + R"(/other.ipa"]})")["status"],
            "success");
  {
    // Held only for this block. The fake takes the same mutex when the bridge calls it, so a
    // command sent with the lock held would get no reply.
    std::lock_guard lk(apps->mu);
    ASSERT_EQ(apps->installs.size(), 1u);
    EXPECT_EQ(apps->installs[0], std::string(kUDID) + " ZIPDATA");
    auto dir = apps->last_path.substr(0, apps->last_path.rfind('/'));
    EXPECT_THAT(apps->last_path, HasSubstr("/nolvo-install-"));
    EXPECT_THAT(apps->last_path, ::testing::EndsWith("/app.ipa"));
    EXPECT_NE(access(dir.c_str(), F_OK), 0);  // removed after the install
  }
  EXPECT_TRUE(log.WaitFor(std::string("[apps ") + kUDID + "] install ok in "));
  EXPECT_EQ(Error(Command("install", R"({"urls":[")" + base + R"(/missing.ipa"]})")),
            "download app artifact: HTTP 404");
  EXPECT_EQ(Error(Command("install", R"({"urls":[]})")), "install: no app url provided");
  // A value of the wrong type is treated like an empty list and gets the same message.
  EXPECT_EQ(Error(Command("install", R"({"urls":"x"})")), "install: no app url provided");

  // With no apps the result is an empty array, not null.
  EXPECT_EQ(Command("packages")["result"], Json::array());
  {
    std::lock_guard lk(apps->mu);
    // Bee stands before Ay, so the reply below shows that the manager's order is kept and not
    // sorted.
    apps->apps = {{"com.b", "Bee"}, {"com.a", "Ay"}};
  }
  EXPECT_EQ(Command("packages")["result"].dump(),
            R"([{"label":"Bee","packageName":"com.b"},{"label":"Ay","packageName":"com.a"}])");
  EXPECT_EQ(Error(Command("app/uninstall", R"({"package":""})")), "app/uninstall: missing package");
  EXPECT_EQ(Command("app/uninstall", R"({"package":"com.b"})")["status"], "success");
  // Stopping the server makes listen_after_bind return; without that the join would wait for good.
  files.stop();
  serve.join();
}

// Writes a zip archive of the given entries.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& [name, data] : entries) {
    // The source only points at the bytes (the final 0 tells libzip not to free them), and they
    // are read in zip_close. The entries therefore have to live until then. A successful
    // zip_file_add hands src over to the archive.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Builds the least a bundle needs here. platform is what separates a simulator build from a device
// build in the test below. The values go in without XML escaping, so they must not contain markup
// characters.
std::string InfoPlist(const std::string& bundle, const std::string& name, const std::string& platform) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + bundle + "</string>"
         "<key>CFBundleDisplayName</key><string>" + name + "</string>"
         "<key>CFBundleSupportedPlatforms</key><array><string>" + platform + "</string></array></dict></plist>\n";
}

// The production app manager (simctl through xcrun) against the emulated host's xcrun, which checks bundles as
// the real tool does: a simulator .ipa installs and lists, a device build and a non-archive are refused.
TEST_F(Commands, AppsThroughSimctlOnTheEmulatedHost) {
  TempDir files_dir;
  const std::string sim_ipa = files_dir.path + "/cafe.ipa", device_ipa = files_dir.path + "/device.ipa";
  ASSERT_NO_FATAL_FAILURE(WriteZip(sim_ipa, {{"Payload/Cafe.app/Info.plist", InfoPlist("com.example.cafe", "Café", "iPhoneSimulator")},
                                             {"Payload/Cafe.app/Cafe", "binary"}}));
  ASSERT_NO_FATAL_FAILURE(WriteZip(device_ipa, {{"Payload/Dev.app/Info.plist", InfoPlist("com.example.dev", "Dev", "iPhoneOS")},
                                                {"Payload/Dev.app/Dev", "binary"}}));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server can hand it out.
  std::ofstream(files_dir.path + "/junk.ipa") << "not a zip";
  httplib::Server files;
  files.set_mount_point("/", files_dir.path);
  int port = files.bind_to_any_port("127.0.0.1");
  // Serves the files for the rest of the test and stops also when an ASSERT leaves it early. s has
  // to stay declared before t, whose initializer starts a thread that uses s at once.
  struct Serving {
    httplib::Server& s;
    std::thread t{[this] { s.listen_after_bind(); }};
    ~Serving() {
      s.stop();
      t.join();
    }
  } serving{files};
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  nolvo::testing::EnvGuard env;
  // The emulated tools go in front so that their xcrun is found first; the old PATH stays behind
  // them for other programs.
  env.Set("PATH", nolvo::testing::BinDir() + "/../emulator-bin:" + nolvo::base::Getenv("PATH"));
  // Makes the emulated xcrun work on this fixture's device, whose installed apps the test reads
  // back.
  env.Set("NOLVO_EMULATOR_HOME", dev.home.path);
  // Has to come before StartRunner, which puts the app manager into the bridge's Config.
  real_apps = nolvo::bridge::SimctlAppManager(nolvo::system::NewSimctl(nolvo::system::NewOSExec()));
  ASSERT_NO_FATAL_FAILURE(StartRunner("UTC"));
  // Sends a new packages command on each call and maps package names to labels. Indexing the map
  // with a missing name gives an empty label, so absence is tested with count.
  auto labels = [&] {
    std::map<std::string, std::string> out;
    Json reply = Command("packages");
    EXPECT_TRUE(reply["result"].is_array()) << reply.dump();
    for (const auto& a : reply["result"]) out[a.value("packageName", "")] = a.value("label", "");
    return out;
  };
  EXPECT_EQ(labels().count("com.example.cafe"), 0u);
  EXPECT_EQ(labels()["com.example.notes"], "Notes");

  EXPECT_EQ(Command("install", R"({"urls":[")" + base + R"(/cafe.ipa"]})")["status"], "success");
  EXPECT_EQ(labels()["com.example.cafe"], "Café");
  EXPECT_EQ(Error(Command("install", R"({"urls":[")" + base + R"(/device.ipa"]})")),
              "simulator requires a simulator build (a sim-arch .app/.ipa), not a device .ipa");
  // Unlike the device build, which gets a message of its own, a file that is no archive fails in
  // the tool, and its exit status is passed on in the error.
  EXPECT_THAT(Error(Command("install", R"({"urls":[")" + base + R"(/junk.ipa"]})")),
              HasSubstr("simctl install: xcrun: exit status 1: "));
  // A refused install must leave nothing behind in the list.
  EXPECT_EQ(labels().count("com.example.dev"), 0u);

  EXPECT_EQ(Command("app/uninstall", R"({"package":"com.example.cafe"})")["status"], "success");
  EXPECT_EQ(labels().count("com.example.cafe"), 0u);
  // As with simctl itself, removing an app that is not there is no error.
  EXPECT_EQ(Command("app/uninstall", R"({"package":"com.example.cafe"})")["status"], "success");
}

// An error status ends the download at once: its body (here one that never ends) is not read, and nothing is
// created in the temporary directory.
TEST(DownloadToTemp, ErrorStatusEndsItBeforeAnythingIsCreatedOrRead) {
  TempDir tmp;
  // Points the temporary directory at an empty one that belongs to this test, so anything that
  // turns up there comes from the download.
  nolvo::testing::ScopedEnv tmpdir("TMPDIR", tmp.path);
  httplib::Server files;
  std::atomic<bool> stop{false}, created_first{false};
  files.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    // Looked at while the request is served, before the client can know the status. It catches a
    // directory created early and removed again, which the check after the call would miss.
    created_first = !std::filesystem::is_empty(tmp.path);
    res.status = 404;
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      std::string chunk(64 << 10, 'x');
      // Goes on until the client hangs up or the test sets stop. A client that insisted on reading
      // the body would run into the 20s timeout of ctx.
      while (!stop.load()) {
        if (!sink.write(chunk.data(), chunk.size())) return false;
        std::this_thread::sleep_for(10ms);
      }
      return false;
    });
  });
  int port = files.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { files.listen_after_bind(); });
  auto ctx = nolvo::base::Context::WithTimeout(nolvo::base::Context::Background(), 20s);
  // At 64 KiB every 10ms the body grows by at most about 6.5 MB a second, some 131 MB in 20s, so
  // the 1 GiB limit cannot be what ends the download.
  auto missing =
      nolvo::bridge::downloadToTemp(ctx, "http://127.0.0.1:" + std::to_string(port) + "/missing", 1ull << 30);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download app artifact: HTTP 404");
  EXPECT_FALSE(created_first.load());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path));
  // Set before the server is stopped, so that a handler still sending leaves its loop and the join
  // can return.
  stop = true;
  files.stop();
  serve.join();
}

TEST(DownloadToTemp, LimitIsCheckedOneByteOver) {
  httplib::Server files;
  files.Get("/ten", [](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789", "x"); });
  files.Get("/eleven", [](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789A", "x"); });
  files.Get("/ten-mib", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(10 << 20, 'm'), "x");
  });
  files.Get("/ten-mib-and-one", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string((10 << 20) + 1, 'm'), "x");
  });
  int port = files.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { files.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto ctx = nolvo::base::Context::WithTimeout(nolvo::base::Context::Background(), 10s);

  // Exactly ten bytes against a limit of ten is accepted. The caller then owns the file and has to
  // call cleanup, which removes its directory too.
  auto ok = nolvo::bridge::downloadToTemp(ctx, base + "/ten", 10);
  ASSERT_TRUE(ok) << ok.error().message();
  std::string dir = ok->path.substr(0, ok->path.rfind('/'));
  EXPECT_EQ(access(ok->path.c_str(), F_OK), 0);
  ok->cleanup();
  EXPECT_NE(access(dir.c_str(), F_OK), 0);

  auto over = nolvo::bridge::downloadToTemp(ctx, base + "/eleven", 10);
  ASSERT_FALSE(over);
  // The message gives the limit in whole megabytes: 10 bytes come out as 0 MB, while 10 << 20
  // bytes come out as 10 MB below.
  EXPECT_EQ(over.error().message(), "app artifact exceeds the 0 MB install limit");
  // The same at the scale of real limits: 10 MiB fits a 10 MB limit, one byte more does not.
  auto at_mb = nolvo::bridge::downloadToTemp(ctx, base + "/ten-mib", 10 << 20);
  ASSERT_TRUE(at_mb) << at_mb.error().message();
  EXPECT_EQ(std::filesystem::file_size(at_mb->path), std::uintmax_t{10} << 20);
  at_mb->cleanup();
  auto over_mb = nolvo::bridge::downloadToTemp(ctx, base + "/ten-mib-and-one", 10 << 20);
  ASSERT_FALSE(over_mb);
  EXPECT_EQ(over_mb.error().message(), "app artifact exceeds the 10 MB install limit");

  // Nothing is expected to listen on port 1, so the connection itself fails. Only the start of the
  // message is compared, as the cause that follows may vary.
  auto refused = nolvo::bridge::downloadToTemp(ctx, "http://127.0.0.1:1/x", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("download app artifact: Get \"http://127.0.0.1:1/x\": ", 0), 0u)
      << refused.error().message();
  files.stop();
  serve.join();
}
