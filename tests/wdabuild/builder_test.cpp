// The WDA builder against the xcodebuild/xcrun stand-ins of the emulated host, and its pure rules.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/text.h"
#include "child.h"
#include "env_guard.h"
#include "system/exec.h"
#include "wdabuild/builder.h"

namespace fs = std::filesystem;
using nolvo::system::RealDevice;
using nolvo::wdabuild::Builder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Keeps every path a test touches under its own temporary directory. Builders made in one test
// share that directory and, until a test swaps the writer, one output buffer, so a later builder
// meets what an earlier one extracted and printed.
class WdaBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("NOLVO_IOS_HOME", tmp.path + "/home");
    env.Set("NOLVO_EMULATOR_HOME", tmp.path + "/emu");
    env.Set("PATH", (fs::path(nolvo::testing::BinDir()).parent_path() / "emulator-bin").string() + ":" +
                        nolvo::base::Getenv("PATH"));
  }
  // The builder takes the writer that is current at the call. A test that wants a fresh buffer
  // must replace out before calling Make, or the new builder keeps writing to the old one.
  Builder Make() {
    Builder b;
    b.Exec = nolvo::system::NewOSExec();
    b.Src = nolvo::wdabuild::EmbeddedTree();
    b.Out = out;
    return b;
  }
  std::string Out() { return out->String(); }
  nolvo::testing::TempDir tmp;
  nolvo::testing::EnvGuard env;
  std::shared_ptr<nolvo::system::BufferWriter> out = std::make_shared<nolvo::system::BufferWriter>();
};

// Must name the same directory that SetUp puts in NOLVO_IOS_HOME, since the expected paths are
// built from it.
std::string Home(const std::string& tmp) { return tmp + "/home"; }

}  // namespace

// Setup twice extracts once and rebuilds into the same derived data; --force extracts again.
TEST_F(WdaBuilder, SimulatorBuildFromTheCarriedTree) {
  auto b = Make();
  auto fp = nolvo::wdabuild::Fingerprint(*b.Src);
  ASSERT_TRUE(fp);
  // The snapshot directory is named by the fingerprint, so the expected paths are computed from
  // the tree and stay right when its contents change.
  const std::string base = Home(tmp.path) + "/wda/" + *fp;

  auto run = b.SetupSim(nolvo::base::Context::Background());
  ASSERT_TRUE(run) << run.error().message() << "\n" << Out();
  // Only the start of the name is pinned; what follows it up to the extension is left to the
  // build.
  EXPECT_THAT(*run, StartsWith(base + "/build-sim/Build/Products/WebDriverAgentRunner_iphonesimulator"));
  EXPECT_TRUE(fs::is_regular_file(*run));
  // The whole output is compared, so one extra printed line fails here. This has to come before
  // the second run, which appends to the same buffer.
  EXPECT_EQ(Out(), "extracted the bundled WebDriverAgent source (snapshot " + *fp + ") \u2192 " + base + "/src\n" +
                       "running xcodebuild (this compiles WebDriverAgent \u2014 full Xcode required; first build takes "
                       "a few minutes)\nbuild log: " + Home(tmp.path) + "/wda-setup.log\nbuilt: " + *run + "\n");
  std::ifstream log(Home(tmp.path) + "/wda-setup.log");
  // The tool's own output is expected in the log file alone; the exact comparison above already
  // shows that none of it reaches the builder's writer.
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_THAT(text, HasSubstr("** TEST BUILD SUCCEEDED **"));

  // The second run finds the snapshot current and touches nothing in it.
  std::ofstream(base + "/src/mine.txt") << "kept";
  auto again = Make();
  ASSERT_TRUE(again.SetupSim(nolvo::base::Context::Background()));
  // A substring match, because the buffer still holds the first run's text.
  EXPECT_THAT(out->String(), HasSubstr("bundled WebDriverAgent source already extracted (snapshot " + *fp + "): " +
                                       base + "/src\n"));
  EXPECT_TRUE(fs::exists(base + "/src/mine.txt"));

  auto forced = Make();
  forced.Force = true;
  // The snapshot is still current at this point, so the loss of the extra file can only come from
  // Force.
  ASSERT_TRUE(forced.SetupSim(nolvo::base::Context::Background()));
  EXPECT_FALSE(fs::exists(base + "/src/mine.txt"));
}

TEST_F(WdaBuilder, SourceAndBuildFailures) {
  // An external checkout without the project fails before anything runs.
  auto ext = Make();
  // The directory exists but is empty, so the error is about the missing project and not about a
  // missing checkout.
  ext.SrcDir = tmp.path + "/checkout";
  fs::create_directories(ext.SrcDir);
  auto r = ext.SetupSim(nolvo::base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no WebDriverAgent.xcodeproj under --ios-anvil-dir " + ext.SrcDir);
  // Holds only while this is the first case, as the later ones write to the same buffer.
  EXPECT_EQ(Out(), "");

  auto none = Make();
  none.Src = nullptr;
  EXPECT_EQ(none.SetupSim(nolvo::base::Context::Background()).error().message(),
            "no embedded WDA source in this build (and no --ios-anvil-dir given)");

  // A checkout whose scheme is missing: the build fails and names its log.
  auto broken = Make();
  broken.SrcDir = tmp.path + "/broken";
  // An empty directory with the project's name is enough to pass the check above, which leaves the
  // failure to xcodebuild itself.
  fs::create_directories(broken.SrcDir + "/WebDriverAgent.xcodeproj");
  auto failed = broken.SetupSim(nolvo::base::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::MatchesRegex("xcodebuild failed: exit status [0-9]+ \u2014 full log: " + Home(tmp.path) +
                                      "/wda-setup.log"));

  // No xcodebuild at all.
  auto missing = Make();
  // The changed PATH stays in force for the rest of the test, so this case must remain the last
  // one.
  env.Set("PATH", tmp.path + "/nothing");
  auto nox = missing.SetupSim(nolvo::base::Context::Background());
  ASSERT_FALSE(nox);
  EXPECT_THAT(nox.error().message(), StartsWith("start xcodebuild: "));
  EXPECT_THAT(nox.error().message(), HasSubstr("(is full Xcode installed? `xcode-select -p` should point at Xcode.app)"));
  // The reason text may already name the failed start; the prefix must appear once, not twice.
  EXPECT_THAT(nox.error().message(), ::testing::Not(HasSubstr("start xcodebuild: start xcodebuild")));
}

TEST_F(WdaBuilder, DeviceBuildSignsInstallsAndDryRunsPrintThePlan) {
  // Blanks rather than an empty string: a plain emptiness check would let them through as a team.
  const std::string spaces = "   ";
  for (bool dry : {false, true}) {
    auto b = Make();
    // The arguments after the context are team, UDID, skip-install and dry run. A dry run refuses
    // a missing team just as a real one does.
    auto r = b.BuildDevice(nolvo::base::Context::Background(), spaces, "", false, dry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "a signing team is required \u2014 pass --team <TEAM_ID> (Xcode \u25B8 Settings \u25B8 Accounts shows yours)");
  }

  auto dry = Make();
  auto fp = *nolvo::wdabuild::Fingerprint(*dry.Src);
  const std::string base = Home(tmp.path) + "/wda/" + fp;
  // The team is used as checked: trimmed (a pasted blank must not reach DEVELOPMENT_TEAM).
  auto plan = dry.BuildDevice(nolvo::base::Context::Background(), " TEAM1\t", "", false, true);
  ASSERT_TRUE(plan);
  const std::string app = base + "/build-device/Build/Products/Debug-iphoneos/WebDriverAgentRunner-Runner.app";
  EXPECT_EQ(*plan, app);
  // With no UDID given, the plan shows a placeholder instead of failing for want of a phone. The
  // buffer holds nothing else because the refused calls above printed nothing.
  EXPECT_EQ(Out(), "dry run \u2014 nothing executed. Plan:\n  xcodebuild build-for-testing -project " + base +
                       "/src/WebDriverAgent.xcodeproj -scheme WebDriverAgentRunner -destination generic/platform=iOS "
                       "-derivedDataPath " + base + "/build-device -allowProvisioningUpdates DEVELOPMENT_TEAM=TEAM1\n"
                       "  xcrun devicectl device install app --device <UDID> " + app + "\n");
  EXPECT_FALSE(fs::exists(base));  // nothing extracted

  // A real build, signed and installed through devicectl.
  out = std::make_shared<nolvo::system::BufferWriter>();
  auto b = Make();
  // devicectl installs only onto a phone it knows: an emulated one.
  auto made = nolvo::system::NewOSExec()->Output(nolvo::base::Context::Background(),
                                                 nolvo::testing::BinDir() + "/nolvo-emulator",
                                                 {"create", "Target", "--physical"});
  ASSERT_TRUE(made) << made.error().message();
  const std::string udid = nolvo::base::TrimSpace(*made);
  auto built = b.BuildDevice(nolvo::base::Context::Background(), "TEAM1", udid, false, false);
  ASSERT_TRUE(built) << built.error().message() << "\n" << Out();
  // The real build must end at the very path the dry run announced.
  EXPECT_EQ(*built, app);
  EXPECT_THAT(Out(), HasSubstr("built (signed, team TEAM1): " + app + "\ninstalling the runner onto " + udid +
                               " via devicectl...\ninstalled onto " + udid + "\n"));

  out = std::make_shared<nolvo::system::BufferWriter>();
  auto skip = Make();
  ASSERT_TRUE(skip.BuildDevice(nolvo::base::Context::Background(), "TEAM1", "", true, false));
  // The built line has to be the last one: install messages would follow it. An emulated phone
  // exists by now, so it is the flag that prevents the install.
  EXPECT_THAT(Out(), ::testing::EndsWith("built (signed, team TEAM1): " + app + "\n"));
}

TEST(WdaBuilderRules, DeviceChoiceAndHint) {
  const std::vector<RealDevice> none, one = {{"U1", "Ann's \"iPhone\"", "17.5", "USB"}},
                                      two = {{"U1", "Ann", "17.5", "USB"}, {"U2", "Bob", "16.7", "Network"}};
  EXPECT_EQ(nolvo::wdabuild::deviceListHint(none), "none connected");
  // The name is printed in double quotes with its inner ones escaped by a backslash, while the
  // apostrophe stays as it is.
  EXPECT_EQ(nolvo::wdabuild::deviceListHint(one), "connected: U1 \"Ann's \\\"iPhone\\\"\"");
  // An empty error means success is expected, and only then is want compared.
  struct Case {
    const std::vector<RealDevice>* devices;
    std::string requested, want, error;
  } cases[] = {
      {&one, "", "U1", ""},
      {&two, "U2", "U2", ""},
      {&two, "U3", "", "device U3 is not connected (connected: U1 \"Ann\", U2 \"Bob\")"},
      {&none, "U3", "", "device U3 is not connected (none connected)"},
      {&none, "", "", "no iPhone connected over USB \u2014 connect and trust the device, or use --skip-install to only build"},
      {&two, "", "", "2 devices connected \u2014 pass --udid (connected: U1 \"Ann\", U2 \"Bob\")"},
  };
  for (const auto& c : cases) {
    // A requested UDID must be in the list. Without a request, exactly one device is accepted: U1
    // is picked from one, while two is refused with a count of 2, its Network device included.
    auto r = nolvo::wdabuild::PickDeviceUDID(*c.devices, c.requested);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(WdaBuilderRules, TheNewestXCTestRunWins) {
  nolvo::testing::TempDir tmp;
  const std::string products = tmp.path + "/Build/Products";
  // The products directory does not exist yet, and that is reported as no match rather than as a
  // file system error.
  auto missing = nolvo::wdabuild::locateSimXCTestRun(tmp.path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no WebDriverAgentRunner_iphonesimulator*.xctestrun under " + products +
                                           " after the build \u2014 inspect the build log");
  fs::create_directories(products);
  // Only the first two names fit the simulator pattern; the others are a device build and an
  // unrelated file.
  for (const char* n : {"WebDriverAgentRunner_iphonesimulator17.5-arm64.xctestrun",
                        "WebDriverAgentRunner_iphonesimulator18.0-arm64.xctestrun",
                        "WebDriverAgentRunner_iphoneos17.5-arm64.xctestrun", "Other.xctestrun"})
    std::ofstream(products + "/" + n) << "<plist/>";
  // One value serves both files, so the tie further down is exact and does not depend on how fast
  // they were written.
  const auto now = fs::file_time_type::clock::now();
  // The higher version is made an hour older, so ordering by name alone would pick the wrong file.
  fs::last_write_time(products + "/WebDriverAgentRunner_iphonesimulator18.0-arm64.xctestrun", now - std::chrono::hours(1));
  fs::last_write_time(products + "/WebDriverAgentRunner_iphonesimulator17.5-arm64.xctestrun", now);
  EXPECT_EQ(*nolvo::wdabuild::locateSimXCTestRun(tmp.path),
            products + "/WebDriverAgentRunner_iphonesimulator17.5-arm64.xctestrun");
  // Equal times: by name, descending.
  fs::last_write_time(products + "/WebDriverAgentRunner_iphonesimulator18.0-arm64.xctestrun", now);
  // The names first differ at 7 against 8, so 18.0 sorts ahead of 17.5 and wins the tie.
  EXPECT_EQ(*nolvo::wdabuild::locateSimXCTestRun(tmp.path),
            products + "/WebDriverAgentRunner_iphonesimulator18.0-arm64.xctestrun");
}
