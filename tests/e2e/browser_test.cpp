// A person's view end to end: headless Chromium opens the local gateway's viewer page for an emulated simulator
// served by the built nolvo-ios, decodes its video, and a real mouse click and real key presses (through the
// browser's DevTools protocol) arrive at the WDA runner emulator in device pixels.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "devtools_port.h"
#include "emulated_agent.h"
#include "link_relay.h"
#include "emulator/runner/base64.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using nolvo::testing::Child;
using nolvo::testing::DevToolsPort;
using nolvo::testing::EmulatedAgent;

namespace {

constexpr const char* kUDID = "B0B0E2E0-0000-4000-8000-00000000C4E1";
constexpr int kDeviceW = 750, kDeviceH = 1334;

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

// A PNG decoded to 8-bit grey (what a person would call light and dark), by libavcodec's own PNG decoder.
struct Grey {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;
  int At(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};
Grey DecodePNG(const std::string& png) {
  Grey g;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (ctx && avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(pkt, static_cast<int>(png.size())) == 0) {
    std::copy(png.begin(), png.end(), pkt->data);
    if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
      const auto fmt = static_cast<AVPixelFormat>(frame->format);
      const int step = fmt == AV_PIX_FMT_RGBA ? 4 : fmt == AV_PIX_FMT_RGB24 ? 3 : 0;
      if (step > 0) {
        g.width = frame->width;
        g.height = frame->height;
        g.px.resize(static_cast<std::size_t>(g.width) * g.height);
        for (int y = 0; y < g.height; ++y) {
          const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
          for (int x = 0; x < g.width; ++x) {
            const std::uint8_t* p = row + x * step;
            g.px[static_cast<std::size_t>(y) * g.width + x] =
                static_cast<std::uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000);
          }
        }
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return g;
}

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
  // The page's account of where the first frame's time went follows the signalling order.
  const Json& marks = r["marks"];
  long prev = -1;
  for (const char* step : {"wsOpen", "admitted", "ready", "offerSent", "answer", "iceConnected", "dtlsConnected",
                           "firstPacket", "firstFrame"}) {
    ASSERT_TRUE(marks.contains(step) && marks[step].is_number()) << step << " missing in " << marks.dump();
    EXPECT_GE(marks[step].get<long>(), prev) << step << " out of order in " << marks.dump();
    prev = marks[step].get<long>();
  }
  ASSERT_TRUE(marks.contains("connected")) << marks.dump();
  EXPECT_GE(marks["connected"].get<long>(), marks["iceConnected"].get<long>()) << marks.dump();
  EXPECT_TRUE(r["fromClick"].is_null()) << "no click opened this page: " << r["fromClick"].dump();
  EXPECT_TRUE(r["ice"].is_object() && r["ice"].contains("local")) << r["ice"].dump();
  // The agent's own send path reports on the video: Chromium shows the sender's statistics from its sender reports
  // (remote-outbound-rtp), one report after another, counts that match what arrived; the agent measures the round
  // trip from Chromium's receiver reports on them.
  auto reported = [](const std::string& rep, long after) {
    Json j = Json::parse(rep, nullptr, false);
    return j.is_object() && j["remoteOutbound"].is_object() && j["remoteOutbound"].value("reportsSent", 0L) > after;
  };
  auto first_sr = gw.WaitReport([&](const std::string& rep) { return reported(rep, 0); }, 30s);
  ASSERT_TRUE(first_sr) << "no remote-outbound-rtp; last report: " << gw.Reports().back();
  const long reports = Json::parse(*first_sr)["remoteOutbound"]["reportsSent"].get<long>();
  auto later_sr = gw.WaitReport([&](const std::string& rep) { return reported(rep, reports); }, 30s);
  ASSERT_TRUE(later_sr) << "reportsSent stayed at " << reports;
  Json sr = Json::parse(*later_sr);
  const double sr_packets = sr["remoteOutbound"].value("packetsSent", 0.0);
  const double sr_bytes = sr["remoteOutbound"].value("bytesSent", 0.0);
  EXPECT_GT(sr_packets, 0);
  EXPECT_GT(sr_bytes, 100 * sr_packets);  // payload octets of video packets, not a packet count
  // A report counts what was sent until it left; the browser counts what arrived until it looked, later.
  EXPECT_LE(sr_packets, sr.value("packetsReceived", 0.0) + 100) << sr.dump();
  EXPECT_GE(sr_packets, 0.5 * sr.value("packetsReceived", 0.0) - 200) << sr.dump();
  auto rtt = agent.WaitFor(R"(round trip to the viewer: ([0-9.]+) ms)", 30s);
  ASSERT_TRUE(rtt) << agent.Stderr().substr(0, 20000);
  EXPECT_LT(std::stod(*rtt), 5000.0);  // loopback: anything longer is a misread report
  std::cout << "[ figures  ] sender reports: " << sr["remoteOutbound"].dump() << ", packets received "
            << sr["packetsReceived"] << "; round trip " << *rtt << " ms\n";
  std::cout << "[ figures  ] steps " << marks.dump() << "\n";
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

// An attached iPhone is listed as physical and plays live in the browser like a simulator.
TEST(Browser, SeesAnAttachedIPhoneLive) {
  EmulatedAgent host({}, {}, {{"Browser iPhone", kDeviceW, kDeviceH, "17.4"}});
  ASSERT_EQ(host.iphone_udids.size(), 1u);
  const std::string udid = host.iphone_udids[0];
  ASSERT_TRUE(host.Ready(1, 90s)) << host.agent->Stderr();

  httplib::Client http("127.0.0.1", host.gw.Port());
  auto list = http.Get("/");
  ASSERT_TRUE(list && list->status == 200);
  EXPECT_THAT(list->body, ::testing::HasSubstr("Browser iPhone"));
  EXPECT_THAT(list->body, ::testing::HasSubstr("<td>physical</td><td>iOS</td>"));

  const std::string profile = host.tmp.path + "/chrome";
  Child browser("/usr/bin/chromium",
                {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--mute-audio",
                 "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
                 "--window-size=1000,1000", host.gw.PageURL(udid, 360, 640, 30)},
                {{"HOME", host.tmp.path}, {"PATH", "/usr/bin:/bin"}});
  auto report = host.gw.WaitReport(
      [](const std::string& r) {
        Json j = Json::parse(r, nullptr, false);
        return j.is_object() && j.value("framesDecoded", 0) >= 30 && j.value("width", 0) > 0;
      },
      90s);
  ASSERT_TRUE(report) << "agent:\n" << host.agent->Stderr().substr(0, 20000) << "\nbrowser:\n" << browser.Stderr();
  Json r = Json::parse(*report);
  EXPECT_EQ(r["width"], 360);
  EXPECT_EQ(r["height"], 640);
}

// What a person gets who opens the page with nothing but the device: a picture fitted to the page at the
// device's shape, the device's name, kind and OS, live figures, and the picture back after the agent restarts.
TEST(Browser, PageFitsTheDeviceShowsFiguresAndRejoinsAfterARestart) {
  constexpr const char* kPhone = "B0B0E2E0-0000-4000-8000-00000000F17E";
  constexpr int kW = 1170, kH = 2532;
  EmulatedAgent host({{kPhone, "Page Phone", kW, kH}});
  auto& gw = host.gw;
  ASSERT_TRUE(host.Ready(1)) << host.agent->Stderr();

  // The list page names the device with its kind, OS and screen size (from the device's "state" reply).
  httplib::Client http("127.0.0.1", gw.Port());
  std::string list;
  for (int i = 0; i < 100 && list.find("1170") == std::string::npos; ++i) {
    if (auto r = http.Get("/"); r && r->status == 200) list = r->body;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(list, ::testing::HasSubstr("Page Phone"));
  EXPECT_THAT(list, ::testing::HasSubstr("<td>virtual</td><td>iOS</td><td>1170\u00d72532</td>"));

  const std::string profile = host.tmp.path + "/chrome";
  Child browser("/usr/bin/chromium",
                {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--mute-audio",
                 "--autoplay-policy=no-user-gesture-required", "--remote-debugging-port=0",
                 "--user-data-dir=" + profile, "--window-size=1000,1000", gw.PageURL(kPhone)},
                {{"HOME", host.tmp.path}, {"PATH", "/usr/bin:/bin"}});
  auto live = [](int connects) {
    return [connects](const std::string& r) {
      Json j = Json::parse(r, nullptr, false);
      return j.is_object() && j.value("connects", 0) >= connects && j.value("framesThisConnect", 0) >= 30 &&
             j.value("kbps", 0.0) > 0 && !j.value("codec", std::string()).empty();
    };
  };
  auto report = gw.WaitReport(live(1), 90s);
  ASSERT_TRUE(report) << "agent:\n" << host.agent->Stderr().substr(0, 20000) << "\nbrowser:\n" << browser.Stderr();
  Json r = Json::parse(*report);

  // The picture: the device's shape, as tall as its place on the page (88% of the window, in screen pixels).
  const double dpr = r["dpr"].get<double>();
  const double place_h = r["window"]["h"].get<double>() * 0.88 * dpr;
  const int w = r["width"], h = r["height"];
  EXPECT_NEAR(static_cast<double>(w) / h, static_cast<double>(kW) / kH, 0.01) << w << "x" << h;
  EXPECT_LE(h, place_h + 2);
  EXPECT_GE(h, place_h * 0.95) << "a picture much smaller than its place on the page";
  EXPECT_LE(w, 1080);
  EXPECT_EQ(r["codec"], "H264");

  const int devtools_port = DevToolsPort(profile, browser);
  ASSERT_GT(devtools_port, 0) << browser.Stderr();
  DevTools dt(devtools_port);
  ASSERT_TRUE(dt.ok());
  auto eval = [&](const std::string& js) {
    return dt.Call("Runtime.evaluate", {{"expression", js}, {"returnByValue", true}})["result"]["result"]["value"];
  };
  // What a person reads beside the picture.
  const std::string shown = eval("document.getElementById('figures').textContent + '|' + "
                                 "document.getElementById('title').textContent");
  EXPECT_THAT(shown, ::testing::ContainsRegex("H264"));
  EXPECT_THAT(shown, ::testing::ContainsRegex("[0-9]+ fps +[0-9]+ kbit/s"));
  EXPECT_THAT(shown, ::testing::ContainsRegex("glass-to-glass [0-9.]+ ms"));
  EXPECT_THAT(shown, ::testing::HasSubstr("Page Phone · virtual · iOS"));

  // And what a person sees: a screenshot whose picture area holds the device's screen, not an empty box.
  Json shot = dt.Call("Page.captureScreenshot", {{"format", "png"}});
  auto png = nolvo::emulator::Base64Decode(shot["result"].value("data", std::string()));
  ASSERT_TRUE(png);
  // Kept for a person to look at when NOLVO_TEST_ARTIFACTS names a directory.
  if (const char* dir = std::getenv("NOLVO_TEST_ARTIFACTS"); dir && *dir) {
    std::ofstream(std::string(dir) + "/viewer-page.png", std::ios::binary) << *png;
  }
  Grey g = DecodePNG(*png);
  ASSERT_GT(g.width, 0) << "the screenshot did not decode";
  const int x0 = static_cast<int>(r["rect"]["x"].get<double>() * dpr);
  const int y0 = static_cast<int>(r["rect"]["y"].get<double>() * dpr);
  const int rw = static_cast<int>(r["rect"]["w"].get<double>() * dpr);
  const int rh = static_cast<int>(r["rect"]["h"].get<double>() * dpr);
  ASSERT_LE(x0 + rw, g.width);
  ASSERT_LE(y0 + rh, g.height);
  // The emulated screen is a mid-tone background with light text; an empty video box is as dark as the page.
  // (Dark pixels are no sign of a picture: the time strip's black cells change with the clock.)
  int mid = 0, light = 0, total = 0;
  for (int y = y0; y < y0 + rh; y += 4) {
    for (int x = x0; x < x0 + rw; x += 4) {
      const int v = g.At(x, y);
      mid += v >= 40 && v <= 200;
      light += v > 200;
      ++total;
    }
  }
  EXPECT_GT(light, total / 100) << "no light pixels where the picture shows";
  EXPECT_GT(mid, total / 2) << "the picture's place is mostly empty";

  // A codec this browser cannot decode cannot be picked.
  if (!r["receivable"].value("h265", false)) {
    EXPECT_EQ(eval("document.querySelector('#codec option[value=h265]').disabled"), true);
  }

  // The agent restarts: the page notices the device left, waits for it, and shows it again.
  host.Restart();
  auto again = gw.WaitReport(live(2), 120s);
  ASSERT_TRUE(again) << "last report: " << gw.Reports().back() << "\nagent:\n" << host.agent->Stderr();

  // Opened by a click on the device list, the page counts its first picture from that click and shows the steps.
  dt.Call("Page.navigate", {{"url", "http://127.0.0.1:" + std::to_string(gw.Port()) + "/"}});
  Json at;
  for (int i = 0; i < 500 && !at.is_array(); ++i) {
    at = eval("(() => { const a = document.querySelector('tr.device a'); if (!a || document.readyState !== "
              "'complete') return null; const r = a.getBoundingClientRect(); return [r.x + r.width / 2, r.y + "
              "r.height / 2]; })()");
    if (!at.is_array()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(at.is_array()) << "no device link on the list page";
  dt.Click(at[0].get<double>(), at[1].get<double>());
  auto clicked = gw.WaitReport(
      [](const std::string& rep) {
        Json j = Json::parse(rep, nullptr, false);
        return j.is_object() && j["fromClick"].is_object() && j.value("firstFrameFromClickMs", -1L) >= 0;
      },
      60s);
  ASSERT_TRUE(clicked) << "last report: " << gw.Reports().back();
  Json c = Json::parse(*clicked);
  EXPECT_GE(c["fromClick"].value("pageStart", -1L), c["fromClick"].value("navigation", -1L));
  EXPECT_GE(c["fromClick"].value("navigation", -1L), 0);
  EXPECT_GE(c.value("firstFrameFromClickMs", -1L), c["fromClick"].value("pageStart", -1L));
  Json timeline;
  for (int i = 0; i < 200 && !timeline.is_string(); ++i) {
    Json t = eval("(() => { const t = document.getElementById('timeline').textContent; "
                  "return t.includes('first picture') ? t : null; })()");
    if (t.is_string()) timeline = t;
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(timeline.is_string()) << "no timeline on the page";
  EXPECT_THAT(timeline.get<std::string>(), ::testing::HasSubstr("from the click:"));
  EXPECT_THAT(timeline.get<std::string>(), ::testing::HasSubstr("DTLS done"));
  std::cout << "[ figures  ] timeline from the click:\n" << timeline.get<std::string>() << "\n";
}

// A viewer behind a link far narrower than the stream's start: its first reports and NACKs say most of the stream
// is lost, and the agent cuts to what still arrives at once (the browser's own estimate would take seconds), the
// picture goes on, and once the viewer leaves the stream goes back to the cap for the next.
TEST(Browser, ANarrowLinkIsFoundFromTheViewersFirstReports) {
  using nolvo::testing::LinkRelay;
  constexpr const char* kBusy = "B0B0E2E0-0000-4000-8000-00000000C4E4";
  // Before the host: the gateway's thread may reach the relays until the host is gone.
  LinkRelay::Impairment link;
  link.rate_bps = 1e6;
  link.delay = 20ms;
  std::mutex mu;
  std::vector<std::shared_ptr<LinkRelay>> relays;
  EmulatedAgent host({{kBusy, "Narrow Phone", kDeviceW, kDeviceH, /*busy=*/true}}, {"--video-bitrate", "10000000"});
  ASSERT_TRUE(host.Ready(1, 90s)) << host.agent->Stderr();
  // The page reaches the agent only through the relay, whose address stands in for the agent's candidate.
  host.gw.RouteCandidates([&](bool from_device, const std::string&,
                              const std::string& cand) -> std::optional<std::string> {
    if (!from_device) return std::nullopt;
    std::lock_guard lk(mu);
    if (!relays.empty()) return std::nullopt;
    auto r = nolvo::testing::RelayFor(cand);
    if (!r) return std::nullopt;
    r->second->Set(link, link);
    relays.push_back(r->second);
    return r->first;
  });

  const std::string profile = host.tmp.path + "/chrome";
  auto browser = std::make_unique<Child>(
      "/usr/bin/chromium",
      std::vector<std::string>{"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--mute-audio",
                               "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile,
                               "--window-size=1000,1000", host.gw.PageURL(kBusy, kDeviceW, kDeviceH, 30)},
      std::map<std::string, std::string>{{"HOME", host.tmp.path}, {"PATH", "/usr/bin:/bin"}});
  // The capture starts at a rate for the picture's size under the ceiling, well above the link.
  auto cut = host.agent->WaitFor(R"(\[stream\] bitrate: [\d.]+→(\d\.\d) Mbps \(heavy loss at a viewer\))", 60s);
  ASSERT_TRUE(cut) << host.agent->Stderr().substr(0, 30000) << "\nbrowser:\n" << browser->Stderr();
  // The agent's rate changes, for a failure's message.
  auto changes = [&] {
    std::string out;
    std::istringstream log(host.agent->Stderr());
    for (std::string line; std::getline(log, line);) {
      if (line.find("[stream] bitrate: ") != std::string::npos) out += line + "\n";
    }
    return out;
  };
  // What a 1 Mbit/s link carries, less a margin, measured over a second or so of a crowded link.
  EXPECT_LE(std::stod(*cut), 1.2) << changes();
  // The browser's estimate comes later; before it the stream does not climb back over the link.
  EXPECT_FALSE(host.agent->WaitFor(R"(\[stream\] bitrate: [01]\.\d→[2-8]\.\d Mbps \(no REMB)", 3s)) << changes();

  auto decoded = [](int at_least) {
    return [at_least](const std::string& r) {
      Json j = Json::parse(r, nullptr, false);
      return j.is_object() && j.value("framesDecoded", 0) >= at_least;
    };
  };
  auto first = host.gw.WaitReport(decoded(1), 60s);
  ASSERT_TRUE(first) << host.agent->Stderr().substr(0, 30000);
  const int then = Json::parse(*first).value("framesDecoded", 0);
  EXPECT_TRUE(host.gw.WaitReport(decoded(then + 60), 60s)) << "the picture stopped on the narrow link\n" << changes();

  browser.reset();  // the viewer leaves
  EXPECT_TRUE(
      host.agent->WaitFor(R"(\[stream\] bitrate: [\d.]+→[\d.]+ Mbps \(no viewers; back to the ceiling\))", 60s))
      << host.agent->Stderr().substr(0, 30000);
}

}  // namespace
