// The command tree and the run-mode rules, driven in-process.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/commands.h"
#include "child.h"
#include "env_guard.h"

using nolvo::cli::Command;
using nolvo::cli::legacyInvocation;
using nolvo::cli::resolveRunMode;

namespace {

// Runs argv through the real tree with the chosen command's action replaced by a recorder.
struct Captured {
  bool ran = false;
  std::string command;
  // Points into the command tree, so it is valid while the root that Execute ran on is alive.
  Command* cmd = nullptr;
};

// Walks the tree depth first and swaps the action of each command that has one; a command without
// an action stays without. The lambdas hold cap by reference, so cap must outlive the Execute
// call.
void Hook(Command& c, Captured& cap) {
  if (c.action) {
    c.action = [&cap](Command& self) -> nolvo::base::Status {
      cap.ran = true;
      cap.command = self.CommandPath();
      cap.cmd = &self;
      return {};
    };
  }
  for (auto& child : c.Children()) Hook(*child, cap);
}

}  // namespace

// Values are checked through the chosen command's getters, so the rows also show that root flags
// such as --gateway can be read from a sub-command. With {} the defaults show: adaptive-bitrate
// true and video-bitrate 6000000. In -df two short flags share one dash, and the row looks at
// foreground.
TEST(CommandTree, FlagsReachEveryCommandAndParseAsGiven) {
  struct Case {
    std::vector<std::string> argv;
    std::string command;
    std::string flag;
    std::string want;  // "true"/"false" for booleans, the value otherwise
  } cases[] = {
      {{}, "nolvo-ios", "adaptive-bitrate", "true"},
      {{"--adaptive-bitrate"}, "nolvo-ios", "adaptive-bitrate", "true"},
      {{"--adaptive-bitrate=false"}, "nolvo-ios", "adaptive-bitrate", "false"},
      {{"--video-bitrate", "2500000"}, "nolvo-ios", "video-bitrate", "2500000"},
      {{"--video-bitrate=7"}, "nolvo-ios", "video-bitrate", "7"},
      {{}, "nolvo-ios", "video-bitrate", "6000000"},
      {{"--gateway", "ws://a", "whoami"}, "nolvo-ios whoami", "gateway", "ws://a"},
      {{"whoami", "--gateway=ws://b"}, "nolvo-ios whoami", "gateway", "ws://b"},
      {{"login", "--key", "nlv_x", "--no-verify"}, "nolvo-ios login", "no-verify", "true"},
      {{"wda", "build", "--team", "T1", "--force"}, "nolvo-ios wda build", "team", "T1"},
      {{"-df"}, "nolvo-ios", "foreground", "true"},
      // A repeated flag keeps its last value; a sub-command's flags may stand before its name.
      {{"--gateway", "ws://a", "--gateway", "ws://b"}, "nolvo-ios", "gateway", "ws://b"},
      {{"--video-bitrate", "1", "list", "--video-bitrate=2"}, "nolvo-ios list", "video-bitrate", "2"},
      {{"--key", "nlv_k", "login"}, "nolvo-ios login", "key", "nlv_k"},
      {{"--force", "wda", "build", "--team", "T1"}, "nolvo-ios wda build", "force", "true"},
      {{"-f", "--country", "DE"}, "nolvo-ios", "country", "DE"},
  };
  for (const auto& c : cases) {
    // Parsed values are read back from the commands, so a new tree per case keeps one row's flags
    // out of the next.
    auto root = nolvo::cli::rootCmd();
    Captured cap;
    Hook(*root, cap);
    auto st = root->Execute(c.argv);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(cap.ran);
    EXPECT_EQ(cap.command, c.command);
    std::string got;
    // The getter must fit the flag's type; a row for another boolean or integer flag needs its
    // name added here, or it falls through to GetString.
    if (c.flag == "adaptive-bitrate" || c.flag == "no-verify" || c.flag == "foreground" || c.flag == "force")
      got = cap.cmd->GetBool(c.flag) ? "true" : "false";
    else if (c.flag == "video-bitrate")
      got = std::to_string(cap.cmd->GetInt(c.flag));
    else
      got = cap.cmd->GetString(c.flag);
    EXPECT_EQ(got, c.want) << c.argv.size();
  }
}

TEST(CommandTree, ArgumentRulesAndParserErrors) {
  struct Case {
    std::vector<std::string> argv;
    // "*" asks for some error without pinning its text; other non-empty strings must match in
    // full.
    std::string error;  // "" = accepted
  } cases[] = {
      {{"UDID-1", "UDID-2"}, ""},
      {{"stop"}, ""},
      {{"stop", "a"}, ""},
      {{"stop", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"version", "x"}, "unknown command \"x\" for \"nolvo-ios version\""},
      {{"wda", "build"}, "required flag(s) \"team\" not set"},
      {{"login", "-d"}, "*"},
      {{"--no-such-flag"}, "*"},
      {{"--video-bitrate", "abc"}, "*"},
      {{"wda", "nope"}, "unknown command \"nope\" for \"nolvo-ios wda\""},
      {{"service", "uninstall", "stop"}, "unknown command \"stop\" for \"nolvo-ios service uninstall\""},
      {{"-d", "list"}, "*"},  // --detach belongs to the root alone
  };
  for (const auto& c : cases) {
    auto root = nolvo::cli::rootCmd();
    Captured cap;
    Hook(*root, cap);
    auto st = root->Execute(c.argv);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.argv[0];
      // A refused command line must stop before the action, or a bad flag could still start work.
      EXPECT_FALSE(cap.ran);
      if (c.error != "*") {
        EXPECT_EQ(st.error().message(), c.error);
      }
    }
  }
}

// Only the first word at each level can name a sub-command: a later word that happens to be a command's name is
// a positional argument of the command already chosen.
TEST(CommandTree, OnlyTheFirstWordPicksACommand) {
  struct Case {
    std::vector<std::string> argv;
    std::string command;
    std::vector<std::string> args;
  } cases[] = {
      {{"help", "stop"}, "nolvo-ios help", {"stop"}},
      {{"help", "service", "uninstall"}, "nolvo-ios help", {"service", "uninstall"}},
      {{"help"}, "nolvo-ios help", {}},
      {{"stop", "list"}, "nolvo-ios stop", {"list"}},
      {{"UDID-1", "list"}, "nolvo-ios", {"UDID-1", "list"}},
      {{"UDID-1", "stop", "--gateway", "ws://x"}, "nolvo-ios", {"UDID-1", "stop"}},
      {{"--gateway", "ws://x", "stop", "A"}, "nolvo-ios stop", {"A"}},
      {{"--", "list"}, "nolvo-ios", {"list"}},
      {{"stop", "--", "-x"}, "nolvo-ios stop", {"-x"}},
      {{"service", "install"}, "nolvo-ios service install", {}},
  };
  for (const auto& c : cases) {
    auto root = nolvo::cli::rootCmd();
    Captured cap;
    Hook(*root, cap);
    auto st = root->Execute(c.argv);
    ASSERT_TRUE(st) << c.argv[0] << ": " << st.error().message();
    ASSERT_TRUE(cap.ran) << c.argv[0];
    EXPECT_EQ(cap.command, c.command) << c.argv[0];
    EXPECT_EQ(cap.cmd->Args(), c.args) << c.argv[0];
  }
}

TEST(CommandTree, HelpCommandPrintsTheNamedCommandsHelp) {
  struct Case {
    std::vector<std::string> argv;
    std::string starts;  // "" = an error
  } cases[] = {
      {{"help", "stop"}, "Stop the detached agent\n\nUsage:\n  nolvo-ios stop [UDID]\n"},
      {{"help", "service", "uninstall"}, "Unload and remove the LaunchAgent\n"},
      {{"help"}, "Run the Nolvo iOS host agent."},
      {{"stop", "--help"}, "Stop the detached agent\n"},
      {{"help", "nope"}, ""},
  };
  for (const auto& c : cases) {
    // No Hook here: the help command has an action of its own, and a recorder in its place would
    // print nothing.
    auto root = nolvo::cli::rootCmd();
    testing::internal::CaptureStdout();
    auto st = root->Execute(c.argv);
    // Fetched before the checks, since an ASSERT that returned with the capture open would hide
    // its message and break the next capture.
    std::string out = testing::internal::GetCapturedStdout();
    if (c.starts.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "unknown help topic \"nope\"");
      EXPECT_EQ(out, "");
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(out.substr(0, c.starts.size()), c.starts) << out;
    }
  }
}

TEST(RunMode, DetachForegroundAndChildTable) {
  // Asking for both detach and foreground fails whether or not this is the child. Detach alone
  // gives true, but with child set it gives false, so a detached child that still carries the flag
  // does not detach again. want_detach has no meaning in the failing rows.
  struct Case {
    bool detach, foreground, child;
    bool fails, want_detach;
  } cases[] = {
      {true, true, false, true, false},  {true, true, true, true, false},  {true, false, false, false, true},
      {true, false, true, false, false}, {false, true, false, false, false}, {false, false, true, false, false},
  };
  for (const auto& c : cases) {
    auto r = resolveRunMode(c.detach, c.foreground, c.child);
    ASSERT_EQ(!r, c.fails);
    if (c.fails) EXPECT_EQ(r.error().message(), "--detach and --foreground are mutually exclusive");
    else EXPECT_EQ(*r, c.want_detach);
  }
  // Just the exact text 1 marks a child: true, 01 and a 1 with a leading space do not.
  struct Env {
    const char* value;
    bool child;
  } envs[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {" 1", false}};
  for (const auto& e : envs) {
    setenv("NOLVO_IOS_DETACHED_CHILD", e.value, 1);
    EXPECT_EQ(nolvo::cli::IsDetachedChild(), e.child) << e.value;
  }
  // The environment belongs to the whole process, so a leftover value would reach later tests; the
  // unset case is checked on the way out.
  unsetenv("NOLVO_IOS_DETACHED_CHILD");
  EXPECT_FALSE(nolvo::cli::IsDetachedChild());
}

TEST(Legacy, InvocationTable) {
  struct Case {
    std::vector<std::string> args;
    bool legacy;
  } cases[] = {
      {{"-udid", "X"}, true},      {{"--udid=X"}, true},      {{"list", "--udid=x"}, true},
      {{"-probe=wda"}, true},      {{"---probe"}, true},      {{"udid"}, false},
      {{"--udids"}, false},        {{"-udidx=1"}, false},     {{""}, false},
      {{"--gateway", "-udid"}, true}, {{"-"}, false},         {{}, false},
      // `wda build` names its target iPhone with a udid flag of its own.
      {{"wda", "build", "--team", "T", "--udid", "U"}, false}, {{"wda", "build", "--udid=U"}, false},
      {{"wda", "--udid", "U"}, true},
      // Root flags before the command words (and their values) do not hide `wda build`.
      {{"-v", "wda", "build", "--team", "T", "--udid", "U"}, false},
      {{"--gateway", "ws://g/join", "wda", "build", "--udid", "U"}, false},
      {{"--gateway=ws://g/join", "-f", "wda", "build", "--udid=U"}, false},
      {{"--gateway", "wda", "build", "--udid", "U"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(legacyInvocation(c.args), c.legacy) << (c.args.empty() ? "" : c.args[0]);
}

TEST(ResolveConfig, OverridesMergeOverFileAndCountryIsTrimmed) {
  char tmpl[] = "/tmp/nolvo-cli-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
  std::string home = mkdtemp(tmpl);
  setenv("NOLVO_IOS_HOME", home.c_str(), 1);
  nolvo::config::Config stored;
  stored.DeviceCountry = "DE";
  stored.GatewayURL = "wss://stored/join";
  stored.WDAXCTestRun = "/stored.xctestrun";
  ASSERT_TRUE(stored.Save());

  auto root = nolvo::cli::rootCmd();
  Captured cap;
  Hook(*root, cap);
  // The country flag trims to empty and still replaces the stored DE: a flag that was given wins
  // even when its value is blank. The test-run path has no flag here and keeps its stored value.
  ASSERT_TRUE(root->Execute({"whoami", "--country", "  ", "--gateway", "ws://flag/join", "--sim-video", " /x "}));
  auto cfg = nolvo::cli::resolveConfig(*cap.cmd);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DeviceCountry, "");
  EXPECT_EQ(cfg->GatewayURL, "ws://flag/join");
  EXPECT_EQ(cfg->WDAXCTestRun, "/stored.xctestrun");
  EXPECT_EQ(cfg->SimVideoBin, " /x ");  // only the country is trimmed
  EXPECT_EQ(nolvo::config::Load()->DeviceCountry, "DE");  // nothing saved
  std::system(("rm -rf " + home).c_str());
  unsetenv("NOLVO_IOS_HOME");
}

// wda build lists the attached iPhones only when it is to install, and builds nothing when it cannot pick one.
TEST(WdaBuild, DeviceChoiceComesBeforeTheBuild) {
  nolvo::testing::TempDir tmp;
  nolvo::testing::EnvGuard env;
  env.Set("NOLVO_IOS_HOME", tmp.path + "/home");
  int listed = 0;
  std::string pairing;
  nolvo::cli::SetDeviceLister([&](const nolvo::base::ContextPtr&, const std::string& dir)
                                  -> nolvo::base::Result<std::vector<nolvo::system::RealDevice>> {
    ++listed;
    pairing = dir;
    return std::vector<nolvo::system::RealDevice>{{"U1", "Ann", "17.5", "USB"}, {"U2", "Bob", "18.1", "USB"}};
  });
  // Clears the lister on an early ASSERT return too, because the lambda refers to listed and
  // pairing; declared after them, reset is destroyed while they still exist.
  struct Reset {
    ~Reset() { nolvo::cli::SetDeviceLister(nullptr); }
  } reset;

  testing::internal::CaptureStdout();
  auto st = nolvo::cli::rootCmd()->Execute({"wda", "build", "--team", "T1"});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "2 devices connected \u2014 pass --udid (connected: U1 \"Ann\", U2 \"Bob\")");
  // Empty output shows that the choice failed before any build step was announced.
  EXPECT_EQ(out, "");
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(pairing, tmp.path + "/home/pairrecords");

  // A dry run lists nothing and plans the install with a placeholder.
  testing::internal::CaptureStdout();
  st = nolvo::cli::rootCmd()->Execute({"wda", "build", "--team", "T1", "--dry-run"});
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  // Still 1 from the first run, so the dry run did not call the lister.
  EXPECT_EQ(listed, 1);
  EXPECT_THAT(out, ::testing::StartsWith("dry run \u2014 nothing executed. Plan:\n  xcodebuild build-for-testing -project "
                                         + tmp.path + "/home/wda/"));
  EXPECT_THAT(out, ::testing::HasSubstr(" DEVELOPMENT_TEAM=T1\n  xcrun devicectl device install app --device <UDID> "));
  // The plan names this directory, but a dry run must not create it.
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/home/wda"));
}
