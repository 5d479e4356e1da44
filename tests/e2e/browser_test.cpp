// A person's view end to end: headless Chromium opens the local gateway's viewer page for an emulated simulator
// served by the built nolvo-ios, decodes its video, and a real mouse click and real key presses (through the
// browser's DevTools protocol) arrive at the WDA runner emulator in device pixels.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "emulated_agent.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using nolvo::testing::Child;
using nolvo::testing::EmulatedAgent;

namespace {

constexpr const char* kUDID = "B0B0E2E0-0000-4000-8000-00000000C4E1";
constexpr int kDeviceW = 750, kDeviceH = 1334;

// Chromium picks its own DevTools port (a port chosen here and closed could be taken by any other test's
// connection before the browser binds it) and writes it as the first line of this file.
int DevToolsPort(const std::string& user_data_dir, Child& browser) {
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(user_data_dir + "/DevToolsActivePort");
    int port = 0;
    if (in >> port && port > 0) return port;
    if (browser.Exited()) return 0;
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

// A minimal DevTools protocol client for one page: sends commands and waits for their replies.
class DevTools {
 public:
  explicit DevTools(int port) : ws_(ioc_) {
    httplib::Client http("127.0.0.1", port);
    std::string target;
    for (int i = 0; i < 100 && target.empty(); ++i) {
      if (auto r = http.Get("/json/list"); r && r->status == 200) {
        for (const auto& t : Json::parse(r->body)) {
          if (t.value("type", "") == "page") target = t.value("webSocketDebuggerUrl", "");
        }
      }
      if (target.empty()) std::this_thread::sleep_for(100ms);
    }
    if (target.empty()) return;
    std::string path = target.substr(target.find('/', std::string("ws://").size()));
    boost::asio::ip::tcp::resolver resolver(ioc_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
    ok_ = true;
  }
  bool ok() const { return ok_; }
  Json Call(const std::string& method, Json params) {
    int id = ++next_;
    ws_.write(boost::asio::buffer(Json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump()));
    for (;;) {
      boost::beast::flat_buffer b;
      ws_.read(b);
      Json m = Json::parse(boost::beast::buffers_to_string(b.data()), nullptr, false);
      if (m.is_object() && m.value("id", 0) == id) return m;
    }
  }
  void Click(double x, double y) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      Call("Input.dispatchMouseEvent",
           {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
    }
  }
  void Type(const std::string& s) {
    for (char c : s) {
      std::string k(1, c);
      Call("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", k}, {"text", k}});
      Call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", k}});
    }
  }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  bool ok_ = false;
  int next_ = 0;
};

TEST(Browser, SeesTheSimulatorLiveAndDrivesIt) {
  EmulatedAgent host({{kUDID, "Browser Phone", kDeviceW, kDeviceH}});
  auto& gw = host.gw;
  auto& agent = *host.agent;
  auto& tmp = host.tmp;
  ASSERT_TRUE(host.Ready(1)) << agent.Stderr();
  auto wda_port = agent.WaitFor(R"(waiting for WDA to become healthy \(http://127\.0\.0\.1:(\d+)\))");
  ASSERT_TRUE(wda_port);

  const std::string profile = tmp.path + "/chrome";
  Child browser("/usr/bin/chromium",
                {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--mute-audio",
                 "--autoplay-policy=no-user-gesture-required", "--remote-debugging-port=0",
                 "--user-data-dir=" + profile, "--window-size=1000,1000",
                 gw.PageURL(kUDID, 360, 640, 30)},
                {{"HOME", tmp.path}, {"PATH", "/usr/bin:/bin"}});

  // The page decodes video and reads the capture time back from it.
  auto decoding = [](const std::string& r) {
    Json j = Json::parse(r, nullptr, false);
    return j.is_object() && j.value("framesDecoded", 0) >= 60 && j.value("latencySamples", 0) >= 10 &&
           j.value("width", 0) > 0;
  };
  auto report = gw.WaitReport(decoding, 90s);
  ASSERT_TRUE(report) << "agent:\n" << agent.Stderr().substr(0, 20000) << "\nbrowser:\n" << browser.Stderr();
  Json r = Json::parse(*report);
  EXPECT_EQ(r["width"], 360);
  EXPECT_EQ(r["height"], 640);
  std::cout << "[ figures  ] time to first frame " << r["firstFrameMs"] << " ms (from page start), latency p50 "
            << r["latencyP50"] << " ms, p95 " << r["latencyP95"] << " ms over " << r["latencySamples"]
            << " frames\n";

  // A real click on the page lands at the matching device pixels.
  const int devtools_port = DevToolsPort(profile, browser);
  ASSERT_GT(devtools_port, 0) << browser.Stderr();
  DevTools dt(devtools_port);
  ASSERT_TRUE(dt.ok());
  const double vx = 120, vy = 600;  // video pixels
  double px = r["rect"]["x"].get<double>() + (vx + 0.5) * r["rect"]["w"].get<double>() / 360.0;
  double py = r["rect"]["y"].get<double>() + (vy + 0.5) * r["rect"]["h"].get<double>() / 640.0;
  dt.Click(px, py);
  dt.Type("hi");

  httplib::Client runner("127.0.0.1", std::stoi(*wda_port));
  // Keys typed while the runner is busy ride along in one request, otherwise each goes alone: what counts is the
  // text the runner received, in order.
  Json tap;
  std::string typed;
  for (int i = 0; i < 200 && (tap.is_null() || typed.find("hi") == std::string::npos); ++i) {
    if (auto res = runner.Get("/emulator/actions"); res && res->status == 200) {
      Json all = Json::parse(res->body, nullptr, false);
      if (!all.is_object()) continue;
      typed.clear();
      for (const auto& rec : all["value"]) {
        if (rec["kind"] == "actions" && tap.is_null()) tap = rec;
        if (rec["kind"] == "keys") typed += rec.value("text", "");
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(tap.is_null()) << "last report: " << gw.Reports().back() << "\nagent:\n" << agent.Stderr();
  ASSERT_GE(tap["events"].size(), 2u);
  EXPECT_EQ(tap["events"][0]["type"], "down");
  int want_x = static_cast<int>(vx * kDeviceW / 360), want_y = static_cast<int>(vy * kDeviceH / 640);
  EXPECT_NEAR(tap["events"][0]["x"].get<int>(), want_x, 4) << tap.dump();
  EXPECT_NEAR(tap["events"][0]["y"].get<int>(), want_y, 4) << tap.dump();
  EXPECT_EQ(typed, "hi") << "typed text did not arrive as typed";
}

}  // namespace
