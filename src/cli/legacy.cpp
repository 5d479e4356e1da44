// The older single-device form ("nolvo-ios-gantry"): one bridge to an already-running runner, and two probes.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <boost/url/parse.hpp>

#include "base/env.h"
#include "base/log.h"
#include "base/net.h"
#include "base/signals.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/session.h"
#include "cli/commands.h"
#include "config/config.h"
#include "scrcpy/nal.h"
#include "scrcpy/reader.h"
#include "scrcpy/source.h"
#include "wda/client.h"

namespace nolvo::cli {

using base::Error;
using base::Fail;
using base::Logf;
using base::Status;
using namespace std::chrono_literals;

namespace {

// The command words of an invocation, root flags (and the values of those that take one) left out.
std::vector<std::string> commandWords(const std::vector<std::string>& args) {
  static const std::set<std::string> valued{"gateway", "wda-xctestrun", "wda-bundle-id",
                                            "sim-video", "country",      "video-bitrate"};
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    const std::string name = a.substr(a.find_first_not_of('-'));
    if (name.find('=') == std::string::npos && valued.contains(name)) ++i;
  }
  return words;
}

}  // namespace

bool legacyInvocation(const std::vector<std::string>& args) {
  // `wda build` has a udid flag of its own: the legacy form would make it unreachable, also behind root flags.
  if (auto w = commandWords(args); w.size() >= 2 && w[0] == "wda" && w[1] == "build") return false;
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-') continue;
    std::string rest = a.substr(a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
    rest = rest.substr(0, rest.find('='));
    if (rest == "udid" || rest == "probe") return true;
  }
  return false;
}

std::string legacyDeviceKind(std::string_view text) {
  std::string k = base::ToLower(std::string(text));
  // An unknown kind is not refused: a misspelt "simulater" is reported as physical.
  return k == "virtual" || k == "simulator" ? "virtual" : "physical";
}

// The bitrate ceiling and the video host are not part of this configuration; runLegacy passes them
// to Bridge::New separately.
bridge::Config legacyBridgeConfig(const LegacyOptions& o, const std::string& key, int max_viewers) {
  bridge::Config c;
  c.DevicePlatform = "ios";
  c.GatewayURL = o.gateway;
  c.OrgKey = key;
  c.DeviceID = o.udid;
  c.DeviceName = o.device_name;
  c.DeviceKind = legacyDeviceKind(o.kind);
  c.DeviceCountry = base::TrimSpace(o.country);
  c.Width = o.width;
  c.Height = o.height;
  c.FPS = o.fps;
  c.MaxViewers = max_viewers;
  c.Verbose = o.verbose;
  c.AdaptiveBitrate = o.adaptive_bitrate;
  return c;
}

namespace {

// String and Int options take the next word when there is no "=value", but a Bool does not. In "-v
// false" the option is true and "false" is the first word that is not an option, which ends
// parsing.
enum class OptType { String, Int, Bool };

struct OptSpec {
  const char* name;
  OptType type;
  // Kept as text for two readers: parseLegacyOptions converts it, while legacyUsage compares it
  // with "0" and "true" literally, so a zero default must be written exactly "0".
  std::string def;
  const char* help;
};

// Built once and kept for the life of the process, so the pointers FindSpec and legacyUsage take
// into it stay valid. A new option also needs a branch in Assign; without one it would be accepted
// and its value dropped.
const std::vector<OptSpec>& Specs() {
  static const std::vector<OptSpec> specs = {
      {"wda", OptType::String, "http://127.0.0.1:8100", "WDA fork base URL"},
      {"video-host", OptType::String, "", "host for the capture TCP socket (default: the -wda host)"},
      {"gateway", OptType::String, config::DefaultGatewayURL, "gateway provider join URL"},
      {"udid", OptType::String, "", "device UDID (X-Device-ID) — must already be registered in the fleet"},
      {"device-name", OptType::String, "", "self-reported device name (X-Device-Name)"},
      {"kind", OptType::String, "physical", "device kind (X-Device-Kind): physical|virtual"},
      {"country", OptType::String, "", "optional ISO country code (X-Device-Country); empty = omitted"},
      {"org-key-file", OptType::String, "", "path to a file holding the org nlv_ API key (env NOLVO_ORG_KEY overrides)"},
      {"width", OptType::Int, "0", "capture width override (0 = from webrtc/connect)"},
      {"height", OptType::Int, "0", "capture height override (0 = from webrtc/connect)"},
      {"fps", OptType::Int, "0", "capture fps override (0 = from webrtc/connect)"},
      {"bitrate", OptType::Int, "6000000", "capture bitrate ceiling (bits/s)"},
      {"adaptive-bitrate", OptType::Bool, "true",
       "adapt the encoder bitrate to viewer bandwidth via REMB (-bitrate is the ceiling)"},
      {"probe", OptType::String, "", "diagnostic mode: 'wda' or 'stream' (runs the check and exits)"},
      {"probe-aus", OptType::Int, "40", "access units to read in -probe stream"},
      {"v", OptType::Bool, "false", "verbose logging (full signaling frames)"},
  };
  return specs;
}

const OptSpec* FindSpec(const std::string& name) {
  for (const auto& s : Specs())
    if (name == s.name) return &s;
  return nullptr;
}

// An integer as the option syntax writes it: optional sign, then decimal, 0x hex, 0o or leading-0 octal, or 0b
// binary; underscores may separate digits after a base prefix. Out of the int range is its own error.
enum class IntParse { Ok, Syntax, Range };
// Writes out only on Ok. For example, "-0x10" sets neg, selects base 16, accumulates 1 and then
// 16, and yields -16.
IntParse ParseOptInt(const std::string& text, int& out) {
  std::string_view t = text;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return IntParse::Syntax;
  unsigned base = 10;
  bool prefixed = false;
  if (t.size() >= 2 && t[0] == '0') {
    // Setting bit 0x20 folds an upper-case letter to lower case, so "0X1F" and "0x1f" are the
    // same. A digit is unchanged by it, so "017" falls through to base 8 and gives 15, while "08"
    // is a syntax error.
    char p = static_cast<char>(t[1] | 0x20);
    prefixed = true;
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    t.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
    if (t.empty()) return IntParse::Syntax;
  }
  std::uint64_t v = 0;
  // Overflow is only noted here, and the loop goes on, so a bad character later in the text is
  // still reported as a syntax error rather than a range error. digit_before starts true after a
  // prefix, which is what lets "0x_ff" through.
  bool range = false, digit_before = prefixed;
  for (char c : t) {
    if (c == '_') {
      // Only between digits (or right after a base prefix), and only with one.
      if (!prefixed || !digit_before) return IntParse::Syntax;
      digit_before = false;
      continue;
    }
    unsigned d = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                 : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? static_cast<unsigned>((c | 0x20) - 'a' + 10)
                                                          : 99u;
    if (d >= base) return IntParse::Syntax;
    // Tests before multiplying, because unsigned arithmetic would wrap silently and a huge number
    // could come out small.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) range = true;
    else v = v * base + d;
    digit_before = true;
  }
  if (!digit_before) return IntParse::Syntax;
  // The negative side reaches one further: -2147483648 is accepted, while 2147483648 is out of
  // range where int has 32 bits.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + (neg ? 1u : 0u);
  if (range || v > limit) return IntParse::Range;
  out = static_cast<int>(neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v));
  return IntParse::Ok;
}

// Matching is exact, so "tRUE" and "yes" are refused, and out then keeps its old value.
bool ParseOptBool(const std::string& text, bool& out) {
  static const std::map<std::string, bool> words = {{"1", true},     {"t", true},     {"T", true},
                                                    {"TRUE", true},  {"true", true},  {"True", true},
                                                    {"0", false},    {"f", false},    {"F", false},
                                                    {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = words.find(text);
  if (it == words.end()) return false;
  out = it->second;
  return true;
}

// Callers pass a value for each of the three types and the name decides which one is stored. A
// name without a branch changes nothing.
void Assign(LegacyOptions& o, const std::string& name, const std::string& s, int i, bool b) {
  if (name == "wda") o.wda = s;
  else if (name == "video-host") o.video_host = s;
  else if (name == "gateway") o.gateway = s;
  else if (name == "udid") o.udid = s;
  else if (name == "device-name") o.device_name = s;
  else if (name == "kind") o.kind = s;
  else if (name == "country") o.country = s;
  else if (name == "org-key-file") o.org_key_file = s;
  else if (name == "probe") o.probe = s;
  else if (name == "width") o.width = i;
  else if (name == "height") o.height = i;
  else if (name == "fps") o.fps = i;
  else if (name == "bitrate") o.bitrate = i;
  else if (name == "probe-aus") o.probe_aus = i;
  else if (name == "adaptive-bitrate") o.adaptive_bitrate = b;
  else if (name == "v") o.verbose = b;
}

// Each read of one packet must finish within its deadline; a stop signal ends it too.
class DeadlineSource final : public scrcpy::ByteSource {
 public:
  // The descriptor is borrowed: this class does not close it, so its owner must keep it open while
  // reads go on.
  DeadlineSource(int fd, std::string addr, base::ContextPtr ctx) : fd_(fd), addr_(std::move(addr)), ctx_(std::move(ctx)) {}
  // The deadline is a fixed point in time, not a limit per Read. One packet may take several
  // reads, and a peer that sends a few bytes at a time cannot extend it. Set it before the first
  // Read, since the initial value is the clock's epoch.
  void SetDeadline(std::chrono::steady_clock::time_point t) { deadline_ = t; }
  base::Result<std::size_t> Read(std::span<std::uint8_t> first, std::span<std::uint8_t> second) override {
    for (;;) {
      if (ctx_->Done()) return Fail(base::Errorf("read tcp {}: {}", addr_, ctx_->Err() ? ctx_->Err()->message() : "canceled"));
      // Rounds down to whole milliseconds, so less than 1 ms left already counts as a timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left <= 0ms) return Fail(base::Errorf("read tcp {}: i/o timeout", addr_));
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 200 ms at a time, so a cancelled context is noticed soon even when the
      // socket stays silent. With 10 s left it waits 200 ms, and with 50 ms left it waits 50.
      int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200)));
      if (r < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "poll"));
      // An interrupted or empty poll goes round the loop again. A hang-up or socket error also
      // makes poll return a positive count, so those cases reach this read as well.
      if (r > 0) return scrcpy::FdSource(fd_).Read(first, second);
    }
  }

 private:
  int fd_;
  std::string addr_;
  base::ContextPtr ctx_;
  std::chrono::steady_clock::time_point deadline_{};
};

std::string Hex48(const scrcpy::Bytes& b) {
  std::string out;
  // Caps the dump at 48 bytes, which print as at most 143 characters: 96 hex digits and 47 blanks.
  std::size_t n = std::min<std::size_t>(b.size(), 48);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", b.data()[i]);
  }
  return out;
}

// Prints and returns the status 1 without ending the process, so callers must return the result;
// their destructors still run.
int Fatal(const std::string& msg) {
  std::fprintf(stderr, "nolvo-ios-gantry: %s\n", msg.c_str());
  return 1;
}

}  // namespace

std::string legacyUsage() {
  std::vector<const OptSpec*> sorted;
  for (const auto& s : Specs()) sorted.push_back(&s);
  // Making the left side a std::string compares the characters; two bare const char pointers would
  // be ordered by address.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return std::string(a->name) < b->name; });
  std::string out = "Usage of nolvo-ios-gantry:\n";
  for (const OptSpec* s : sorted) {
    std::string line = std::string("  -") + s->name;
    if (s->type == OptType::String) line += " string";
    if (s->type == OptType::Int) line += " int";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += s->help;
    if (s->type == OptType::String && !s->def.empty()) line += " (default " + base::Quote(s->def) + ")";
    if (s->type == OptType::Int && s->def != "0") line += " (default " + s->def + ")";
    if (s->type == OptType::Bool && s->def == "true") line += " (default true)";
    out += line + "\n";
  }
  return out;
}

LegacyParse parseLegacyOptions(const std::vector<std::string>& args, LegacyOptions& o) {
  // The defaults overwrite whatever o held before. The options are then applied in order, so a
  // repeated one keeps its last value, and an error leaves the earlier ones already stored.
  for (const auto& s : Specs()) {
    int i = 0;
    bool b = false;
    if (s.type == OptType::Int) ParseOptInt(s.def, i);
    if (s.type == OptType::Bool) b = s.def == "true";
    Assign(o, s.name, s.def, i, b);
  }
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    // The first word that is not an option ends them, as does "--".
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;
    std::string name = a.substr(dashes);
    // Refuses three or more dashes and an empty name, such as "---fps" or "-=5".
    if (name.empty() || name[0] == '-' || name[0] == '=') return {LegacyParse::Error, "bad flag syntax: " + a};
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so a value may contain more of them. "-udid=" counts as given, with
    // an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const OptSpec* s = FindSpec(name);
    if (!s) {
      // Help is checked only after the table lookup fails, so an option added under the name "h"
      // or "help" would take precedence.
      if (name == "help" || name == "h") return {LegacyParse::Help, ""};
      return {LegacyParse::Error, "flag provided but not defined: -" + name};
    }
    if (s->type == OptType::Bool) {
      bool b = true;
      if (has_value && !ParseOptBool(value, b))
        return {LegacyParse::Error, "invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error"};
      Assign(o, name, "", 0, b);
      continue;
    }
    if (!has_value) {
      if (k + 1 >= args.size()) return {LegacyParse::Error, "flag needs an argument: -" + name};
      // The next word is taken whatever it looks like, so "-udid -v" sets the udid to "-v".
      // Advancing k keeps that word from being parsed as an option.
      value = args[++k];
    }
    int i = 0;
    if (s->type == OptType::Int) {
      if (auto r = ParseOptInt(value, i); r != IntParse::Ok)
        return {LegacyParse::Error, "invalid value " + base::Quote(value) + " for flag -" + name + ": " +
                                        (r == IntParse::Range ? "value out of range" : "parse error")};
    }
    Assign(o, name, value, i, false);
  }
  return {LegacyParse::Ok, ""};
}

Status probeStream(const base::ContextPtr& ctx, wda::Client& client, const std::string& wda_url,
                   const std::string& video_host, int width, int height, int fps, int bitrate, int count) {
  wda::CaptureConfig cfg;
  // A size or rate below 1 cannot be captured, so the probe fills in 750x1334 at 30 fps. The
  // option defaults of 0 therefore end up here, while the bitrate is passed on as given.
  cfg.Width = width < 1 ? 750 : width;
  cfg.Height = height < 1 ? 1334 : height;
  cfg.FPS = fps < 1 ? 30 : fps;
  cfg.Bitrate = bitrate;
  auto start_ctx = base::Context::WithTimeout(ctx, 20s);
  auto sess = client.StartCapture(start_ctx, cfg);
  if (!sess) return Fail(sess.error());
  std::printf("capture session: id=%lld port=%d %dx%d fps=%d framing=%s codec=%s\n", static_cast<long long>(sess->ID),
              sess->Port, sess->Width, sess->Height, sess->FPS, sess->Framing.c_str(), sess->Codec.c_str());
  std::fflush(stdout);
  // The capture is stopped on every way out, with its own limit: a stop signal must not leave it running.
  struct StopCapture {
    wda::Client& c;
    std::int64_t id;
    ~StopCapture() {
      // Starts from Background because ctx may already be cancelled by the time this destructor
      // runs, and a request derived from it would be cancelled too.
      auto stop_ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
      if (auto st = c.StopCapture(stop_ctx, id); !st)
        std::printf("stop capture: %s\n", st.error().message().c_str());
      else
        std::printf("capture session %lld stopped\n", static_cast<long long>(id));
      std::fflush(stdout);
    }
  } stop{client, sess->ID};

  std::string host = video_host;
  if (host.empty()) {
    if (auto u = boost::urls::parse_uri_reference(wda_url)) host = std::string(u->host_address());
  }
  std::string addr = base::JoinHostPort(host, sess->Port);
  auto fd = base::DialTCP(ctx, host, sess->Port, 5s);
  if (!fd) return Fail(base::Wrapf(fd.error(), "connect capture socket {}: {}", addr, fd.error()));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{*fd};  // declared after stop: closed first
  std::printf("capture TCP connected: %s\n", addr.c_str());

  DeadlineSource src(*fd, addr, ctx);
  scrcpy::Reader reader(src);
  bool seen_config = false, seen_key = false;
  std::uint64_t prev_pts = 0;
  for (int i = 0; i < count; ++i) {
    // Renewed for each packet, so it limits a stall and not the whole probe; 40 packets could take
    // up to 400 s.
    src.SetDeadline(std::chrono::steady_clock::now() + 10s);
    auto p = reader.ReadPacket();
    if (!p) return Fail(base::Wrapf(p.error(), "read packet {}: {}", i, p.error()));
    const char* kind = p->IsConfig ? "CONFIG" : p->IsKeyFrame ? "KEY" : "delta";
    std::int64_t dpts = 0;
    if (!p->IsConfig) {
      // Differences run from frame to frame and skip configuration packets. After a PTS of 1000,
      // one of 34333 gives 33333; the signed casts let a step backwards show as negative. A
      // previous PTS of 0 counts as none, so the delta stays 0.
      if (prev_pts != 0) dpts = static_cast<std::int64_t>(p->PTS) - static_cast<std::int64_t>(prev_pts);
      prev_pts = p->PTS;
    }
    std::span<const std::uint8_t> payload(p->Payload.data(), p->Payload.size());
    std::printf("packet %2d: %-6s bytes=%-7zu pts=%-12llu dPTS=%-8lld firstNAL=%d\n", i, kind, p->Payload.size(),
                static_cast<unsigned long long>(p->PTS), static_cast<long long>(dpts), scrcpy::FirstNALType(payload));
    if (p->IsConfig) {
      std::printf("           config hex: %s\n", Hex48(p->Payload).c_str());
      seen_config = true;
    } else if (p->IsKeyFrame) {
      seen_key = true;
    }
    std::fflush(stdout);
  }
  // A count of zero or less skips the loop and also ends here, since nothing was seen.
  if (!seen_config) return Fail(Error("stream FAILED the contract: no CONFIG (SPS/PPS) packet observed"));
  if (!seen_key) return Fail(Error("stream FAILED the contract: no KEY frame observed"));
  std::printf("OK: CONFIG + KEY frames observed; scrcpy framing parses cleanly\n");
  return {};
}

// Returns 0 for help, a passing probe or a bridge run ended by cancellation, 2 for bad options,
// and 1 for other failures.
int runLegacy(const std::vector<std::string>& args) {
  LegacyOptions o;
  auto parsed = parseLegacyOptions(args, o);
  if (parsed.outcome == LegacyParse::Help) {
    std::fputs(legacyUsage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == LegacyParse::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), legacyUsage().c_str());
    return 2;
  }
  auto client = wda::Client::New(o.wda);
  if (!client) return Fatal(client.error().message());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The probes and the bridge run under this ctx or one derived from it, so a stop signal reaches
  // whichever is running.
  base::SignalWatcher signals(ctx);

  // Probes return before the checks below, so they need neither a udid nor an org key.
  if (!o.probe.empty()) {
    if (o.probe == "wda") {
      auto probe_ctx = base::Context::WithTimeout(ctx, 15s);
      if (auto st = (*client)->Status(probe_ctx); !st)
        return Fatal(fmt::format("WDA not reachable at {}: {}", o.wda, st.error().message()));
      std::printf("OK: WDA fork reachable at %s\n", o.wda.c_str());
      return 0;
    }
    if (o.probe == "stream") {
      if (auto st = probeStream(ctx, **client, o.wda, o.video_host, o.width, o.height, o.fps, o.bitrate, o.probe_aus);
          !st)
        return Fatal(st.error().message());
      return 0;
    }
    return Fatal(fmt::format("unknown -probe mode {} (want 'wda' or 'stream')", base::Quote(o.probe)));
  }
  if (o.udid.empty())
    return Fatal(
        "-udid is required (the udid of an ALREADY-REGISTERED fleet device; the bridge never auto-joins unknown "
        "devices)");
  // The environment wins over the key file. A value of white space alone counts as unset and falls
  // back to the file.
  std::string key = base::TrimSpace(base::Getenv("NOLVO_ORG_KEY"));
  if (key.empty()) {
    if (o.org_key_file.empty()) return Fatal("provide the org key via -org-key-file or NOLVO_ORG_KEY");
    auto text = base::ReadFile(o.org_key_file);
    if (!text) return Fatal("read org key: " + text.error().message());
    // Trimming drops the newline that text files usually end with, which would otherwise become
    // part of the key.
    key = base::TrimSpace(*text);
    if (key.empty()) return Fatal("org key is empty");
  }
  int viewers = maxViewers();
  // Media preparation runs alongside the creation of the bridge, so neither has to wait for the
  // other to begin.
  std::thread media([] { bridge::PrepareMediaStack(); });
  struct Join {
    std::thread& t;
    // Joins on every return below, including a failed Bridge::New: destroying a std::thread that
    // is still joinable terminates the process.
    ~Join() { t.join(); }
  } join_media{media};
  auto b = bridge::Bridge::New(*client, o.video_host, o.bitrate, legacyBridgeConfig(o, key, viewers));
  if (!b) return Fatal(b.error().message());
  Logf("main", "nolvo-ios-gantry starting: device={} wda={} gateway={}", o.udid, o.wda, o.gateway);
  Logf("main", "NOTE: this device must already be registered in the fleet (the bridge never auto-joins unknown udids)");
  auto st = (*b)->Run(ctx);
  Logf("main", "run loop ended: {} — shutting down", st ? std::string("<nil>") : st.error().message());
  (*b)->Shutdown();
  // An error from Run counts as a failure only while ctx is still live. After a stop signal the
  // loop is expected to end with one, and the status is 0.
  return !st && !ctx->Done() ? 1 : 0;
}

}  // namespace nolvo::cli
