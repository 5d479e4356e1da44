// The agent's metrics endpoint, scraped while the built nolvo-ios serves emulated simulators and viewers come and
// go; and where it may listen.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/metrics_endpoint.h"
#include "emulated_agent.h"
#include "gateway_viewer.h"

using namespace std::chrono_literals;
using nolvo::testing::EmulatedAgent;
using nolvo::testing::GatewayViewer;

namespace {

// Runs a real agent process against emulated simulators and checks its metrics by reading the HTTP
// endpoint, with one further test that starts the endpoint in-process to check its address rules.
// Scrape turns a response into a map, ScrapeUntil polls until a condition holds, and Value picks
// one series out by name and labels. The long test goes in steps that build on each other: viewers
// join, a capture helper is killed, a viewer leaves, a runner is killed. Before each kill it takes
// a baseline, so the checks compare growth and not absolute counts.
constexpr const char* kFirst = "D1E7A000-0000-4000-8000-0000000000D1";
// The first group, D2E7A000, must differ from that of kFirst: the capture helper's log line names
// its device by those eight characters alone.
constexpr const char* kSecond = "D2E7A000-0000-4000-8000-0000000000D2";

// One scrape: each series ("name{label="value",…}") to its value.
std::map<std::string, double> Scrape(int port) {
  // Stays empty when the connection fails or the status is not 200, so to a caller a failed scrape
  // looks like one with no series.
  std::map<std::string, double> out;
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/metrics");
  if (!res || res->status != 200) return out;
  std::istringstream in(res->body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, because label values may hold spaces themselves, as in
    // name="Metrics One". The line nolvo_devices_served{kind="simulator"} 2 gives the key up to
    // the closing brace and the value 2.0.
    const auto sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
  }
  return out;
}

// The value of name's series whose labels include every pair given; nothing when no series matches.
std::optional<double> Value(const std::map<std::string, double>& m, const std::string& name,
                            const std::map<std::string, std::string>& labels) {
  for (const auto& [series, v] : m) {
    // The brace keeps a name from matching a longer one that starts with it:
    // nolvo_first_frame_seconds does not match nolvo_first_frame_seconds_count{...}. A series
    // without labels has to equal the name exactly.
    if (series.rfind(name + "{", 0) != 0 && series != name) continue;
    bool all = true;
    // Each pair is searched for on its own as key="value", so the order of the labels in the
    // series does not matter and labels not asked for are ignored.
    for (const auto& [k, want] : labels) all = all && series.find(k + "=\"" + want + "\"") != std::string::npos;
    // When several series match, the first in the map's string order wins; values are not summed.
    if (all) return v;
  }
  return std::nullopt;
}

// Scrapes until pred holds of a scrape (or the limit passes); the last scrape.
template <class P>
std::map<std::string, double> ScrapeUntil(int port, P pred, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // One scrape happens whatever the limit. On a timeout the map returned does not satisfy pred,
  // which is why callers check the same condition again and print the figures.
  auto m = Scrape(port);
  while (!pred(m) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    m = Scrape(port);
  }
  return m;
}

std::string Dump(const std::map<std::string, double>& m) {
  std::string s;
  for (const auto& [k, v] : m)
    if (k.rfind("nolvo_", 0) == 0) s += k + " " + std::to_string(v) + "\n";
  return s;
}

// The first submatch of the last match of re in text (a helper or runner started again logs its line again).
std::optional<std::string> LastMatch(const std::string& text, const std::string& re) {
  std::optional<std::string> last;
  // The pattern needs a capture group, since group 1 is what gets returned.
  const std::regex rx(re);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), rx); it != std::sregex_iterator(); ++it)
    last = (*it)[1].str();
  return last;
}

GatewayViewer::Options Viewer(const std::string& udid) {
  GatewayViewer::Options o;
  o.device = udid;
  o.width = 360;
  o.height = 640;
  o.peer.codecs = {"H264"};
  o.peer.loopback = false;
  o.peer.decode = false;
  return o;
}

// Two simulators with a viewer each: the figures of devices, viewers, video, gateway connections and runner
// launches move as the farm does.
TEST(Metrics, FollowTheDevicesTheirViewersAndRunners) {
  EmulatedAgent host({{kFirst, "Metrics One"}, {kSecond, "Metrics Two"}}, {"--metrics-addr", "127.0.0.1:0"});
  ASSERT_TRUE(host.Ready(2)) << host.agent->Stderr().substr(0, 20000);
  // Port 0 lets the system choose a free port. The logged address keeps the 0 that was asked for,
  // so the real port comes from the captured group.
  auto port_text = host.agent->WaitFor(R"(\[main\] metrics: serving /metrics on 127\.0\.0\.1:0 \(port (\d+)\))", 10s);
  ASSERT_TRUE(port_text) << host.agent->Stderr().substr(0, 20000);
  const int port = std::stoi(*port_text);
  // The running agent says where (for `doctor`), with the port the endpoint took.
  {
    std::ifstream in(host.home + "/agent.ports");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"metrics\":\"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos)
        << text.str();
  }

  auto m = ScrapeUntil(port, [](const auto& s) {
    // A missing series gives an empty optional, which never equals 2.0, so polling goes on until
    // the series exists and has the right value.
    return Value(s, "nolvo_devices_served", {{"kind", "simulator"}}) == 2.0;
  });
  EXPECT_EQ(Value(m, "nolvo_devices_served", {{"kind", "simulator"}}), 2.0) << Dump(m);
  for (const char* udid : {kFirst, kSecond}) {
    // At least one and not exactly one, because a reconnect or a relaunch during startup raises
    // these counters too.
    EXPECT_GE(Value(m, "nolvo_gateway_connects_total", {{"udid", udid}}).value_or(0), 1.0) << Dump(m);
    EXPECT_GE(Value(m, "nolvo_runner_launches_total", {{"udid", udid}}).value_or(0), 1.0) << Dump(m);
  }
  EXPECT_TRUE(Value(m, "nolvo_gateway_connects_total", {{"udid", kFirst}, {"name", "Metrics One"}})) << Dump(m);

  auto one = GatewayViewer::Open(host.gw.Port(), Viewer(kFirst));
  auto two = GatewayViewer::Open(host.gw.Port(), Viewer(kSecond));
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(one->Peer().WaitDecodedFrames(10, 60s)) << host.agent->Stderr().substr(0, 20000);
  ASSERT_TRUE(two->Peer().WaitDecodedFrames(10, 60s)) << host.agent->Stderr().substr(0, 20000);
  // Adds both modes, so the test does not depend on which one a viewer is given. A missing series
  // counts as 0.
  auto viewers = [](const std::map<std::string, double>& s, const char* udid) {
    return Value(s, "nolvo_viewers", {{"udid", udid}, {"mode", "active"}}).value_or(0) +
           Value(s, "nolvo_viewers", {{"udid", udid}, {"mode", "passive"}}).value_or(0);
  };
  m = ScrapeUntil(port, [&](const auto& s) {
    return viewers(s, kFirst) == 1 && viewers(s, kSecond) == 1 &&
           Value(s, "nolvo_video_frames_sent_total", {{"udid", kSecond}}).value_or(0) > 0;
  });
  for (const char* udid : {kFirst, kSecond}) {
    EXPECT_EQ(viewers(m, udid), 1.0) << udid << "\n" << Dump(m);
    EXPECT_GT(Value(m, "nolvo_video_frames_sent_total", {{"udid", udid}}).value_or(0), 0) << Dump(m);
    EXPECT_GT(Value(m, "nolvo_video_bytes_sent_total", {{"udid", udid}}).value_or(0), 0) << Dump(m);
    EXPECT_GT(Value(m, "nolvo_target_bitrate_bps", {{"udid", udid}}).value_or(0), 0) << Dump(m);
    EXPECT_GE(Value(m, "nolvo_first_frame_seconds_count", {{"udid", udid}}).value_or(0), 1.0) << Dump(m);
    EXPECT_GT(Value(m, "nolvo_first_frame_seconds_sum", {{"udid", udid}}).value_or(0), 0.0) << Dump(m);
  }
  // The baseline comes from the scrape already checked; a strictly larger later value shows that
  // the counter keeps moving while the viewer stays.
  const double frames = Value(m, "nolvo_video_frames_sent_total", {{"udid", kFirst}}).value_or(0);
  m = ScrapeUntil(port, [&](const auto& s) {
    return Value(s, "nolvo_video_frames_sent_total", {{"udid", kFirst}}).value_or(0) > frames;
  });
  EXPECT_GT(Value(m, "nolvo_video_frames_sent_total", {{"udid", kFirst}}).value_or(0), frames) << "still counting";

  // The second device's capture helper dies: the stream starts another, counted as a restart of that device's.
  const std::string helper_up = R"(\[simvideo D2E7A000\] capturer up: pid=(\d+) port=\d+ codec=h264)";
  ASSERT_TRUE(host.agent->WaitFor(helper_up, 10s)) << host.agent->Stderr().substr(0, 20000);
  m = Scrape(port);
  // Read before the kill. Read afterwards, the count could already include the restart, and the
  // wait for restarts + 1 would need a second one.
  const double restarts = Value(m, "nolvo_capture_helper_restarts_total", {{"udid", kSecond}}).value_or(0);
  const double other_restarts = Value(m, "nolvo_capture_helper_restarts_total", {{"udid", kFirst}}).value_or(0);
  // The last match is the newest helper; an earlier line may name a process that has already
  // ended.
  auto helper = LastMatch(host.agent->Stderr(), helper_up);
  ASSERT_TRUE(helper);
  ASSERT_EQ(::kill(std::stoi(*helper), SIGKILL), 0);
  m = ScrapeUntil(port, [&](const auto& s) {
    return Value(s, "nolvo_capture_helper_restarts_total", {{"udid", kSecond}}).value_or(0) >= restarts + 1;
  });
  EXPECT_GE(Value(m, "nolvo_capture_helper_restarts_total", {{"udid", kSecond}, {"name", "Metrics Two"}}).value_or(0),
            restarts + 1)
      << Dump(m);
  // The other device's count must stay exactly the same, which shows that the restart is charged
  // to the right device.
  EXPECT_EQ(Value(m, "nolvo_capture_helper_restarts_total", {{"udid", kFirst}}).value_or(0), other_restarts) << Dump(m);

  // The first viewer leaves: its device has none; the other keeps its own.
  one.reset();
  m = ScrapeUntil(port, [&](const auto& s) { return viewers(s, kFirst) == 0; });
  EXPECT_EQ(viewers(m, kFirst), 0.0) << Dump(m);
  EXPECT_EQ(viewers(m, kSecond), 1.0) << Dump(m);

  // The second device's runner dies: it is launched again.
  const std::string launched = std::string(R"(\[wda )") + kSecond + R"(\] launched \(pid=(\d+)\))";
  ASSERT_TRUE(host.agent->WaitFor(launched, 10s)) << host.agent->Stderr().substr(0, 20000);
  const double launches = Value(Scrape(port), "nolvo_runner_launches_total", {{"udid", kSecond}}).value_or(0);
  auto pid = LastMatch(host.agent->Stderr(), launched);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(std::stoi(*pid), SIGKILL), 0);
  // Waits up to 60 s, twice the default, as the relaunch is expected to come with at least one
  // backoff, checked below.
  m = ScrapeUntil(port, [&](const auto& s) {
    return Value(s, "nolvo_runner_launches_total", {{"udid", kSecond}}).value_or(0) >= launches + 1;
  }, 60s);
  EXPECT_GE(Value(m, "nolvo_runner_launches_total", {{"udid", kSecond}}).value_or(0), launches + 1) << Dump(m);
  EXPECT_GE(Value(m, "nolvo_runner_backoffs_total", {{"udid", kSecond}}).value_or(0), 1.0) << Dump(m);
  // No secret in any series.
  for (const auto& [series, v] : m) EXPECT_EQ(series.find("nlv_emulated"), std::string::npos) << series;
}

// Without the flag nothing listens: the run logs no endpoint.
TEST(Metrics, OffUnlessAskedFor) {
  EmulatedAgent host(std::vector<nolvo::testing::EmulatedPhone>{{"C0DEC000-0000-4000-8000-0000000000D3", "Metrics Off"}});
  ASSERT_TRUE(host.Ready(1)) << host.agent->Stderr().substr(0, 20000);
  // Searches for the words of the line the first test waits for, once the agent is ready.
  EXPECT_EQ(host.agent->Stderr().find("metrics: serving"), std::string::npos);
}

// Loopback unless the operator says otherwise; a bad address is a clear error.
TEST(Metrics, WhereTheEndpointMayListen) {
  struct Case {
    const char* addr;
    bool allow_remote;
    const char* error;  // empty: it serves
  } cases[] = {
      {"127.0.0.1:0", false, ""},
      {"localhost:0", false, ""},
      {"0.0.0.0:0", false, "\"0.0.0.0\" is not a loopback address; pass --metrics-allow-remote"},
      {"192.0.2.7:9464", false, "is not a loopback address"},
      {"0.0.0.0:0", true, ""},
      {"127.0.0.1", false, "is not host:port"},
      {"127.0.0.1:70000", false, "no port from 0 to 65535"},
      {"::1:9464", false, "in brackets"},
  };
  for (const auto& c : cases) {
    // The endpoint belongs to m, so each one is gone before the next case starts.
    auto m = nolvo::cli::StartMetrics(c.addr, c.allow_remote);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(m) << c.addr << ": " << m.error().message();
      // The serving cases all ask for port 0, so Port() has to report the port really taken.
      ASSERT_GT((*m)->Port(), 0) << c.addr;
      httplib::Client cl("127.0.0.1", (*m)->Port());
      auto res = cl.Get("/metrics");
      ASSERT_TRUE(res) << c.addr;
      EXPECT_EQ(res->status, 200) << c.addr;
    } else {
      ASSERT_FALSE(m) << c.addr;
      EXPECT_NE(m.error().message().find(c.error), std::string::npos) << c.addr << ": " << m.error().message();
    }
  }
  for (const char* host : {"127.0.0.1", "127.9.8.7", "::1", "localhost"}) EXPECT_TRUE(nolvo::cli::IsLoopbackHost(host));
  for (const char* host : {"0.0.0.0", "10.0.0.1", "::", "::ffff:127.0.0.1", "example.com", ""})
    EXPECT_FALSE(nolvo::cli::IsLoopbackHost(host)) << host;
}

}  // namespace
