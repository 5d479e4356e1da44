// The older single-device form: its option parsing in-process, and the built program's probes and bridge against
// a runner emulator and a test gateway.
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "cli/commands.h"
#include "emulated_device.h"
#include "run_binary.h"
#include "test_gateway.h"

using nolvo::cli::LegacyOptions;
using nolvo::cli::LegacyParse;
using nolvo::cli::parseLegacyOptions;
using testing::HasSubstr;
using testing::StartsWith;

// Checks the defaults with no arguments first, then one table for the accepted spellings: one or
// two dashes, and the value after "=" or as the next word.
TEST(LegacyOptions, DefaultsAndTheWaysToWriteAnOption) {
  LegacyOptions d;
  ASSERT_EQ(parseLegacyOptions({}, d).outcome, LegacyParse::Ok);
  EXPECT_EQ(d.wda, "http://127.0.0.1:8100");
  EXPECT_EQ(d.kind, "physical");
  EXPECT_EQ(d.bitrate, 6000000);
  EXPECT_EQ(d.probe_aus, 40);
  EXPECT_TRUE(d.adaptive_bitrate);
  EXPECT_FALSE(d.verbose);

  // Width 0 means the option was not reached or not given. "0x10" is read as hexadecimal 16, and
  // "-3" is taken as a value despite its dash. Parsing ends at the first word that is not an
  // option: in the "-adaptive-bitrate false" row the flag becomes true, "false" ends the parsing,
  // and -udid is not read, so udid stays empty.
  struct Case {
    std::vector<std::string> args;
    std::string udid;
    int width;
    bool adaptive, verbose;
  } cases[] = {
      {{"-udid", "A"}, "A", 0, true, false},
      {{"--udid", "A", "-width=5"}, "A", 5, true, false},
      {{"--udid=A", "--width", "0x10"}, "A", 16, true, false},
      {{"-udid=", "-width", "-3"}, "", -3, true, false},
      {{"-udid", "A", "-udid", "B"}, "B", 0, true, false},  // the last one counts
      {{"-adaptive-bitrate=false", "-v"}, "", 0, false, true},
      {{"-adaptive-bitrate", "false", "-udid", "A"}, "", 0, true, false},  // a boolean takes no next word: parsing ends
      {{"-v=0", "-width", "1_000"}, "", 0, true, false},                  // underscores only after a base prefix
      {{"-udid", "A", "rest", "-width", "9"}, "A", 0, true, false},
      {{"-udid", "A", "--", "-width", "9"}, "A", 0, true, false},
  };
  for (const auto& c : cases) {
    // A fresh object per case, so no value carries over from the row before.
    LegacyOptions o;
    auto r = parseLegacyOptions(c.args, o);
    // This is the one row that must fail. Its expected fields are placeholders, and the continue
    // below skips their comparison.
    if (c.args[0] == "-v=0") {
      // "1_000" has no base prefix.
      ASSERT_EQ(r.outcome, LegacyParse::Error);
      EXPECT_EQ(r.error, "invalid value \"1_000\" for flag -width: parse error");
      continue;
    }
    ASSERT_EQ(r.outcome, LegacyParse::Ok) << c.args[0] << " " << r.error;
    EXPECT_EQ(o.udid, c.udid) << c.args[0];
    EXPECT_EQ(o.width, c.width) << c.args[0];
    EXPECT_EQ(o.adaptive_bitrate, c.adaptive) << c.args[0];
    EXPECT_EQ(o.verbose, c.verbose) << c.args[0];
  }
}

TEST(LegacyOptions, ErrorsAndHelp) {
  // "abc" is no number at all, while 99999999999 is one but exceeds the int limit of 2147483647,
  // hence the two different messages. Three dashes or a missing name are syntax errors, not
  // unknown options. Help is recognised after valid options too, and it leaves the error empty.
  struct Case {
    std::vector<std::string> args;
    LegacyParse::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-udid"}, LegacyParse::Error, "flag needs an argument: -udid"},
      {{"-nope"}, LegacyParse::Error, "flag provided but not defined: -nope"},
      {{"-width", "abc"}, LegacyParse::Error, "invalid value \"abc\" for flag -width: parse error"},
      {{"-fps=99999999999"}, LegacyParse::Error, "invalid value \"99999999999\" for flag -fps: value out of range"},
      {{"-v=yes"}, LegacyParse::Error, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---udid"}, LegacyParse::Error, "bad flag syntax: ---udid"},
      {{"-=x"}, LegacyParse::Error, "bad flag syntax: -=x"},
      {{"-udid", "A", "-h"}, LegacyParse::Help, ""},
      {{"--help"}, LegacyParse::Help, ""},
  };
  for (const auto& c : cases) {
    LegacyOptions o;
    auto r = parseLegacyOptions(c.args, o);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error) << c.args[0];
  }
}

TEST(LegacyOptions, UsageListsEveryOptionSorted) {
  const std::string u = nolvo::cli::legacyUsage();
  // The comparison runs into the third option so that it also pins the sorting and the layout: the
  // description goes on its own line after four spaces and a tab.
  EXPECT_THAT(u, StartsWith("Usage of nolvo-ios-gantry:\n  -adaptive-bitrate\n    \tadapt the encoder bitrate to viewer "
                            "bandwidth via REMB (-bitrate is the ceiling) (default true)\n  -bitrate int\n    \tcapture "
                            "bitrate ceiling (bits/s) (default 6000000)\n  -country string\n"));
  // A default of 0 is not appended to the description, unlike the 6000000 above.
  EXPECT_THAT(u, HasSubstr("  -width int\n    \tcapture width override (0 = from webrtc/connect)\n"));
  // A one-letter option keeps its description on the same line after a tab. "-v" also sorts before
  // "-video-host", being its prefix.
  EXPECT_THAT(u, HasSubstr("  -v\tverbose logging (full signaling frames)\n  -video-host string\n"));
  // String defaults are printed in quotes, numbers without.
  EXPECT_THAT(u, HasSubstr("  -wda string\n    \tWDA fork base URL (default \"http://127.0.0.1:8100\")\n"));
}

TEST(LegacyOptions, DeviceKindAndBridgeConfig) {
  struct Case {
    const char* in;
    const char* kind;
  } kinds[] = {{"Simulator", "virtual"}, {"VIRTUAL", "virtual"}, {"emulator", "physical"}, {"", "physical"},
               {"physical", "physical"}};
  // Case does not matter, and just "simulator" and "virtual" lead to virtual. Other words,
  // "emulator" and the empty string among them, fall back to physical.
  for (const auto& k : kinds) EXPECT_EQ(nolvo::cli::legacyDeviceKind(k.in), k.kind) << k.in;

  LegacyOptions o;
  ASSERT_EQ(parseLegacyOptions({"-udid", "U1", "-device-name", "Lab 3", "-kind", "simulator", "-country", " NL ",
                                "-width", "390", "-fps", "30", "-v", "-adaptive-bitrate=false", "-gateway", "ws://g/j"},
                               o)
                .outcome,
            LegacyParse::Ok);
  // The key and the viewer limit are passed in separately because they are not part of the parsed
  // options.
  auto c = nolvo::cli::legacyBridgeConfig(o, "nlv_k", 7);
  EXPECT_EQ(c.DevicePlatform, "ios");
  EXPECT_EQ(c.DeviceID, "U1");
  EXPECT_EQ(c.DeviceName, "Lab 3");
  EXPECT_EQ(c.DeviceKind, "virtual");
  // Given as " NL "; the surrounding spaces are removed on the way into the configuration.
  EXPECT_EQ(c.DeviceCountry, "NL");
  EXPECT_EQ(c.GatewayURL, "ws://g/j");
  EXPECT_EQ(c.OrgKey, "nlv_k");
  EXPECT_EQ(c.Width, 390);
  // No -height was given, so the 0 passes through unchanged.
  EXPECT_EQ(c.Height, 0);
  EXPECT_EQ(c.FPS, 30);
  EXPECT_EQ(c.MaxViewers, 7);
  EXPECT_TRUE(c.Verbose);
  EXPECT_FALSE(c.AdaptiveBitrate);
  // Capture and Apps stay off for this form, although the options above set nearly everything
  // else.
  EXPECT_FALSE(c.Capture);
  EXPECT_FALSE(c.Apps);
}

namespace {

// Runs the built program with its home inside a temporary directory, where WriteFile also puts the
// key files that the tests pass by path.
class LegacyBinary : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", dir.path}, {"NOLVO_IOS_HOME", dir.path + "/home"}};
    // Assigning by key lets a caller's entry replace one of the two defaults, HOME included.
    for (auto& [k, v] : extra) env[k] = v;
    return RunBinary(NolvoBinary(), args, env);
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string p = dir.path + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the path is handed to the program.
    std::ofstream(p) << text;
    return p;
  }
  nolvo::testing::TempDir dir;
};

}  // namespace

TEST_F(LegacyBinary, StartUpFailuresAndParseErrors) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(nolvo::testing::FreePort());
  // Whitespace alone is trimmed away, so this file leads to "org key is empty" and not to the
  // message for a key that was not provided.
  const std::string blank = WriteFile("blank.key", "  \n\t");
  // The statuses differ by kind: 1 for a failed start, 2 for a parse error, 0 for help. The -probe
  // rows give neither a udid nor a key and still fail on the probe itself, so a probe does not ask
  // for them first.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // exact; or a prefix when it ends in "…"
  } cases[] = {
      {{"-udid="}, {}, 1,
       "nolvo-ios-gantry: -udid is required (the udid of an ALREADY-REGISTERED fleet device; the bridge never "
       "auto-joins unknown devices)\n"},
      {{"-udid", "U"}, {}, 1, "nolvo-ios-gantry: provide the org key via -org-key-file or NOLVO_ORG_KEY\n"},
      {{"-udid", "U", "-org-key-file", blank}, {}, 1, "nolvo-ios-gantry: org key is empty\n"},
      {{"-udid", "U", "-org-key-file", dir.path + "/missing.key"}, {}, 1, "nolvo-ios-gantry: read org key: …"},
      {{"-probe", "bogus"}, {}, 1, "nolvo-ios-gantry: unknown -probe mode \"bogus\" (want 'wda' or 'stream')\n"},
      {{"-probe", "wda", "-wda", nowhere}, {}, 1, "nolvo-ios-gantry: WDA not reachable at " + nowhere + ": …"},
      {{"-wda", "::bad", "-probe", "wda"}, {}, 1, "nolvo-ios-gantry: …"},
      {{"-udid"}, {}, 2, "flag needs an argument: -udid\nUsage of nolvo-ios-gantry:\n  -adaptive-bitrate\n…"},
      {{"-udid", "U", "-h"}, {}, 0, "Usage of nolvo-ios-gantry:\n  -adaptive-bitrate\n…"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    // Stdout stays empty in all rows, help included; the usage text goes to stderr.
    EXPECT_EQ(r.out, "") << c.args[0];
    const std::string ell = "…";
    // The ellipsis is three bytes in UTF-8, and size() counts bytes. The length check comes first
    // because the subtraction would wrap around for a shorter text.
    if (c.err.size() >= ell.size() && c.err.compare(c.err.size() - ell.size(), ell.size(), ell) == 0)
      EXPECT_THAT(r.err, StartsWith(c.err.substr(0, c.err.size() - ell.size()))) << c.args[0];
    else
      EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST_F(LegacyBinary, ProbesAgainstARunningRunner) {
  nolvo::testing::EmulatedDevice dev;
  ASSERT_TRUE(dev.Start(nolvo::testing::BootedPhone("0A1B2C3D-0000-4000-8000-00000000E601", "Legacy Phone")));
  const std::string url = dev.runner->URL();

  auto wda = Run({"-probe=wda", "--wda", url});
  EXPECT_EQ(wda.status, 0) << wda.err;
  EXPECT_EQ(wda.out, "OK: WDA fork reachable at " + url + "\n");

  // Four packets are requested and numbered from 0, so packet 3 is the last one and the one
  // checked for a delta frame below.
  auto s = Run({"-probe", "stream", "-wda", url, "-probe-aus", "4", "-fps", "60"});
  ASSERT_EQ(s.status, 0) << s.err << s.out;
  std::smatch m;
  // The \2 refers back to the port in the first line, so the connection must go to the very port
  // the session announced.
  ASSERT_TRUE(std::regex_search(s.out, m,
                                std::regex(R"(^capture session: id=(\d+) port=(\d+) 750x1334 fps=60 framing=scrcpy )"
                                           R"(codec=h264\ncapture TCP connected: 127\.0\.0\.1:\2\n)")))
      << s.out;
  // Kept for the last check, which requires that the session being stopped is the one that was
  // started.
  const std::string id = m[1];
  // The configuration packet with its bytes, then a key frame; dPTS counts from the previous picture only.
  EXPECT_TRUE(std::regex_search(
      s.out, std::regex(R"(packet  0: CONFIG bytes=\d+ +pts=\d+ +dPTS=0 +firstNAL=7\n           config hex: 00 00 00 01 67( [0-9a-f]{2})*\n)"
                        R"(packet  1: KEY    bytes=\d+ +pts=\d+ +dPTS=0 +firstNAL=\d+\n)")))
      << s.out;
  // firstNAL is the H.264 unit type, the low five bits of the byte after the start code: 0x67 &
  // 0x1f = 7, the parameter set in the configuration above. Type 1 is a slice of an ordinary,
  // non-key picture. The pattern [1-9]\d* demands a time step above zero.
  EXPECT_TRUE(std::regex_search(s.out, std::regex(R"(packet  3: delta  bytes=\d+ +pts=\d+ +dPTS=[1-9]\d* +firstNAL=1\n)")))
      << s.out;
  EXPECT_THAT(s.out, HasSubstr("OK: CONFIG + KEY frames observed; scrcpy framing parses cleanly\ncapture session " + id +
                               " stopped\n"));

  // One packet is only the configuration: the contract fails, and the capture is still stopped.
  auto one = Run({"-probe", "stream", "-wda", url, "-probe-aus", "1"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err, "nolvo-ios-gantry: stream FAILED the contract: no KEY frame observed\n");
  // The $ makes the stop line the last output, so the capture is ended even on the failing path.
  EXPECT_TRUE(std::regex_search(one.out, std::regex(R"(capture session \d+ stopped\n$)"))) << one.out;
}

TEST_F(LegacyBinary, BridgesARunningRunnerToTheGatewayUntilASignal) {
  nolvo::testing::EmulatedDevice dev;
  ASSERT_TRUE(dev.Start(nolvo::testing::BootedPhone("0A1B2C3D-0000-4000-8000-00000000E602", "Legacy Phone")));
  nolvo::testing::TestGateway gw;
  const std::string key_file = WriteFile("org.key", "nlv_fromfile\n");
  // Started as a child and not through Run, because the bridge keeps running until it gets a
  // signal.
  nolvo::testing::Child agent(nolvo::testing::BinDir() + "/nolvo-ios",
                              {"-udid", "LEGACY-UDID-1", "-wda", dev.runner->URL(), "-gateway", gw.URL(), "-kind",
                               "Simulator", "-device-name", "Bench 4", "-country", " nl ", "-org-key-file", key_file},
                              {{"HOME", dir.path}, {"NOLVO_IOS_HOME", dir.path + "/home"}, {"NOLVO_ORG_KEY", " nlv_env "},
                               {"NOLVO_MAX_VIEWERS", "3"}});
  // The headers can be read only after a connection, so this wait comes first. On a timeout the
  // agent's stderr is the message.
  ASSERT_TRUE(gw.WaitAccepted(1, std::chrono::seconds(30))) << agent.Stderr();
  auto h = gw.AttemptHeaders().at(0);
  // The variable holds spaces around the key, which must not reach the header.
  EXPECT_EQ(h["authorization"], "Bearer nlv_env");  // the environment wins over the file
  EXPECT_EQ(h["x-device-id"], "LEGACY-UDID-1");
  EXPECT_EQ(h["x-device-name"], "Bench 4");
  // "Simulator" from the command line arrives already mapped to the kind the gateway is told.
  EXPECT_EQ(h["x-device-kind"], "virtual");
  // The spaces are trimmed, but the lower case is kept as written.
  EXPECT_EQ(h["x-device-country"], "nl");
  EXPECT_EQ(h["x-device-platform"], "ios");
  // The checks after this read stderr as it is at that moment, so they count on their lines being
  // written by the time the note has appeared.
  ASSERT_TRUE(agent.WaitFor(R"(\[main\] NOTE: this device must already be registered in the fleet)"));
  EXPECT_THAT(agent.Stderr(), HasSubstr("[main] max viewers = 3 (from NOLVO_MAX_VIEWERS)"));
  EXPECT_THAT(agent.Stderr(), HasSubstr("[main] nolvo-ios-gantry starting: device=LEGACY-UDID-1 wda=" +
                                        dev.runner->URL() + " gateway=" + gw.URL()));
  const int status = agent.Terminate();
  // The program must catch the signal and exit with 0 by itself; dying from the signal would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Reads on to the end of the stream, since the shutdown lines are written after the signal and
  // could be missing from an earlier snapshot.
  const std::string err = agent.StderrToEnd(std::chrono::seconds(10));
  EXPECT_THAT(err, HasSubstr("[main] run loop ended: "));
  EXPECT_THAT(err, HasSubstr(" — shutting down"));
  EXPECT_FALSE(nolvo::testing::HasSanitizerReport(err)) << err;
}
