// Viewers in C++ end to end: WebRTC peers on webrtcbin join an emulated simulator served by the built nolvo-ios
// through the local gateway's signalling, receive the screen in the codec they offer, and drive the device over
// the control channel.
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "control_messages.h"
#include "emulated_agent.h"
#include "gateway_viewer.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using nolvo::testing::EmulatedAgent;
using nolvo::testing::GatewayViewer;

namespace {

constexpr const char* kUDID = "C0DEC000-0000-4000-8000-0000000000C1";
constexpr int kDeviceW = 750, kDeviceH = 1334;
constexpr int kVideoW = 360, kVideoH = 640;

// The runner's recorded taps ("actions" with a first "down" event), oldest first.
std::vector<Json> Taps(httplib::Client& runner) {
  std::vector<Json> out;
  auto res = runner.Get("/emulator/actions");
  if (!res || res->status != 200) return out;
  Json all = Json::parse(res->body, nullptr, false);
  if (!all.is_object() || !all["value"].is_array()) return out;
  for (const auto& rec : all["value"]) {
    if (rec.value("kind", "") == "actions" && !rec["events"].empty() && rec["events"][0].value("type", "") == "down") {
      out.push_back(rec);
    }
  }
  return out;
}

TEST(CppViewer, ReceivesTheCodecItOffersAndDrivesTheDevice) {
  EmulatedAgent host({{kUDID, "Codec Phone", kDeviceW, kDeviceH}});
  ASSERT_TRUE(host.Ready(1)) << host.agent->Stderr();
  auto wda_port = host.agent->WaitFor(R"(waiting for WDA to become healthy \(http://127\.0\.0\.1:(\d+)\))");
  ASSERT_TRUE(wda_port);
  httplib::Client runner("127.0.0.1", std::stoi(*wda_port));

  struct Case {
    const char* codec;
    int tap_x, tap_y;  // video pixels
  };
  std::size_t taps_before = 0;
  for (const auto& c : {Case{"H264", 100, 200}, Case{"H265", 300, 500}}) {
    SCOPED_TRACE(c.codec);
    GatewayViewer::Options o;
    o.device = kUDID;
    o.width = kVideoW;
    o.height = kVideoH;
    o.peer.codecs = {c.codec};
    o.peer.loopback = false;
    auto first = GatewayViewer::Open(host.gw.Port(), o);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Peer().WaitDecodedFrames(30, 60s)) << host.agent->Stderr().substr(0, 20000);
    EXPECT_EQ(first->Peer().DecodedCodec(), c.codec);
    std::cout << "[ figures  ] " << c.codec << ": first viewer's first frame after "
              << first->TimeToFirstFrame()->count() << " ms\n";

    // A second viewer joins the running stream: same codec, its own session.
    auto second = GatewayViewer::Open(host.gw.Port(), o);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->Peer().WaitDecodedFrames(10, 30s));
    EXPECT_EQ(second->Peer().DecodedCodec(), c.codec);
    EXPECT_NE(first->Session(), second->Session());
    std::cout << "[ figures  ] " << c.codec << ": second viewer's first frame after "
              << second->TimeToFirstFrame()->count() << " ms\n";

    // A tap from the second viewer lands at the matching device pixels.
    ASSERT_TRUE(second->Peer().WaitControlOpen(10s));
    ASSERT_TRUE(second->Peer().SendControl(nolvo::testing::Touch(0, c.tap_x, c.tap_y, kVideoW, kVideoH)));
    ASSERT_TRUE(second->Peer().SendControl(nolvo::testing::Touch(1, c.tap_x, c.tap_y, kVideoW, kVideoH)));
    std::vector<Json> taps;
    for (int i = 0; i < 200 && taps.size() <= taps_before; ++i) {
      taps = Taps(runner);
      if (taps.size() <= taps_before) std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(taps.size(), taps_before) << host.agent->Stderr().substr(0, 20000);
    const Json& down = taps[taps_before]["events"][0];
    EXPECT_NEAR(down["x"].get<int>(), c.tap_x * kDeviceW / kVideoW, 4) << down.dump();
    EXPECT_NEAR(down["y"].get<int>(), c.tap_y * kDeviceH / kVideoH, 4) << down.dump();
    taps_before = taps.size();

    // Leaving the gateway stops that viewer's session on the device; the other keeps receiving.
    std::string gone = second->Session();
    second.reset();
    EXPECT_TRUE(host.agent->WaitFor("\\[session " + gone + "\\] stopping: ", 15s)) << host.agent->Stderr();
    int frames = first->Peer().DecodedFrames();
    EXPECT_TRUE(first->Peer().WaitDecodedFrames(frames + 10, 10s));
  }
}

}  // namespace

namespace {

// An H.264 viewer of kVideoW x kVideoH on the machine's own addresses.
GatewayViewer::Options H264Viewer(const std::string& udid, bool decode = true) {
  GatewayViewer::Options o;
  o.device = udid;
  o.width = kVideoW;
  o.height = kVideoH;
  o.peer.codecs = {"H264"};
  o.peer.loopback = false;
  o.peer.decode = decode;
  return o;
}

// The screen is captured by nolvo-sim-video next to the agent: a helper that dies is replaced by the stream's
// restart, and the viewer keeps its session and its picture.
TEST(CppViewer, KeepsWatchingWhenTheCaptureHelperIsKilled) {
  constexpr const char* kHelperUDID = "C0DEC000-0000-4000-8000-0000000000C2";
  EmulatedAgent host({{kHelperUDID, "Helper Phone", kDeviceW, kDeviceH}});
  ASSERT_TRUE(host.Ready(1)) << host.agent->Stderr();
  auto viewer = GatewayViewer::Open(host.gw.Port(), H264Viewer(kHelperUDID));
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->Peer().WaitDecodedFrames(30, 60s)) << host.agent->Stderr().substr(0, 20000);
  auto pid = host.agent->WaitFor(R"(\[simvideo C0DEC000\] capturer up: pid=(\d+) port=\d+ codec=h264)", 10s);
  ASSERT_TRUE(pid) << host.agent->Stderr().substr(0, 20000);
  EXPECT_TRUE(host.agent->WaitFor(R"(\[sim-video\] encoder up: h264 360x640 \(src 750x1334\))", 10s));

  ASSERT_EQ(::kill(std::stoi(*pid), SIGKILL), 0);
  // The stream sees its packet connection end and restarts the capture, which starts a new helper. (Whether the
  // controller logs the old helper's end as unexpected depends on which comes first: its exit or that restart.)
  EXPECT_TRUE(host.agent->WaitFor(R"(\[stream\] capture restarted after socket error)", 30s))
      << host.agent->Stderr().substr(0, 20000);
  auto again = host.agent->WaitFor(R"(capturer up: pid=(?!)" + *pid + R"(\b)(\d+))", 30s);
  EXPECT_TRUE(again) << host.agent->Stderr().substr(0, 20000);
  const int frames = viewer->Peer().DecodedFrames();
  EXPECT_TRUE(viewer->Peer().WaitDecodedFrames(frames + 30, 60s)) << host.agent->Stderr().substr(0, 20000);
}

}  // namespace

namespace {

// Bytes a viewer receives per second over a window, in bit/s.
double ReceivedRate(GatewayViewer& v, std::chrono::milliseconds window) {
  const auto b0 = v.Peer().ReceivedBytes();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const auto b1 = v.Peer().ReceivedBytes();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(b1 - b0) * 8 / s;
}

// A viewer on a limited link reports a low receiver estimate: on a screen that takes every bit it is given, the
// encoder comes down to it and the stream follows; once the estimates stop, the bitrate climbs back.
TEST(CppViewer, StreamFollowsAViewersReceiverEstimate) {
  constexpr const char* kBusyUDID = "C0DEC000-0000-4000-8000-0000000000C3";
  constexpr std::int64_t kEstimate = 800'000;
  EmulatedAgent host({{kBusyUDID, "Busy Phone", kDeviceW, kDeviceH, /*busy=*/true}});
  ASSERT_TRUE(host.Ready(1)) << host.agent->Stderr();
  auto viewer = GatewayViewer::Open(host.gw.Port(), H264Viewer(kBusyUDID, /*decode=*/false));
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->Peer().WaitDecodedFrames(10, 60s)) << host.agent->Stderr().substr(0, 20000);
  const double before = ReceivedRate(*viewer, 3s);

  ASSERT_TRUE(viewer->Peer().SetReceiverEstimate(kEstimate)) << viewer->Peer().LastError();
  EXPECT_TRUE(host.agent->WaitFor(R"(\[stream\] bitrate: [\d.]+→0\.8 Mbps \(REMB min across 1 viewer\))", 20s))
      << host.agent->Stderr().substr(0, 20000);
  // The encoder itself is told the estimate (what it made of the unlimited rate depends on this machine's speed).
  EXPECT_TRUE(host.agent->WaitFor(R"(\[sim-video\] bitrate [a-z ]+ to [1-9]\d{5} bps)", 20s))
      << host.agent->Stderr().substr(0, 20000);
  std::this_thread::sleep_for(2s);  // what the encoder had buffered drains
  const double limited = ReceivedRate(*viewer, 4s);
  std::cout << "[ figures  ] busy 360x640: " << before / 1000 << " kbit/s unlimited, " << limited / 1000
            << " kbit/s with an estimate of " << kEstimate / 1000 << " kbit/s\n";
  // A slower machine only sends less.
  EXPECT_LT(limited, 1.5 * kEstimate);

  ASSERT_TRUE(viewer->Peer().SetReceiverEstimate(0));
  EXPECT_TRUE(host.agent->WaitFor(R"(\[stream\] bitrate: 0\.8→[\d.]+ Mbps \(no REMB; drifting to ceiling\))", 30s))
      << host.agent->Stderr().substr(0, 20000);
}

}  // namespace

namespace {

// An attached iPhone is served beside a simulator: it joins as a physical device, its runner's screen reaches a
// viewer through the loopback forwards, a viewer's tap reaches that runner, and unplugging it takes it offline.
TEST(CppViewer, ServesAnAttachedIPhoneBesideASimulator) {
  constexpr const char* kSimUDID = "C0DEC000-0000-4000-8000-0000000000C4";
  EmulatedAgent host({{kSimUDID, "Sim Beside", kDeviceW, kDeviceH}}, {}, {{"Lab iPhone", kDeviceW, kDeviceH, "17.4"}});
  ASSERT_EQ(host.iphone_udids.size(), 1u);
  const std::string udid = host.iphone_udids[0];
  ASSERT_TRUE(host.Ready(2, 90s)) << host.agent->Stderr().substr(0, 20000);

  httplib::Client gw("127.0.0.1", host.gw.Port());
  auto devices = gw.Get("/devices");
  ASSERT_TRUE(devices && devices->status == 200);
  std::map<std::string, std::string> kinds;
  for (const auto& d : Json::parse(devices->body)) kinds[d["id"]] = d["kind"];
  EXPECT_EQ(kinds[udid], "physical") << devices->body;
  EXPECT_EQ(kinds[kSimUDID], "virtual") << devices->body;
  // No tunnel daemon here: the log says Xcode's run connects the phone, and claims no tunnel.
  EXPECT_TRUE(host.agent->WaitFor("\\[device " + udid.substr(0, 8) + "\\] no userspace tunnel: ", 5s));
  EXPECT_EQ(host.agent->Stderr().find("userspace tunnel up"), std::string::npos);
  EXPECT_TRUE(host.agent->WaitFor("\\[device " + udid.substr(0, 8) + "\\] forwards up \\(wda=\\d+ video=\\d+\\)", 5s));
  auto wda_port = host.agent->WaitFor("\\[wda " + udid.substr(0, 8) + "\\] healthy \\(device, port (\\d+)\\)", 5s);
  ASSERT_TRUE(wda_port) << host.agent->Stderr().substr(0, 20000);

  auto viewer = GatewayViewer::Open(host.gw.Port(), H264Viewer(udid));
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->Peer().WaitDecodedFrames(30, 60s)) << host.agent->Stderr().substr(0, 20000);
  EXPECT_EQ(viewer->Peer().DecodedCodec(), "H264");

  // The runner on the phone is reached through the WDA forward.
  httplib::Client runner("127.0.0.1", std::stoi(*wda_port));
  ASSERT_TRUE(viewer->Peer().WaitControlOpen(10s));
  ASSERT_TRUE(viewer->Peer().SendControl(nolvo::testing::Touch(0, 180, 320, kVideoW, kVideoH)));
  ASSERT_TRUE(viewer->Peer().SendControl(nolvo::testing::Touch(1, 180, 320, kVideoW, kVideoH)));
  std::vector<Json> taps;
  for (int i = 0; i < 200 && taps.empty(); ++i) {
    taps = Taps(runner);
    if (taps.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(taps.empty()) << host.agent->Stderr().substr(0, 20000);
  EXPECT_EQ(taps[0].value("udid", ""), udid);
  EXPECT_NEAR(taps[0]["events"][0]["x"].get<int>(), 180 * kDeviceW / kVideoW, 4);

  // Unplugged: its run ends, the next discovery pass no longer finds it ready and its agent leaves the gateway;
  // the simulator stays.
  viewer.reset();
  host.Emulator("phone " + udid + " unplug");
  EXPECT_TRUE(host.agent->WaitFor("device " + udid + " no longer booted; tearing down", 30s))
      << host.agent->Stderr().substr(0, 20000);
  std::vector<std::string> left;
  for (int i = 0; i < 300; ++i) {
    left = host.gw.Devices();
    if (left.size() == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, std::vector<std::string>{kSimUDID});
}

// Two iPhones on one host are both served, each through forwards of its own: both play at once.
TEST(CppViewer, ServesTwoAttachedIPhonesAtOnce) {
  EmulatedAgent host({}, {},
                     {{"Lab iPhone A", kDeviceW, kDeviceH, "17.4"}, {"Lab iPhone B", kDeviceW, kDeviceH, "16.7"}});
  ASSERT_EQ(host.iphone_udids.size(), 2u);
  ASSERT_TRUE(host.Ready(2, 90s)) << host.agent->Stderr().substr(0, 20000);
  // (The phones' short UDIDs may be alike: the log lines are told apart by their ports.)
  ASSERT_TRUE(host.agent->WaitFor("forwards up(.|\\n)*forwards up", 5s));
  std::set<std::string> video_ports;
  const std::string log = host.agent->Stderr();
  const std::regex forwards(R"(forwards up \(wda=\d+ video=(\d+)\))");
  for (auto m = std::sregex_iterator(log.begin(), log.end(), forwards); m != std::sregex_iterator(); ++m) {
    video_ports.insert((*m)[1]);
  }
  EXPECT_EQ(video_ports.size(), 2u) << "the two phones share a capture port";

  auto a = GatewayViewer::Open(host.gw.Port(), H264Viewer(host.iphone_udids[0]));
  auto b = GatewayViewer::Open(host.gw.Port(), H264Viewer(host.iphone_udids[1]));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Peer().WaitDecodedFrames(30, 60s)) << host.agent->Stderr().substr(0, 20000);
  EXPECT_TRUE(b->Peer().WaitDecodedFrames(30, 60s)) << host.agent->Stderr().substr(0, 20000);
}

}  // namespace

namespace {

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// An iPhone plugged out and back in before the next discovery pass (usbmuxd gives it a new number) is served
// again: its agent is brought up anew on the new attachment, a viewer plays it and the gateway's commands are
// answered.
TEST(CppViewer, ServesAnIPhoneAgainAfterAQuickReplug) {
  EmulatedAgent host({}, {}, {{"Replug iPhone", kDeviceW, kDeviceH, "17.4"}});
  ASSERT_EQ(host.iphone_udids.size(), 1u);
  const std::string udid = host.iphone_udids[0];
  ASSERT_TRUE(host.Ready(1, 90s)) << host.agent->Stderr().substr(0, 20000);
  auto answered = [&](std::chrono::milliseconds limit) {
    auto reply = host.gw.Command(udid, "state", "{}", limit);
    if (!reply) return false;
    Json j = Json::parse(*reply, nullptr, false);
    return j.is_object() && j.value("status", "") == "success" &&
           j["result"]["device_context"]["screen_bounds"].value("width", 0) > 0;
  };
  ASSERT_TRUE(answered(30s)) << host.agent->Stderr().substr(0, 20000);
  const std::string up = "bringing up device " + udid;
  ASSERT_EQ(Count(host.agent->Stderr(), up), 1u);

  host.Emulator("phone " + udid + " unplug");
  std::this_thread::sleep_for(1s);
  host.Emulator("phone " + udid + " plug");
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };

  // A new agent, whatever the discovery passes saw of the gap.
  while (Count(host.agent->Stderr(), up) < 2 && left() > 0ms) std::this_thread::sleep_for(100ms);
  ASSERT_GE(Count(host.agent->Stderr(), up), 2u) << host.agent->Stderr().substr(0, 30000);
  bool ok = false;
  while (!ok && left() > 0ms) {
    ok = answered(std::min<std::chrono::milliseconds>(left(), 5s));
    if (!ok) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(ok) << "no answer to a gateway command\n" << host.agent->Stderr().substr(0, 30000);
  auto viewer = GatewayViewer::Open(host.gw.Port(), H264Viewer(udid));
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(viewer->Peer().WaitDecodedFrames(30, std::max<std::chrono::milliseconds>(left(), 1ms)))
      << host.agent->Stderr().substr(0, 30000);
}

}  // namespace
