// What viewers cost and how fast they see a picture, end to end: the built nolvo-ios serves emulated simulators to
// the local gateway, and viewers join through the gateway's signalling. Prints:
//   - time from opening a viewer (the gateway's "webrtc/connect" follows at once) to its first decoded frame, for
//     C++ viewers (webrtcbin in this process, H.264 360x640 at 30 fps) and headless Chromium on the viewer page,
//     each for the first viewer of a device (the capture starts, no key frame cached) and for viewers joining a
//     running stream (served from the cached key frame); Chromium's pages open as tabs of one running browser by
//     a click on the device in the gateway's device list, and count from that click, with the timeline of the
//     steps between (the page's marks and the agent's log lines) and its largest step; a short series starts a
//     browser for each page (from the page's start);
//   - Chromium's glass-to-glass latency (capture time in the picture's time strip to the frame shown) at
//     1080x2340@60 on a busy screen;
//   - the agent process's CPU, threads, RSS and open descriptors with 1, 4, 8 and 16 C++ viewers of one
//     1080x2340 device at 60 fps with a 6 Mbps ceiling (adaptive bitrate off) on a busy screen (one that needs all
//     of it), and the increment per extra viewer. These viewers count frames without decoding them, so this
//     process can hold sixteen. This device's agent has no capture helper beside it, so the runner's capture
//     serves it at the full 6 Mbps (the agent caps the helper at 2.5 Mbps);
//   - adaptive bitrate on that screen following one viewer's receiver estimates (REMB) as they change;
//   - Chromium's adaptive bitrate on impaired links (a UDP relay of our own between the page and the agent):
//     1, 3 and 8 Mbit/s at 40 ms round trip with 0, 1 and 3 % loss (rate received, whether it stays within 90 %
//     of the link from 5 s on, fps, freezes, glass-to-glass, packets the link's queue dropped from 5 s on), and
//     recovery after the link drops from 8 to 1 Mbit/s and comes back, each with the agent's bitrate decisions
//     (NOLVO_BENCH_LINKS_ONLY=1 runs only this part; NOLVO_BENCH_LINKS picks rows, NOLVO_BENCH_LINK_SECONDS
//     lengthens them, NOLVO_BENCH_LINKS_TRACE adds detail).
// Figures only, never pass/fail; the machine's load shows in them.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "devtools_page.h"
#include "devtools_port.h"
#include "emulated_agent.h"
#include "gateway_viewer.h"
#include "link_relay.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;
using nolvo::testing::Child;
using nolvo::testing::EmulatedAgent;
using nolvo::testing::EmulatedPhone;
using nolvo::testing::GatewayViewer;

namespace {

struct ProcFigures {
  double cpu_s = 0;  // user + system
  long threads = 0, rss_kb = 0, fds = 0;
};

ProcFigures Read(pid_t pid) {
  ProcFigures f;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th fields of the line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> v;
  for (std::string t; rest >> t;) v.push_back(t);
  if (v.size() > 12) f.cpu_s = static_cast<double>(std::stol(v[11]) + std::stol(v[12])) / sysconf(_SC_CLK_TCK);
  std::ifstream status(base + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(base + "/fd", ec)) ++f.fds;
  return f;
}

GatewayViewer::Options ViewerOn(const std::string& udid, int w = 360, int h = 640, int fps = 30, bool decode = true) {
  GatewayViewer::Options o;
  o.device = udid;
  o.width = w;
  o.height = h;
  o.fps = fps;
  o.peer.codecs = {"H264"};
  o.peer.loopback = false;
  o.peer.decode = decode;
  return o;
}

// Opens a viewer and waits for its first frame; -1 when none came.
long FirstFrameMs(EmulatedAgent& host, const std::string& udid, std::unique_ptr<GatewayViewer>* keep = nullptr) {
  auto v = GatewayViewer::Open(host.gw.Port(), ViewerOn(udid));
  if (!v || !v->Peer().WaitDecodedFrames(1, 30s)) return -1;
  long ms = v->TimeToFirstFrame()->count();
  if (keep) *keep = std::move(v);
  return ms;
}

const std::vector<std::string> kChromiumArgs{"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                            "--mute-audio", "--autoplay-policy=no-user-gesture-required"};

// One headless Chromium that stays up: each viewer page opens in a new tab, as in the browser a person already has
// open, so the figures leave out the browser's own start.
class WarmBrowser {
 public:
  explicit WarmBrowser(const std::string& dir)
      : profile_(dir + "/chrome-warm"), browser_("/usr/bin/chromium", args(profile_), {{"HOME", dir}}) {
    port_ = nolvo::testing::DevToolsPort(profile_, browser_);
  }
  bool ok() const { return port_ > 0; }
  // The new tab's target id; empty on failure.
  std::string Open(const std::string& url) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Put("/json/new?" + url, "", "text/plain");
    if (!r || r->status != 200) return "";
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_object() ? j.value("id", "") : "";
  }
  void Close(const std::string& id) {
    httplib::Client c("127.0.0.1", port_);
    (void)c.Get("/json/close/" + id);
  }
  // Opens the gateway's device list in a new tab and clicks the device's link there with the browser's own mouse
  // events, as a person would; the tab's id, empty on failure.
  std::string OpenByClick(const std::string& list_url, const std::string& udid) {
    std::string tab = Open(list_url);
    if (tab.empty()) return "";
    nolvo::testing::DevToolsPage page(port_, tab);
    auto at = page.WaitFor("(() => { const a = document.querySelector('tr.device a[href*=\"device=" + udid +
                               "\"]'); if (!a || document.readyState !== 'complete') return null;"
                               " const r = a.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()",
                           10s);
    if (!at || !at->is_array() || at->size() != 2) {
      Close(tab);
      return "";
    }
    page.Click((*at)[0].get<double>(), (*at)[1].get<double>());
    return tab;
  }

 private:
  static std::vector<std::string> args(const std::string& profile) {
    auto a = kChromiumArgs;
    a.insert(a.end(), {"--remote-debugging-port=0", "--user-data-dir=" + profile, "about:blank"});
    return a;
  }
  std::string profile_;
  Child browser_;
  int port_ = 0;
};

// Wall-clock ms of an agent log line's timestamp ("2027/01/04 23:15:29.651667", local time); -1 if it has none.
double LogLineMs(const std::string& line) {
  std::tm tm{};
  int us = 0;
  if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &us) != 7) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) * 1000.0 + us / 1000.0;
}

// The agent's side of one viewer's first frame, from its log, as marks in ms from the page's start (the page's
// startedAt is wall-clock ms, as are the log's timestamps on this one machine): "agent:" steps beside the page's.
void AddAgentMarks(const std::string& log, Json& report) {
  const std::string sid = report.value("sessionId", "");
  const double start = report.value("startedAt", 0.0);
  if (sid.empty() || start <= 0) return;
  const std::vector<std::pair<std::string, std::string>> events{
      {"webrtc/connect session=" + sid + " ", "agent: connect received"},
      {"session " + sid + " armed", "agent: admitted"},
      {"webrtc/offer session=" + sid + " ", "agent: offer received"},
      {"[session " + sid + "] answer sent", "agent: answer sent"},
      {"[session " + sid + "] ICE state: connected", "agent: ICE connected"},
      {"[session " + sid + "] ICE state: completed", "agent: ICE connected"},
      {"[session " + sid + "] video sent directly over ICE", "agent: DTLS done"},
      {"[session " + sid + "] peer state: connected", "agent: DTLS done"},
      {"[session " + sid + "] samples written: 1", "agent: first frame sent"}};
  Json& marks = report["marks"];
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const auto& [needle, name] : events) {
      if (line.find(needle) == std::string::npos || marks.contains(name)) continue;
      if (double ms = LogLineMs(line); ms > 0) marks[name] = std::lround(ms - start);
    }
  }
}

// Opens the viewer page in headless Chromium and reads the page's own figures: in a tab of the warm browser by a
// click on the device in the gateway's device list (the figure counts from the click), or in a browser of its own
// (from the page's start, which opens the gateway connection at once); -1 when no frame came.
long ChromiumFirstFrameMs(EmulatedAgent& host, const std::string& udid, std::set<std::string>& seen, int n,
                          Json* last = nullptr, int w = 360, int h = 640, int fps = 30, int frames = 0,
                          WarmBrowser* warm = nullptr) {
  std::unique_ptr<Child> own;
  std::string tab;
  const std::string url = host.gw.PageURL(udid, w, h, fps);
  if (warm) {
    const std::string list = "http://127.0.0.1:" + std::to_string(host.gw.Port()) + "/?width=" + std::to_string(w) +
                             "&height=" + std::to_string(h) + "&fps=" + std::to_string(fps);
    tab = warm->OpenByClick(list, udid);
    if (tab.empty()) return -1;
  } else {
    auto a = kChromiumArgs;
    a.insert(a.end(), {"--user-data-dir=" + host.tmp.path + "/chrome-" + std::to_string(n), url});
    own = std::make_unique<Child>("/usr/bin/chromium", a, std::map<std::string, std::string>{{"HOME", host.tmp.path}});
  }
  auto r = host.gw.WaitReport(
      [&](const std::string& t) {
        Json j = Json::parse(t, nullptr, false);
        return j.is_object() && j.value("device", "") == udid && j.value("firstFrameMs", -1.0) >= 0 &&
               j.value("framesDecoded", 0) >= frames && !seen.contains(j.value("sessionId", ""));
      },
      frames > 0 ? 120s : 60s);
  if (warm) warm->Close(tab);
  if (!r) return -1;
  Json j = Json::parse(*r);
  AddAgentMarks(host.agent->Stderr(), j);
  // NOLVO_BENCH_REPORTS=path collects the pages' reports (their startedAt lines the marks up with agent logs).
  if (const char* path = std::getenv("NOLVO_BENCH_REPORTS")) std::ofstream(path, std::ios::app) << *r << "\n";
  if (last) *last = j;
  seen.insert(j.value("sessionId", ""));
  if (warm) return j.value("firstFrameFromClickMs", -1L);
  return static_cast<long>(j.value("firstFrameMs", -1.0));
}

// The first frame's timeline: each step the page and the agent marked, in ms from the click (from the page's
// start when there was none), with the median time of each and the median length of the step that ends there (from
// the step before it in that run), in the order they happened; then the largest step, and how ICE went.
void PrintSteps(const std::vector<Json>& reports) {
  std::map<std::string, std::vector<long>> at, len;
  std::map<std::string, int> routes;
  bool clicked = false;
  for (const auto& r : reports) {
    std::vector<std::pair<long, std::string>> run;
    long base = 0;
    if (r.contains("fromClick") && r["fromClick"].is_object()) {
      clicked = true;
      base = r["fromClick"].value("pageStart", 0L);
      run.emplace_back(0, "click");
      run.emplace_back(r["fromClick"].value("navigation", 0L), "navigation started");
      run.emplace_back(base, "page script started");
    }
    if (r.contains("marks") && r["marks"].is_object()) {
      for (const auto& [k, v] : r["marks"].items()) {
        if (v.is_number()) run.emplace_back(base + v.get<long>(), k);
      }
    }
    std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < run.size(); ++i) {
      at[run[i].second].push_back(run[i].first);
      if (i > 0) len[run[i].second].push_back(run[i].first - run[i - 1].first);
    }
    if (r.contains("ice") && r["ice"].is_object()) {
      const Json& i = r["ice"];
      routes[i.value("local", std::string("?")) + " -> " + i.value("remote", std::string("?")) + ", " +
             std::to_string(i.value("pairs", 0)) + " pairs, " + std::to_string(i.value("requestsSent", 0)) +
             " checks sent"]++;
    }
  }
  auto median = [](std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0L : v[v.size() / 2];
  };
  std::vector<std::pair<long, std::string>> order;
  for (const auto& [k, v] : at) order.emplace_back(median(v), k);
  std::sort(order.begin(), order.end());
  std::printf("    timeline (median ms from the %s; +median length of the step ending there):\n",
              clicked ? "click" : "page's start");
  std::string largest;
  long largest_ms = -1;
  for (const auto& [ms, k] : order) {
    const long l = median(len[k]);
    std::printf("      %5ld  %+5ld  %s\n", ms, len[k].empty() ? 0L : l, k.c_str());
    if (!len[k].empty() && l > largest_ms) {
      largest_ms = l;
      largest = k;
    }
  }
  if (!largest.empty()) std::printf("    largest step: the one ending at \"%s\", %ld ms\n", largest.c_str(), largest_ms);
  for (const auto& [route, n] : routes) std::printf("    ICE: %s (%d)\n", route.c_str(), n);
}

// A copy of the build's program folder in root/bin without nolvo-sim-video: the agent looks for the helper beside
// itself (its real path, so nolvo-ios is copied, the rest linked). Empty on failure.
std::string MakeBinDirWithoutHelper(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path bin = root / "bin", real = fs::absolute(nolvo::testing::BinDir());  // the links must hold from elsewhere
  std::error_code ec;
  fs::create_directories(bin, ec);
  for (const auto& e : fs::directory_iterator(real, ec)) {
    const std::string name = e.path().filename().string();
    if (name == "nolvo-sim-video") continue;
    if (name == "nolvo-ios") {
      fs::copy_file(e.path(), bin / name, ec);
    } else {
      fs::create_symlink(e.path(), bin / name, ec);
    }
    if (ec) {
      std::fprintf(stderr, "cannot prepare %s: %s\n", (bin / name).c_str(), ec.message().c_str());
      return "";
    }
  }
  for (const char* sibling : {"emulator-bin", "emulator-devdir"}) {
    fs::create_directory_symlink(real / ".." / sibling, root / sibling, ec);
    if (ec) return "";
  }
  return bin.string();
}

void PrintSeries(const char* what, std::vector<long> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-58s n=%zu  median %5ld ms  min %5ld ms  max %5ld ms\n", what, ms.size(), ms[ms.size() / 2],
              ms.front(), ms.back());
}

// Adaptive bitrate on the big busy screen (6 Mbps ceiling): one viewer reports no estimate, then a limited link
// (REMB), then a wider one, then none again; the bitrate it receives is printed every two seconds, then the
// agent's bitrate decisions.
bool AdaptivePhase(const EmulatedPhone& big) {
  EmulatedAgent host({big}, {"--video-bitrate", "6000000"});
  if (!host.Ready(1, 180s)) {
    std::fprintf(stderr, "the big phone did not join:\n%s\n", host.agent->Stderr().c_str());
    return false;
  }
  auto v = GatewayViewer::Open(host.gw.Port(), ViewerOn(big.udid, 1080, 2340, 60, false));
  if (!v || !v->Peer().WaitDecodedFrames(1, 30s)) {
    std::fprintf(stderr, "the adaptive viewer saw no frame\n");
    return false;
  }
  struct Step {
    std::int64_t estimate;
    int seconds;
  };
  std::printf("\nadaptive bitrate, one viewer of 1080x2340@60 on the busy screen (6 Mbps ceiling):\n");
  std::printf("  %6s %16s %16s\n", "t s", "REMB kbit/s", "received kbit/s");
  int t = 0;
  for (const Step& st : {Step{0, 8}, Step{1'500'000, 14}, Step{4'000'000, 14}, Step{0, 20}}) {
    if (!v->Peer().SetReceiverEstimate(st.estimate)) {
      std::fprintf(stderr, "receiver estimate: %s\n", v->Peer().LastError().c_str());
      return false;
    }
    for (int k = 0; k < st.seconds; k += 2) {
      const auto b0 = v->Peer().ReceivedBytes();
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(2s);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      t += 2;
      std::printf("  %6d %16s %16.0f\n", t, st.estimate ? std::to_string(st.estimate / 1000).c_str() : "-",
                  static_cast<double>(v->Peer().ReceivedBytes() - b0) * 8 / 1000 / s);
      std::fflush(stdout);
    }
  }
  std::istringstream log(host.agent->Stderr());
  for (std::string line; std::getline(log, line);) {
    if (line.find("[stream] bitrate: ") != std::string::npos) std::printf("  agent: %s\n", line.c_str());
  }
  return true;
}

// The latest report of one page session; null when it posted none.
Json LatestReport(const nolvo::testing::LocalGateway& gw, const std::string& sid) {
  auto all = gw.Reports();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    Json j = Json::parse(*it, nullptr, false);
    if (j.is_object() && j.value("sessionId", "") == sid) return j;
  }
  return nullptr;
}

// Adaptive bitrate for Chromium on impaired links: the page's session crosses a relay of our own (the gateway hands
// the page the relay's address for the agent's candidate and keeps the page's own candidates from the agent, which
// learns the relay's address from its checks). Each link: its rate both ways, 20 ms each way (40 ms round trip)
// with 2 ms of jitter, and a loss rate both ways; the page watches the big busy screen at 1080x2340@60 with a
// 10 Mbps ceiling for 12 s. Then the 8 Mbit/s link drops to 1 Mbit/s and comes back.
bool LinkPhase(const EmulatedPhone& big, WarmBrowser& warm) {
  using nolvo::testing::LinkRelay;
  EmulatedAgent host({big}, {"--video-bitrate", "10000000"});
  if (!host.Ready(1, 180s)) {
    std::fprintf(stderr, "the big phone did not join:\n%s\n", host.agent->Stderr().c_str());
    return false;
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<LinkRelay>> relays;
  LinkRelay::Impairment link;
  host.gw.RouteCandidates([&](bool from_device, const std::string& sid,
                              const std::string& cand) -> std::optional<std::string> {
    if (!from_device) return std::nullopt;  // the agent hears of the page only through the relay
    std::lock_guard lk(mu);
    if (relays.contains(sid)) return std::nullopt;  // one path per session
    auto r = nolvo::testing::RelayFor(cand);
    if (!r) return std::nullopt;
    r->second->Set(link, link);
    relays[sid] = r->second;
    return r->first;
  });
  const std::string url = host.gw.PageURL(big.udid, 1080, 2340, 60);
  std::set<std::string> seen;
  // Opens the page on the link as it is set, waits for its first frame; the session id, empty on failure.
  auto open = [&](std::string& tab) -> std::string {
    tab = warm.Open(url);
    if (tab.empty()) return "";
    auto r = host.gw.WaitReport(
        [&](const std::string& text) {
          Json j = Json::parse(text, nullptr, false);
          return j.is_object() && j.value("firstFrameMs", -1.0) >= 0 && !seen.contains(j.value("sessionId", ""));
        },
        30s);
    if (!r) return "";
    const std::string sid = Json::parse(*r).value("sessionId", "");
    seen.insert(sid);
    return sid;
  };
  auto set_all = [&](const LinkRelay::Impairment& l) {
    std::lock_guard lk(mu);
    link = l;
    for (auto& [sid, r] : relays) r->Set(l, l);
  };
  // NOLVO_BENCH_LINKS="1:0,8:3,recovery" runs only the rows named (Mbit/s:loss %) and the recovery if named.
  const char* only = std::getenv("NOLVO_BENCH_LINKS");
  auto wanted = [&](const std::string& row) {
    if (!only) return true;
    std::istringstream in(only);
    for (std::string x; std::getline(in, x, ',');) {
      if (x == row) return true;
    }
    return false;
  };
  auto now_ms = [] {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // NOLVO_BENCH_LINKS_TRACE=1 adds each row's first frame and its rate each second; NOLVO_BENCH_LINK_SECONDS=n
  // watches each row n seconds instead of 12 (to see where a slow climb ends).
  const bool trace = std::getenv("NOLVO_BENCH_LINKS_TRACE") != nullptr;
  const char* secs = std::getenv("NOLVO_BENCH_LINK_SECONDS");
  const int row_seconds = secs && std::atoi(secs) > 5 ? std::atoi(secs) : 12;
  // The agent's bitrate decisions since a moment, in seconds from it, on one line.
  auto decisions = [&](double since) {
    std::istringstream log(host.agent->Stderr());
    std::string out;
    for (std::string line; std::getline(log, line);) {
      const double ms = LogLineMs(line);
      if (ms < since) continue;
      auto at = line.find("[stream] bitrate: ");
      if (at != std::string::npos) {
        char t[32];
        std::snprintf(t, sizeof t, " %.1fs ", (ms - since) / 1000);
        // What led to it, in a word: the viewer's estimate, its heavy loss, no estimate, or no viewer.
        const char* why = line.find("heavy loss") != std::string::npos  ? " loss"
                          : line.find("no viewers") != std::string::npos ? " vacant"
                          : line.find("no REMB") != std::string::npos    ? " drift"
                                                                         : "";
        out += t + line.substr(at + 18, line.find(" Mbps", at) - at - 18) + why + ";";
      }
    }
    return out;
  };
  char window[24];
  std::snprintf(window, sizeof window, "5-%d s kbit/s", row_seconds);
  std::printf("\nChromium through an impaired link (40 ms round trip, 2 ms jitter), 1080x2340@60 busy screen, "
              "10 Mbps ceiling, %d s each:\n", row_seconds);
  std::printf("  %9s %5s %13s %10s %14s %6s %8s %12s %8s %12s\n", "link Mb/s", "loss", window, "% of link",
              "<=90% from s", "fps", "freezes", "g2g p50/p95", "lost", "queue 5-end");
  for (double mbps : {1.0, 3.0, 8.0}) {
    for (double loss : {0.0, 0.01, 0.03}) {
      char row[16];
      std::snprintf(row, sizeof row, "%.0f:%.0f", mbps, loss * 100);
      if (!wanted(row)) continue;
      const double row_start = now_ms();
      LinkRelay::Impairment l;
      l.rate_bps = mbps * 1e6;
      l.delay = 20ms;
      l.jitter = 2ms;
      l.loss = loss;
      set_all(l);
      std::string tab;
      const std::string sid = open(tab);
      if (sid.empty()) {
        std::printf("  %9.0f %4.0f%% no picture\n", mbps, loss * 100);
        if (!tab.empty()) warm.Close(tab);
        continue;
      }
      // Packets the link's queue dropped on the way to the viewer, from 5 s on: bursts larger than the queue.
      auto overflowed = [&] {
        std::lock_guard lk(mu);
        auto r = relays.find(sid);
        return r == relays.end() ? std::uint64_t(0) : r->second->Down().overflowed;
      };
      std::uint64_t overflowed_at5 = 0;
      std::vector<double> kbps, fps;
      if (trace) std::printf("            first frame %.1f s after the row's start\n", (now_ms() - row_start) / 1000);
      for (int k = 0; k < row_seconds; ++k) {
        std::this_thread::sleep_for(1s);
        if (k == 4) overflowed_at5 = overflowed();
        Json j = LatestReport(host.gw, sid);
        kbps.push_back(j.is_object() ? j.value("kbps", 0.0) : 0.0);
        fps.push_back(j.is_object() ? j.value("fps", 0.0) : 0.0);
      }
      Json last = LatestReport(host.gw, sid);
      const std::uint64_t queue_drops = overflowed() - overflowed_at5;
      warm.Close(tab);
      int converged = -1;
      for (int k = static_cast<int>(kbps.size()) - 1; k >= 0 && kbps[k] <= 0.9 * mbps * 1000; --k) converged = k + 1;
      double sum = 0, fsum = 0;
      for (std::size_t k = 5; k < kbps.size(); ++k) {
        sum += kbps[k];
        fsum += fps[k];
      }
      const double mean = sum / static_cast<double>(kbps.size() - 5);
      char conv[32];
      std::snprintf(conv, sizeof conv, converged > 0 ? "%d" : "never", converged);
      std::printf("  %9.0f %4.0f%% %13.0f %9.0f%% %14s %6.1f %8d %5.0f/%-6.0f %8ld %12llu\n", mbps, loss * 100,
                  mean, 100 * mean / (mbps * 1000), conv, fsum / static_cast<double>(kbps.size() - 5),
                  last.value("freezeCount", 0), last.value("latencyP50", -1.0), last.value("latencyP95", -1.0),
                  last.value("packetsLost", 0L), static_cast<unsigned long long>(queue_drops));
      std::printf("            agent:%s\n", decisions(row_start).c_str());
      if (trace) {
        std::printf("            kbit/s:");
        for (double k : kbps) std::printf(" %.0f", k);
        std::printf("\n");
      }
      std::fflush(stdout);
    }
  }
  if (!wanted("recovery")) return true;
  // Recovery: 8 Mbit/s, then 1 Mbit/s for 10 s, then 8 again for 60 s (a browser's estimate climbs back from what
  // it receives by a few per cent a second, so 30 s did not show where it ends).
  LinkRelay::Impairment l;
  l.rate_bps = 8e6;
  l.delay = 20ms;
  l.jitter = 2ms;
  set_all(l);
  std::string tab;
  const double recovery_start =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string sid = open(tab);
  if (sid.empty()) {
    std::printf("  recovery: no picture\n");
    return true;
  }
  std::printf("\n  recovery on the 8 Mbit/s link (0%% loss): kbit/s received each second (fps), 1 Mbit/s from 10 s to "
              "20 s:\n   ");
  std::vector<double> kbps;
  for (int k = 0; k < 80; ++k) {
    if (k == 10) set_all([&] { auto d = l; d.rate_bps = 1e6; return d; }());
    if (k == 20) set_all(l);
    std::this_thread::sleep_for(1s);
    Json j = LatestReport(host.gw, sid);
    kbps.push_back(j.is_object() ? j.value("kbps", 0.0) : 0.0);
    std::printf(" %.0f(%.0f)", kbps.back(), j.is_object() ? j.value("fps", 0.0) : 0.0);
    std::fflush(stdout);
  }
  Json last = LatestReport(host.gw, sid);
  warm.Close(tab);
  std::vector<double> before(kbps.begin() + 6, kbps.begin() + 10);
  std::sort(before.begin(), before.end());
  const double target = 0.8 * before[before.size() / 2];
  int back = -1;
  for (int k = 20; k < static_cast<int>(kbps.size()); ++k) {
    if (kbps[k] >= target) {
      back = k - 19;
      break;
    }
  }
  int under = -1;
  for (int k = 10; k < 20; ++k) {
    if (kbps[k] <= 900) {
      under = k - 9;
      break;
    }
  }
  std::printf("\n  under 0.9 Mbit/s %s s after the drop; back to 80%% of the rate before it (%.0f kbit/s) %s s after "
              "the link came back; freezes %d, g2g p50/p95 %.0f/%.0f ms\n",
              under > 0 ? std::to_string(under).c_str() : "never", target,
              back > 0 ? std::to_string(back).c_str() : "never", last.value("freezeCount", 0),
              last.value("latencyP50", -1.0), last.value("latencyP95", -1.0));
  std::istringstream log(host.agent->Stderr());
  for (std::string line; std::getline(log, line);) {
    if (line.find("[stream] bitrate: ") != std::string::npos && LogLineMs(line) >= recovery_start) {
      std::printf("  agent: %s\n", line.c_str());
    }
  }
  return true;
}

}  // namespace

int main() {
  auto phone = [](int i, const char* name, int w = 750, int h = 1334) {
    char udid[40];
    std::snprintf(udid, sizeof udid, "BE4C0000-0000-4000-8000-%012d", i);
    return EmulatedPhone{udid, name, w, h};
  };
  // 0 warms up; 1-3 for C++ viewers and the running stream Chromium joins; 4 is the idle device of Chromium's first
  // viewers, served by an agent of its own; the large busy screen for glass-to-glass and the cost per viewer is
  // served by another (below).
  std::vector<EmulatedPhone> phones{phone(0, "Warm-up Phone"), phone(1, "Bench Phone 1"), phone(2, "Bench Phone 2"),
                                    phone(3, "Bench Phone 3")};
  const EmulatedPhone idle = phone(4, "Bench Idle Phone");
  EmulatedPhone big = phone(5, "Bench Big Phone", 1080, 2340);
  big.busy = true;
  const std::vector<std::string> agent_args{"--adaptive-bitrate=false", "--video-bitrate", "6000000"};
  // NOLVO_BENCH_COST_ONLY=1 measures only the cost per viewer (no first frames, no browser, no adaptive phase).
  const bool cost_only = std::getenv("NOLVO_BENCH_COST_ONLY") != nullptr;
  // NOLVO_BENCH_LINKS_ONLY=1 runs only Chromium on impaired links (a few minutes).
  if (std::getenv("NOLVO_BENCH_LINKS_ONLY")) {
    nolvo::testing::TempDir root, dir;
    const std::string bin = MakeBinDirWithoutHelper(root.path);
    if (bin.empty()) return 1;
    ::setenv("NOLVO_BIN_DIR", bin.c_str(), 1);
    WarmBrowser browser(dir.path);
    if (!browser.ok()) return 1;
    return LinkPhase(big, browser) ? 0 : 1;
  }
  if (cost_only) phones.resize(1);
  auto first_host = std::make_unique<EmulatedAgent>(phones, agent_args);
  EmulatedAgent& host = *first_host;
  if (!host.Ready(phones.size(), 180s)) {
    std::fprintf(stderr, "the devices did not join:\n%s\n", host.agent->Stderr().c_str());
    return 1;
  }
  // GStreamer's first pipeline in each process (registry, plugin loading) is not what a viewer pays later.
  if (FirstFrameMs(host, phones[0].udid) < 0) {
    std::fprintf(stderr, "warm-up viewer saw no frame:\n%s\n", host.agent->Stderr().c_str());
    return 1;
  }

  std::vector<long> cold, cached, chrome_cold, chrome_cached, chrome_fresh;
  std::vector<Json> chrome_cold_reports, chrome_cached_reports, chrome_fresh_reports;
  // Chromium first, while no other viewer's stream loads the machine. Each page opens in a tab of one running
  // browser; a short series with a browser started for each page shows what the browser's own start adds. The
  // running-stream series joins phone 1, which one C++ viewer keeps streaming.
  nolvo::testing::TempDir browser_dir;
  std::unique_ptr<WarmBrowser> warm;
  std::set<std::string> seen;
  int n = 0;
  if (!cost_only && std::filesystem::exists("/usr/bin/chromium")) {
    warm = std::make_unique<WarmBrowser>(browser_dir.path);
    if (!warm->ok()) {
      std::fprintf(stderr, "Chromium gave no DevTools port\n");
      return 1;
    }
    (void)ChromiumFirstFrameMs(host, phones[0].udid, seen, n++, nullptr, 360, 640, 30, 0, warm.get());  // its first
    std::unique_ptr<GatewayViewer> keep;
    (void)FirstFrameMs(host, phones[1].udid, &keep);
    for (int k = 0; k < 10 && keep; ++k) {
      Json r;
      if (long ms = ChromiumFirstFrameMs(host, phones[1].udid, seen, n++, &r, 360, 640, 30, 0, warm.get()); ms >= 0) {
        chrome_cached.push_back(ms);
        chrome_cached_reports.push_back(r);
      }
    }
    for (int k = 0; k < 5 && keep; ++k) {
      Json r;
      if (long ms = ChromiumFirstFrameMs(host, phones[1].udid, seen, n++, &r); ms >= 0) {
        chrome_fresh.push_back(ms);
        chrome_fresh_reports.push_back(r);
      }
    }
  }
  std::vector<std::unique_ptr<GatewayViewer>> holders;
  for (std::size_t i = 1; i < phones.size(); ++i) {
    std::unique_ptr<GatewayViewer> first;
    long ms = FirstFrameMs(host, phones[i].udid, &first);
    if (ms >= 0 && i > 1) cold.push_back(ms);  // phone 1's capture still lingers from the Chromium series
    for (int k = 0; k < 4 && first; ++k) {
      if (long m = FirstFrameMs(host, phones[i].udid); m >= 0) cached.push_back(m);
    }
    holders.push_back(std::move(first));  // keeps the stream, and so the CPU load, the same for the next phones
  }
  // NOLVO_BENCH_AGENT_LOG=path keeps the agent's logs of these parts (timestamps of each session's steps).
  std::string agent_logs = host.agent->Stderr();
  holders.clear();
  first_host.reset();

  // The first viewer of an idle device: the idle phone's agent starts again before each page, so no capture
  // lingers from the page before (a capture stays up a minute after its last viewer) and nothing else streams.
  if (warm) {
    EmulatedAgent idle_host({idle}, agent_args);
    std::set<std::string> idle_seen;  // session ids are this gateway's own
    for (int k = 0; k <= 10; ++k) {
      if (k > 0) {
        idle_host.Restart();
        for (int i = 0; i < 100 && !idle_host.gw.Devices().empty(); ++i) std::this_thread::sleep_for(50ms);
      }
      if (!idle_host.Ready(1, 120s)) {
        std::fprintf(stderr, "the idle phone did not join:\n%s\n", idle_host.agent->Stderr().c_str());
        return 1;
      }
      Json r;
      long ms = ChromiumFirstFrameMs(idle_host, idle.udid, idle_seen, n++, &r, 360, 640, 30, 0, warm.get());
      if (ms >= 0 && k > 0) {  // the first is the agent's first pipeline
        chrome_cold.push_back(ms);
        chrome_cold_reports.push_back(r);
      }
      agent_logs += idle_host.agent->Stderr();
    }
  }
  std::printf("time from opening a viewer to its first decoded frame (H.264 360x640@30):\n");
  if (!cold.empty()) PrintSeries("  C++, first viewer of a device (capture starts)", cold);
  if (!cached.empty()) PrintSeries("  C++, joining a running stream (cached key frame)", cached);
  if (!chrome_cold.empty()) {
    PrintSeries("  Chromium tab from the click, first viewer of an idle device", chrome_cold);
    PrintSteps(chrome_cold_reports);
  }
  if (!chrome_cached.empty()) {
    PrintSeries("  Chromium tab from the click, joining a running stream", chrome_cached);
    PrintSteps(chrome_cached_reports);
  }
  if (!chrome_fresh.empty()) {
    PrintSeries("  Chromium started for the page, joining a running stream", chrome_fresh);
    PrintSteps(chrome_fresh_reports);
  }
  std::fflush(stdout);
  if (const char* log = std::getenv("NOLVO_BENCH_AGENT_LOG")) std::ofstream(log) << agent_logs;
  // NOLVO_BENCH_FIRST_FRAME_ONLY=1 ends here (the first-frame figures take about two minutes, the rest several).
  if (std::getenv("NOLVO_BENCH_FIRST_FRAME_ONLY")) return 0;

  // The big phone gets an agent of its own that may hold sixteen viewers, without the capture helper beside it:
  // the agent caps what the helper encodes at 2.5 Mbps, and these figures are for 6 Mbps (the runner's capture,
  // as for an iPhone).
  nolvo::testing::TempDir own_root;
  const std::string own_bin = MakeBinDirWithoutHelper(own_root.path);
  if (own_bin.empty()) return 1;
  ::setenv("NOLVO_BIN_DIR", own_bin.c_str(), 1);
  ::setenv("NOLVO_MAX_VIEWERS", "16", 1);
  auto big_owner = std::make_unique<EmulatedAgent>(std::vector<EmulatedPhone>{big}, agent_args);
  EmulatedAgent& big_host = *big_owner;
  if (!big_host.Ready(1, 180s)) {
    std::fprintf(stderr, "the big phone did not join:\n%s\n", big_host.agent->Stderr().c_str());
    return 1;
  }
  const std::string big_udid = big.udid;
  if (warm) {
    std::set<std::string> big_seen;
    Json r;
    if (ChromiumFirstFrameMs(big_host, big_udid, big_seen, n++, &r, 1080, 2340, 60, 600, warm.get()) >= 0) {
      std::printf("\nChromium at 1080x2340@60, busy screen: glass-to-glass p50 %.1f ms, p95 %.1f ms over %d frames; "
                  "%.0f fps, %.0f kbit/s\n",
                  r.value("latencyP50", -1.0), r.value("latencyP95", -1.0), r.value("latencySamples", 0),
                  r.value("fps", 0.0), r.value("kbps", 0.0));
    } else {
      std::printf("\nChromium at 1080x2340@60: no figures\n");
    }
    std::this_thread::sleep_for(70s);  // the browser's stream lingers: the cost below starts from no viewer
  }
  std::printf("\nagent process with N viewers of one 1080x2340 device (H.264, 60 fps, 6 Mbps ceiling), 10 s each:\n");
  std::printf("  %3s %9s %8s %9s %5s %14s %10s\n", "N", "CPU %", "threads", "RSS MiB", "fds", "fps per viewer",
              "kbit/s");
  std::vector<std::unique_ptr<GatewayViewer>> viewers;
  ProcFigures at1{};
  double cpu1 = 0;
  for (int n : {1, 4, 8, 16}) {
    while (static_cast<int>(viewers.size()) < n) {
      auto v = GatewayViewer::Open(big_host.gw.Port(), ViewerOn(big_udid, 1080, 2340, 60, false));
      if (!v || !v->Peer().WaitDecodedFrames(1, 30s)) {
        std::fprintf(stderr, "viewer %zu saw no frame\n", viewers.size() + 1);
        return 1;
      }
      viewers.push_back(std::move(v));
    }
    std::this_thread::sleep_for(3s);
    std::vector<int> frames0;
    for (auto& v : viewers) frames0.push_back(v->Peer().DecodedFrames());
    auto t0 = std::chrono::steady_clock::now();
    ProcFigures a = Read(big_host.agent->pid());
    std::this_thread::sleep_for(10s);
    ProcFigures b = Read(big_host.agent->pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double frames = 0;
    for (std::size_t i = 0; i < viewers.size(); ++i) frames += viewers[i]->Peer().DecodedFrames() - frames0[i];
    double cpu = 100.0 * (b.cpu_s - a.cpu_s) / wall;
    std::printf("  %3d %8.1f%% %8ld %9.1f %5ld %14.1f %10.0f\n", n, cpu, b.threads, b.rss_kb / 1024.0, b.fds,
                frames / n / wall, viewers[0]->Peer().ReceivedBytes() * 8.0 / 1000.0 /
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - viewers[0]->OpenedAt()).count());
    if (n == 1) {
      at1 = b;
      cpu1 = cpu;
    } else {
      std::printf("      per viewer beyond the first: CPU %.2f%% of a core, threads %.1f, RSS %.2f MiB, fds %.1f\n",
                  (cpu - cpu1) / (n - 1), static_cast<double>(b.threads - at1.threads) / (n - 1),
                  (b.rss_kb - at1.rss_kb) / 1024.0 / (n - 1), static_cast<double>(b.fds - at1.fds) / (n - 1));
    }
    std::fflush(stdout);
    // NOLVO_BENCH_HOLD_AT=N keeps N viewers streaming for a minute, for a profiler attached to the agent.
    if (const char* hold = std::getenv("NOLVO_BENCH_HOLD_AT"); hold && std::atoi(hold) == n) {
      std::printf("holding %d viewers for 60 s: agent pid %d\n", n, static_cast<int>(big_host.agent->pid()));
      std::fflush(stdout);
      std::this_thread::sleep_for(60s);
    }
  }
  viewers.clear();
  big_owner.reset();
  if (cost_only) return 0;
  if (!AdaptivePhase(big)) return 1;
  return !warm || LinkPhase(big, *warm) ? 0 : 1;
}
