// The built program: exit statuses, the one error line, help and version output.
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "run_binary.h"

namespace {

// Gives each test a fresh temporary home, so a key or config saved by one test, or by the user,
// does not reach another through HOME or NOLVO_IOS_HOME.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nolvo-bin-XXXXXX";
    // mkdtemp fills in tmpl and returns it; home_ keeps a copy that outlives the local array.
    home_ = mkdtemp(tmpl);
    env_ = {{"HOME", home_}, {"NOLVO_IOS_HOME", home_ + "/nolvo"}};
  }
  void TearDown() override { std::system(("rm -rf " + home_).c_str()); }
  RunResult Run(const std::vector<std::string>& args) { return RunBinary(NolvoBinary(), args, env_); }

  std::string home_;
  std::map<std::string, std::string> env_;
};

}  // namespace

TEST_F(Binary, VersionLines) {
  auto v = Run({"version"});
  EXPECT_EQ(v.status, 0);
  // The part before the compiler is optional and the compiler version is free, so the pattern
  // holds for different builds; the program version is fixed.
  EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(nolvo-ios v0\.2\.0 \((.+, )?(gcc|clang) [^,]+, linux/(amd64|arm64)\)\n)")))
      << v.out;
  // The flags print a shorter line than the subcommand, with the word "version" and no build
  // details.
  for (const char* flag : {"--version", "-v"}) {
    auto f = Run({flag});
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "nolvo-ios version v0.2.0\n");
  }
}

TEST_F(Binary, FailuresPrintOneLineAndExitOne) {
  // Some rows pin the order of checks: "-d -f" without a key reports the missing key, and the same
  // arguments with a key report the conflict. The bitrate row uses 2147483648, one above the
  // largest 32-bit signed value.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;  // exact, or "" to check only the shape
  } cases[] = {
      {{"stop", "a", "b"}, {}, "nolvo-ios: accepts at most 1 arg(s), received 2\n"},
      {{"-d", "-f"}, {}, "nolvo-ios: no org key — run `nolvo-ios login` (or set NOLVO_ORG_KEY)\n"},
      {{"-d", "-f"}, {{"NOLVO_ORG_KEY", "nlv_k"}}, "nolvo-ios: --detach and --foreground are mutually exclusive\n"},
      {{"--video-bitrate", "2147483648"}, {{"NOLVO_ORG_KEY", "nlv_k"}},
       "nolvo-ios: --video-bitrate 2147483648 is out of range (at most 2147483647)\n"},
      {{"help", "nope"}, {}, "nolvo-ios: unknown help topic \"nope\"\n"},
      {{"wda", "build"}, {}, "nolvo-ios: required flag(s) \"team\" not set\n"},
      {{"wda", "build", "--team", "T1"}, {{"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent/usbmuxd"}},
       "nolvo-ios: cannot list connected devices: usbmux list devices: cannot connect to usbmuxd at "
       "UNIX:/nonexistent/usbmuxd\n"},
      {{"wda", "build", "--team", "  ", "--dry-run"}, {},
       "nolvo-ios: a signing team is required \u2014 pass --team <TEAM_ID> (Xcode \u25B8 Settings \u25B8 Accounts shows "
       "yours)\n"},
      {{"wda", "setup", "--ios-anvil-dir", "/nonexistent/checkout"}, {},
       "nolvo-ios: no WebDriverAgent.xcodeproj under --ios-anvil-dir /nonexistent/checkout\n"},
      {{"--bogus"}, {}, ""},
      {{"login", "--key", "nope"}, {}, "nolvo-ios: that does not look like an org key (expected a nlv_ prefix)\n"},
      {{"login", "--key", "nlv_"}, {}, "nolvo-ios: that does not look like an org key (expected a nlv_ prefix)\n"},
      {{"login", "--key", "NLV_abc"}, {}, "nolvo-ios: that does not look like an org key (expected a nlv_ prefix)\n"},
      {{"login"}, {}, "nolvo-ios: no key provided and stdin is not a terminal (use --key or NOLVO_ORG_KEY)\n"},
  };
  for (const auto& c : cases) {
    auto env = env_;
    // insert keeps keys that already exist, so a row can add variables but cannot replace the
    // fixture's HOME or NOLVO_IOS_HOME.
    env.insert(c.env.begin(), c.env.end());
    auto r = RunBinary(NolvoBinary(), c.args, env);
    EXPECT_EQ(r.status, 1) << c.args[0];
    // Errors belong on stderr alone, so scripts that read stdout get nothing from a failed run.
    EXPECT_EQ(r.out, "") << c.args[0];
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      // For a row without a fixed text, the message must start with the program's prefix and hold
      // exactly one newline, so a usage dump after the error would fail.
      EXPECT_EQ(r.err.rfind("nolvo-ios: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

TEST_F(Binary, HelpExitsZeroWithTheFixedTexts) {
  auto root = Run({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.err, "");
  // Each piece is searched for by itself, so the layout between them may change without breaking
  // the test.
  for (const char* want :
       {"Run the Nolvo iOS host agent. With no arguments it brings every booted\n"
        "simulator online (launch+supervise WDA, join the gateway, stream video);\n"
        "with UDIDs it serves only those simulators.",
        "nolvo-ios [UDID ...]", "Provision WebDriverAgent, the on-device automation runner (setup: simulators, build: iPhones)",
        "--video-bitrate int", "capture encoder bitrate ceiling in bits/s (default 6000000)",
        "-d, --detach", "(default true)", "-v, --version"}) {
    EXPECT_NE(root.out.find(want), std::string::npos) << want;
  }
  // Help wins over a missing required flag, and subcommands show the root's persistent flags.
  auto build = Run({"wda", "build", "--help"});
  // --team is missing here, which in the failure table gives status 1; with --help the status must
  // be 0.
  EXPECT_EQ(build.status, 0);
  EXPECT_NE(build.out.find("Apple Developer Team ID to sign with"), std::string::npos);
  EXPECT_NE(build.out.find("Global Flags:"), std::string::npos);
  EXPECT_NE(build.out.find("--gateway string"), std::string::npos);
  // --detach belongs to the root command alone and must not be listed among the global flags of a
  // subcommand.
  EXPECT_EQ(build.out.find("--detach"), std::string::npos);
  // A group without an action of its own shows its help.
  auto group = Run({"service"});
  EXPECT_EQ(group.status, 0);
  EXPECT_NE(group.out.find("Install and load the LaunchAgent (RunAtLoad + KeepAlive)"), std::string::npos);
}

TEST_F(Binary, LegacyFormBypassesTheTree) {
  auto r = Run({"list", "--udid=x"});
  EXPECT_EQ(r.status, 1);
  // The longer prefix shows which parser answered: an error from the normal command tree starts
  // with "nolvo-ios: " and would not match.
  EXPECT_EQ(r.err.rfind("nolvo-ios-gantry: ", 0), 0u) << r.err;
}
