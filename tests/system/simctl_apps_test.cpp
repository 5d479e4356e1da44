/*
 * Checks the app operations of Simctl end to end: the host Exec starts a real process, and that
 * process is the xcrun script StubXcrun puts first on PATH. A test scripts the output and exit
 * status, calls simctl_, then compares the recorded arguments and the returned value or error
 * text. The install tests also build app directories and archives in work_ and look into tmp_,
 * which TMPDIR names, for leftovers. Scripted stdout, stderr and exit status stay in force until
 * set again, so the order of the Set calls inside a test matters.
 */
#include <gtest/gtest.h>

#include "system/install_zip.h"
#include "system/simctl.h"
#include "test_util.h"

namespace nolvo::system {
namespace {

using base::Context;
using testing::ZipBuilder;

// Runs the app operations through the host Exec against a stand-in xcrun, with a private TMPDIR so that
// any extraction left behind shows.
class SimctlAppsTest : public ::testing::Test {
 protected:
  testing::StubXcrun xcrun_;
  testing::TempDir tmp_;
  // Built from tmp_.path(), so tmp_ has to be declared above it.
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  // Inputs live here and not in tmp_, so that tmp_.List() shows just what an install extracted.
  testing::TempDir work_;
  Simctl simctl_{NewOSExec()};
  base::ContextPtr ctx_ = Context::Background();
};

TEST_F(SimctlAppsTest, Uninstall) {
  ASSERT_TRUE(simctl_.UninstallApp(ctx_, "UDID-1", "com.example.app"));
  EXPECT_EQ(xcrun_.Argv(), (std::vector<std::string>{"simctl", "uninstall", "UDID-1", "com.example.app"}));

  xcrun_.SetStderr("An error was encountered processing the command (domain=FBSOpenApplicationServiceErrorDomain)");
  xcrun_.SetExit(1);
  auto st = simctl_.UninstallApp(ctx_, "UDID-1", "com.example.app");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "simctl uninstall: xcrun: exit status 1: An error was encountered processing the command "
            "(domain=FBSOpenApplicationServiceErrorDomain)");
  EXPECT_TRUE(base::Is(st.error(), kExitError));
}

TEST_F(SimctlAppsTest, ListAppsFromTheOldStyleListing) {
  xcrun_.SetStdout(testing::Fixture("listapps.txt"));
  auto apps = simctl_.ListApps(ctx_, "UDID-2");
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(xcrun_.Argv(), (std::vector<std::string>{"simctl", "listapps", "UDID-2"}));
  // Entries are expected in byte order of BundleID, which puts the capital A of Alpha before bare.
  // For com.example.bare the bundle ID also serves as the name.
  EXPECT_EQ(*apps, (std::vector<InstalledApp>{
                       {.BundleID = "com.example.Alpha", .Name = "Alpha Name"},
                       {.BundleID = "com.example.bare", .Name = "com.example.bare"},
                       {.BundleID = "com.example.zeta", .Name = "Zeta \"Z\" App"},
                       {.BundleID = "key.only.id", .Name = "Key Only"},
                   }));
}

TEST_F(SimctlAppsTest, ListAppsFromXmlAndEmptyListings) {
  xcrun_.SetStdout(testing::Fixture("listapps.xml"));
  auto apps = simctl_.ListApps(ctx_, "U");
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(*apps, (std::vector<InstalledApp>{{.BundleID = "com.example.xml", .Name = "XML App"}}));

  // An empty dictionary is a valid listing and gives an empty vector, not an error.
  xcrun_.SetStdout("{\n}\n");
  apps = simctl_.ListApps(ctx_, "U");
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
}

TEST_F(SimctlAppsTest, ListAppsFailures) {
  struct Case {
    std::string out;
    const char* want;
  };
  // The four outputs break at successive depths: the plist syntax, the top-level type, one app's
  // entry, and one field inside an entry. From the third on, the message names the entry.
  for (const Case& c : std::initializer_list<Case>{
           {"{ a = { ApplicationType = User; ", "simctl: decode listapps plist: openstep plist: unterminated dictionary starting at line 1"},
           {"( a, b )", "simctl: decode listapps plist: plist: cannot unmarshal array into a dictionary of apps"},
           {"{ a = ( x ); }", "simctl: decode listapps plist: plist: entry \"a\": json: cannot unmarshal array into an object"},
           {"{ a = { ApplicationType = ( User ); }; }",
            "simctl: decode listapps plist: plist: entry \"a\": json: cannot unmarshal array into field ApplicationType of type string"},
       }) {
    xcrun_.SetStdout(c.out);
    auto apps = simctl_.ListApps(ctx_, "U");
    ASSERT_FALSE(apps) << c.out;
    EXPECT_EQ(apps.error().message(), c.want);
  }
  // Clears the last case's output, which the script would print again. The error must then be
  // about the exit status and not about decoding.
  xcrun_.SetStdout("");
  xcrun_.SetStderr("Invalid device: U");
  xcrun_.SetExit(148);
  auto apps = simctl_.ListApps(ctx_, "U");
  ASSERT_FALSE(apps);
  EXPECT_EQ(apps.error().message(), "simctl listapps: xcrun: exit status 148: Invalid device: U");
}

TEST_F(SimctlAppsTest, InstallPassesAppDirectoriesAndIpasUnchanged) {
  std::string app = work_ / "Plain.app";
  ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
  testing::WriteAll(app + "/Info.plist", "p");
  // An .ipa is a zip as well, yet it goes to simctl by its own path and nothing is extracted.
  std::string ipa = ZipBuilder(work_ / "App.ipa").File("Payload/App.app/Info.plist", "p").Close();
  for (const std::string& path : {app, ipa}) {
    ASSERT_TRUE(simctl_.InstallApp(ctx_, "UDID-3", path)) << path;
    EXPECT_EQ(xcrun_.Argv(), (std::vector<std::string>{"simctl", "install", "UDID-3", path}));
  }
  EXPECT_TRUE(tmp_.List().empty());
}

TEST_F(SimctlAppsTest, InstallUnpacksAPlainZipAndRemovesItWhateverTheOutcome) {
  std::string zip = ZipBuilder(work_ / "app.zip")
                        .Dir("App.app/")
                        .File("App.app/Info.plist", "plist")
                        .File("App.app/App", "bin", S_IFREG | 0755)
                        .Close();
  for (int exit_code : {0, 1}) {
    xcrun_.SetExit(exit_code);
    auto st = simctl_.InstallApp(ctx_, "UDID-4", zip);
    EXPECT_EQ(st.has_value(), exit_code == 0);
    auto argv = xcrun_.Argv();
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
              (std::vector<std::string>{"simctl", "install", "UDID-4"}));
    EXPECT_TRUE(argv[3].starts_with(tmp_.path() + "/nolvo-app-")) << argv[3];
    EXPECT_TRUE(argv[3].ends_with("/App.app")) << argv[3];
    // The script lists the bundle while it runs, so this shows the files were in place at that
    // moment, although the extraction is gone once InstallApp returns.
    EXPECT_EQ(xcrun_.InstallTree(), "./App\n./Info.plist\n");
    EXPECT_TRUE(tmp_.List().empty()) << "temporary extraction left behind (exit " << exit_code << ")";
  }
}

TEST_F(SimctlAppsTest, InstallFailureTexts) {
  std::string app = work_ / "X.app";
  ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
  const std::string kSimBuild = "simulator requires a simulator build (a sim-arch .app/.ipa), not a device .ipa";
  struct Case {
    std::string err;
    std::string want;
  };
  // The first five texts are replaced by one hint, and the capitals in ARCHITECTURE do not prevent
  // the match. The last one mentions a device too, but keeps the ordinary exit status message.
  for (const Case& c : std::initializer_list<Case>{
           {"Failed to install: ARCHITECTURE mismatch", kSimBuild},
           {"The app is not compatible with this simulator", kSimBuild},
           {"This app was built for a device", kSimBuild},
           {"Domain: IXUserPresentableErrorDomain Code: 1", kSimBuild},
           {"The operation does not support this device", kSimBuild},
           {"Invalid device state", "simctl install: xcrun: exit status 1: Invalid device state"},
       }) {
    xcrun_.SetStderr(c.err);
    xcrun_.SetExit(1);
    auto st = simctl_.InstallApp(ctx_, "U", app);
    ASSERT_FALSE(st) << c.err;
    EXPECT_EQ(st.error().message(), c.want) << c.err;
  }
}

TEST_F(SimctlAppsTest, InstallRefusesBadArchivesWithoutRunningSimctl) {
  std::string two = ZipBuilder(work_ / "two.zip").File("A.app/x", "1").File("B.app/y", "2").Close();
  auto st = simctl_.InstallApp(ctx_, "U", two);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "install zip contains multiple top-level .app bundles; expected exactly one");

  // The offending name comes second, after an entry that is fine by itself, so the check on tmp_
  // below also covers a refusal in the middle of an archive.
  std::string evil = ZipBuilder(work_ / "evil.zip").File("App.app/Info.plist", "p").File("../evil", "x").Close();
  st = simctl_.InstallApp(ctx_, "U", evil);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "install zip entry \"../evil\" escapes the extraction dir");

  // Ran() looks for the argv file, which a run at any point in this test would have created.
  EXPECT_FALSE(xcrun_.Ran());
  EXPECT_TRUE(tmp_.List().empty());
}

}  // namespace
}  // namespace nolvo::system
