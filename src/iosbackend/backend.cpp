#include "iosbackend/backend.h"

#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobile_image_mounter.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"
#include "base/udid.h"
#include "config/config.h"
#include "iosbackend/forward.h"
#include "system/writer.h"
#include "wdabuild/builder.h"

namespace nolvo::iosbackend {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

constexpr const char* kLabel = "nolvo-ios";

// Owners of the library's handles, so that every path frees them.
struct DeviceHandle {
  idevice_t d = nullptr;
  DeviceHandle() = default;
  // A copy would free the same handle twice; sharing goes through the shared_ptr that lookup
  // returns.
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  ~DeviceHandle() {
    if (d) idevice_free(d);
  }
};
// Declared in a scope inside that of the device handle, so the client is freed before the device
// it talks through.
struct Lockdown {
  lockdownd_client_t c = nullptr;
  ~Lockdown() {
    if (c) lockdownd_client_free(c);
  }
};
// Holds root nodes only. What plist_dict_get_item and plist_array_get_item return still belongs to
// the root and must not be put in one of these.
struct Plist {
  plist_t p = nullptr;
  ~Plist() {
    if (p) plist_free(p);
  }
};

// Asks usbmux without the library's network flag. The handle is shared because a port forward
// keeps it long after the call that looked it up.
Result<std::shared_ptr<DeviceHandle>> lookup(const std::string& udid) {
  auto h = std::make_shared<DeviceHandle>();
  idevice_error_t e = idevice_new_with_options(&h->d, udid.c_str(), IDEVICE_LOOKUP_USBMUX);
  if (e != IDEVICE_E_SUCCESS || !h->d) {
    h->d = nullptr;
    return Fail(base::Errorf("device {} is not attached (usbmux lookup error {})", udid, static_cast<int>(e)));
  }
  return h;
}

constexpr auto kAttachmentPoll = std::chrono::seconds(1);
// How long usbmuxd may take to answer a listing before it counts as wedged (the library itself waits far longer).
constexpr auto kUsbmuxdAnswer = std::chrono::seconds(2);

// Where the usbmux clients connect: USBMUXD_SOCKET_ADDRESS ("UNIX:<path>" or "<host>:<port>"), else the default
// socket.
std::string usbmuxdAddress() {
  std::string where = base::Getenv("USBMUXD_SOCKET_ADDRESS");
  return where.empty() ? "its default socket" : where;
}

// Asks usbmuxd for its device list and waits at most `limit` for the answer's header. Only a daemon that takes the
// connection and then says nothing is reported here; one that cannot be reached is left to the library's own
// error.
Status usbmuxdAnswers(std::chrono::milliseconds limit) {
  std::string where = base::Getenv("USBMUXD_SOCKET_ADDRESS");
  int fd = -1;
  if (where.empty() || where.starts_with("UNIX:")) {
    const std::string path = where.empty() ? "/var/run/usbmuxd" : where.substr(5);
    sockaddr_un sa{};
    if (path.size() >= sizeof sa.sun_path) return {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    fd = base::OpenSocket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return {};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return {};
    }
  } else {
    const auto colon = where.rfind(':');
    if (colon == std::string::npos) return {};
    int port = std::atoi(where.c_str() + colon + 1);
    std::string host = where.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto c = base::DialTCP(base::Context::Background(), host, port, limit);
    if (!c) return {};
    fd = *c;
  }
  // A ListDevices request as the library sends it: a 16-byte header (length, version 1 = plist, message 8 =
  // plist, tag), then the plist.
  Plist req;
  req.p = plist_new_dict();
  plist_dict_set_item(req.p, "MessageType", plist_new_string("ListDevices"));
  plist_dict_set_item(req.p, "ClientVersionString", plist_new_string(kLabel));
  plist_dict_set_item(req.p, "ProgName", plist_new_string(kLabel));
  char* xml = nullptr;
  uint32_t xmlLen = 0;
  plist_to_xml(req.p, &xml, &xmlLen);
  std::string msg(16, '\0');
  const uint32_t header[4] = {16 + xmlLen, 1, 8, 1};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) msg[i * 4 + b] = static_cast<char>((header[i] >> (8 * b)) & 0xff);  // little-endian
  msg.append(xml ? xml : "", xmlLen);
  std::free(xml);  // libplist allocates with malloc (its free function has another name in each release)
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto wait = [&](short events) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(left.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
  };
  bool answered = false;
  std::size_t sent = 0;
  while (sent < msg.size() && wait(POLLOUT)) {
    ssize_t n = ::send(fd, msg.data() + sent, msg.size() - sent, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (sent == msg.size() && wait(POLLIN)) {
    char b;
    answered = ::recv(fd, &b, 1, MSG_PEEK) >= 0;  // data, or the daemon closing: either way it is not wedged
  }
  ::close(fd);
  if (sent < msg.size() || !answered)
    return Fail(base::Errorf("usbmuxd at {} took the connection but did not answer within {} s (wedged? restart "
                             "usbmuxd)",
                             usbmuxdAddress(), std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  return {};
}

// The usbmux id of the device's USB entry: none when usbmuxd cannot be asked, an empty value when the device is
// not on USB.
std::optional<std::optional<uint32_t>> usbAttachment(const std::string& udid) {
  usbmuxd_device_info_t* list = nullptr;
  int n = usbmuxd_get_device_list(&list);
  if (n < 0) return std::nullopt;
  std::optional<uint32_t> id;
  for (int i = 0; i < n && !id; ++i) {
    if (list[i].conn_type == CONNECTION_TYPE_USB && udid == list[i].udid) id = list[i].handle;
  }
  usbmuxd_device_list_free(&list);
  return id;
}

// An error, a missing value and a value of another type all become "", which callers treat as
// unknown. The library allocates the string, so it is copied and then freed here.
std::string stringValue(lockdownd_client_t c, const char* domain, const char* key) {
  Plist v;
  if (lockdownd_get_value(c, domain, key, &v.p) != LOCKDOWN_E_SUCCESS || !v.p) return "";
  if (plist_get_node_type(v.p) != PLIST_STRING) return "";
  char* s = nullptr;
  plist_get_string_val(v.p, &s);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

struct Semver {
  int major = 0, minor = 0, patch = 0;
};

// "17.5" or "17.5.1" → its parts; none when the text is not a version.
std::optional<Semver> parseVersion(const std::string& text) {
  Semver v;
  int* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t i = 0, n = 0;
  const std::string t = base::TrimSpace(text);
  while (n < 3 && i < t.size()) {
    size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9' && j - i < 6) ++j;
    // An empty part, as in "17..5", makes the whole text invalid.
    if (j == i) return std::nullopt;
    *parts[n++] = std::stoi(t.substr(i, j - i));
    if (j == t.size()) break;
    if (t[j] != '.') return std::nullopt;
    i = j + 1;
  }
  if (n == 0) return std::nullopt;
  return v;
}

std::string libraryError(int code) { return fmt::format("error {}", code); }

// The tunnel daemon's description of one device's tunnel.
struct TunnelInfo {
  // The defaults also stand for fields the daemon left out. An entry for a device without a daemon
  // tunnel has only its UDID set.
  std::string Address;
  int RsdPort = 0;
  std::string UDID;
  bool Userspace = false;
  int UserspacePort = 0;
};

class DeviceServicesBackend;

class BackendTunnel final : public system::Tunnel {
 public:
  BackendTunnel(std::weak_ptr<DeviceServicesBackend> b, std::string udid, bool shared,
                std::function<Status()> close, std::string what)
      : backend_(std::move(b)), udid_(std::move(udid)), shared_(shared), close_(std::move(close)),
        what_(std::move(what)) {}
  Status Close() override;
  std::string Describe() const override { return what_; }

 private:
  const std::weak_ptr<DeviceServicesBackend> backend_;
  const std::string udid_;
  const bool shared_;
  const std::function<Status()> close_;
  const std::string what_;
};

class DeviceServicesBackend final : public system::DeviceBackend,
                                    public std::enable_shared_from_this<DeviceServicesBackend> {
 public:
  DeviceServicesBackend(std::string pairDir, Options opts) : pairDir_(std::move(pairDir)), opts_(std::move(opts)) {
    // Filled in once here so that LaunchTest can call it without a null check.
    if (!opts_.Exec) opts_.Exec = system::NewOSExec();
  }

  Result<std::vector<system::RealDevice>> ListDevices(const base::ContextPtr&) override {
    // The library waits long for an answer; a daemon that accepts and never answers would hold list and doctor up.
    if (auto st = usbmuxdAnswers(kUsbmuxdAnswer); !st) return Fail(base::Wrap(st.error(), "usbmux list devices"));
    usbmuxd_device_info_t* list = nullptr;
    int n = usbmuxd_get_device_list(&list);
    if (n < 0) {
      // The library returns -1 when it cannot connect at all, a negated errno otherwise.
      const std::string where = usbmuxdAddress();
      Error cause = n < -1 ? Error::FromErrno(-n, "usbmuxd at " + where)
                           : base::Errorf("cannot connect to usbmuxd at {}", where);
      return Fail(base::Wrap(cause, "usbmux list devices"));
    }
    std::vector<system::RealDevice> out;
    // A phone on USB and Wi-Fi is listed once per connection; it is one device, known by its USB entry when it
    // has one (the one developer services go through).
    std::map<std::string, std::size_t> seen;
    for (int i = 0; i < n; ++i) {
      system::RealDevice d;
      d.UDID = list[i].udid;
      if (auto it = seen.find(d.UDID); it != seen.end()) {
        if (list[i].conn_type == CONNECTION_TYPE_USB) out[it->second].ConnectionType = "USB";
        continue;
      }
      seen[d.UDID] = out.size();
      switch (list[i].conn_type) {
        case CONNECTION_TYPE_USB: d.ConnectionType = "USB"; break;
        case CONNECTION_TYPE_NETWORK: d.ConnectionType = "Network"; break;
        default: d.ConnectionType = "unknown";
      }
      out.push_back(std::move(d));
    }
    usbmuxd_device_list_free(&list);
    for (auto& d : out) {
      // Values a device gives without a session, so that listing never asks an untrusted phone to pair.
      if (auto h = lookup(d.UDID)) {
        Lockdown ld;
        if (lockdownd_client_new((*h)->d, &ld.c, kLabel) == LOCKDOWN_E_SUCCESS) {
          d.Name = stringValue(ld.c, nullptr, "DeviceName");
          d.ProductVersion = stringValue(ld.c, nullptr, "ProductVersion");
        }
      }
      if (d.Name.empty()) d.Name = "iPhone " + base::ShortUDID(d.UDID);
    }
    return out;
  }

  Result<system::Preflight> Preflight(const base::ContextPtr& ctx, const std::string& udid,
                                      const std::string& bundleID) override {
    system::Preflight p;
    p.UDID = udid;
    auto h = lookup(udid);
    if (!h) {
      p.Advice = "not found on usbmux: " + h.error().message();
      return p;
    }
    p.Present = true;
    char* record = nullptr;
    uint32_t size = 0;
    if (usbmuxd_read_pair_record(udid.c_str(), &record, &size) == 0 && record && size > 0) {
      p.Paired = true;
    } else {
      p.Advice = "unpaired \u2014 unlock the iPhone and confirm the Trust dialog";
    }
    std::free(record);

    int major = 0;
    {
      Lockdown ld;
      if (lockdownd_client_new((*h)->d, &ld.c, kLabel) == LOCKDOWN_E_SUCCESS) {
        if (auto v = parseVersion(stringValue(ld.c, nullptr, "ProductVersion"))) {
          p.ProductVersion = fmt::format("{}.{}.{}", v->major, v->minor, v->patch);
          p.NeedsTunnel = v->major > 16;
          major = v->major;
        }
      }
    }
    // Developer Mode exists from iOS 16 on: an older phone has no such gate to pass.
    const bool noDeveloperMode = major > 0 && major < 16;
    if (noDeveloperMode) p.DeveloperMode = true;
    if (p.NeedsTunnel) {
      const auto ep = daemonEndpoint();
      if (auto t = askTunneld(ctx, ep, udid); t && !t->Address.empty()) p.Tunnel = daemonTunnelText(ep, *t);
    }
    // The checks below need a trusted session; on an unpaired device they fail and leave their flags false.
    if (p.Paired) {
      Lockdown ld;
      if (lockdownd_client_new_with_handshake((*h)->d, &ld.c, kLabel) == LOCKDOWN_E_SUCCESS) {
        Plist v;
        if (!noDeveloperMode &&
            lockdownd_get_value(ld.c, "com.apple.security.mac.amfi", "DeveloperModeStatus", &v.p) ==
                LOCKDOWN_E_SUCCESS &&
            v.p && plist_get_node_type(v.p) == PLIST_BOOLEAN) {
          uint8_t b = 0;
          plist_get_bool_val(v.p, &b);
          p.DeveloperMode = b != 0;
        }
      }
      p.DDIMounted = ddiMounted((*h)->d, p.NeedsTunnel);
      p.WDAInstalled = appInstalled(bundleID, (*h)->d);
    }
    return p;
  }

  Result<system::TunnelPtr> StartTunnel(const base::ContextPtr& ctx, const std::string& udid) override {
    const auto ep = daemonEndpoint();
    if (auto t = askTunneld(ctx, ep, udid); t && !t->Address.empty()) {
      {
        std::lock_guard<std::mutex> l(mu_);
        tunnels_[udid] = *t;
      }
      base::Logf("device " + base::ShortUDID(udid), "using the tunnel daemon's tunnel at {} (RSD port {})", t->Address,
                 t->RsdPort);
      return std::make_shared<BackendTunnel>(weak_from_this(), udid, true, nullptr, daemonTunnelText(ep, *t));
    }
    auto h = lookup(udid);
    if (!h) return Fail(h.error());
    // Pairing material: private to the user, as the home directory around it.
    if (auto st = config::MkdirAll(pairDir_); !st) return Fail(base::Wrap(st.error(), "pair record manager"));
    // No library here speaks the developer tunnel; Xcode's test run brings up what the device needs itself. There
    // is no tunnel, so none is handed out (the agent says so instead of claiming one).
    return system::TunnelPtr{};
  }

  Result<system::ForwardingPtr> Forward(const base::ContextPtr&, const std::string& udid, int devicePort,
                                        bool samePort) override {
    if (auto h = lookup(udid); !h) return Fail(h.error());
    int local = devicePort;
    if (!samePort) {
      auto p = freePort();
      if (!p) return Fail(p.error());
      local = *p;
    }
    // The device is looked up afresh for every connection: usbmuxd numbers each attach anew, so a handle kept from
    // the first connection would point at nothing once the phone has been plugged out and back in.
    auto dial = [udid, devicePort]() -> Result<DeviceConn> {
      auto dev = lookup(udid);
      if (!dev) return Fail(base::Wrapf(dev.error(), "connect to device port {}: {}", devicePort, dev.error()));
      idevice_connection_t conn = nullptr;
      idevice_error_t e = idevice_connect((*dev)->d, static_cast<uint16_t>(devicePort), &conn);
      if (e != IDEVICE_E_SUCCESS || !conn) return Fail(base::Errorf("connect to device port {}: {}", devicePort,
                                                                     libraryError(e)));
      int fd = -1;
      if (idevice_connection_get_fd(conn, &fd) != IDEVICE_E_SUCCESS || fd < 0) {
        idevice_disconnect(conn);
        return Fail(base::Errorf("connect to device port {}: no socket", devicePort));
      }
      // The connection points at its device: the handle lives until it is closed.
      return DeviceConn{fd, [conn, handle = *dev] {
        idevice_disconnect(conn);
        (void)handle;
      }};
    };
    auto fwd = StartRelay(local, std::move(dial));
    if (!fwd) return Fail(base::Wrapf(fwd.error(), "forward loopback:{} \u2192 device:{}: {}", local, devicePort,
                                      fwd.error()));
    return *fwd;
  }

  Status WatchAttachment(const base::ContextPtr& ctx, const std::string& udid) override {
    std::optional<uint32_t> first;
    for (;;) {
      auto now = usbAttachment(udid);
      if (now && !first) {
        if (!*now) return Fail(Error(system::kDeviceDetached, fmt::format("device {} is not attached", udid)));
        first = **now;
      } else if (now && *now != first) {
        // usbmuxd gives every attach a new number: another number means the phone was plugged out in between.
        return Fail(Error(system::kDeviceDetached,
                          *now ? fmt::format("device {} was detached and attached again (usbmux id {} \u2192 {})",
                                             udid, *first, **now)
                               : fmt::format("device {} was detached (usbmux id {})", udid, *first)));
      }
      // An unreachable usbmuxd (restarting, say) says nothing about the phone: look again.
      if (ctx->WaitFor(kAttachmentPoll)) return Fail(ctx->Err().value_or(Error(base::kCanceled)));
    }
  }

  Result<system::ProcessPtr> LaunchTest(const base::ContextPtr& ctx, const system::TestLaunchSpec& spec) override {
    auto h = lookup(spec.UDID);
    if (!h) return Fail(h.error());
    auto run = deviceXCTestRun();
    if (!run) return Fail(run.error());
    // A build of another runner would launch, but not as the app the agent checked is installed and serves. A file
    // that cannot be read as a property list is left to xcodebuild, which says what is wrong with it.
    if (auto id = wdabuild::xctestrunHostBundleID(*run); id && !id->empty() && *id != spec.BundleID) {
      return Fail(base::Errorf("the device build {} is of the runner {}, but this agent serves {} (wda_bundle_id) "
                               "\u2014 set wda_bundle_id to {} or rebuild with `nolvo-ios wda build`",
                               *run, *id, spec.BundleID, *id));
    }
    system::ProcSpec ps;
    ps.Name = "xcodebuild";
    ps.Args = {"test-without-building", "-xctestrun", *run, "-destination", "platform=iOS,id=" + spec.UDID};
    // xcodebuild hands TEST_RUNNER_-prefixed variables to the runner without the prefix.
    for (const auto& [k, v] : spec.Env) ps.Env.push_back("TEST_RUNNER_" + k + "=" + v);
    // The run's output goes where a simulator's runner output goes: wda-<short UDID>.log in the home.
    if (auto home = config::Dir(); home && config::MkdirAll(*home)) {
      if (auto log = system::FileWriter::Append(*home + "/wda-" + base::ShortUDID(spec.UDID) + ".log")) {
        ps.Stdout = *log;
        ps.Stderr = *log;
      }
    }
    return opts_.Exec->Start(ctx, ps);
  }

  // Public for BackendTunnel::Close. Erasing an absent UDID does nothing, so closing a tunnel
  // twice does no harm here.
  void forgetTunnel(const std::string& udid) {
    std::lock_guard<std::mutex> l(mu_);
    tunnels_.erase(udid);
  }

 private:
  // The given one, else the one `wda build` recorded, else the newest device build under the home.
  Result<std::string> deviceXCTestRun() {
    if (opts_.XCTestRun) return opts_.XCTestRun();
    auto home = config::Dir();
    if (!home) return Fail(home.error());
    auto cfg = config::Load();
    return wdabuild::resolveDeviceXCTestRun(*home, cfg ? cfg->WDADeviceXCTestRun : std::string());
  }

  static Endpoint daemonEndpoint() {
    return tunneldEndpoint(base::Getenv("NOLVO_TUNNELD_HOST"), base::Getenv("NOLVO_TUNNELD_PORT"),
                           base::Getenv("NOLVO_DEVICE_AGENT_HOST"),
                           portSetting(base::Getenv("NOLVO_DEVICE_AGENT_PORT"), kDefaultTunneldPort));
  }

  static std::string daemonTunnelText(const Endpoint& ep, const TunnelInfo& t) {
    return fmt::format("the tunnel daemon's at {}, device {} RSD port {}", base::JoinHostPort(ep.Host, ep.Port),
                       t.Address, t.RsdPort);
  }

  // Borrows the port check of tunneldEndpoint; the host "x" is a filler that is thrown away.
  static int portSetting(const std::string& raw, int fallback) {
    auto ep = tunneldEndpoint("x", raw, "", fallback);
    return ep.Port;
  }

  // The two-second limit keeps StartTunnel from stalling when no daemon answers. Only status 200
  // with a JSON object counts as an answer; within it, a field that is missing or of the wrong
  // type keeps its default, so an rsdPort sent as a string leaves RsdPort at 0.
  Result<TunnelInfo> askTunneld(const base::ContextPtr& ctx, const Endpoint& ep, const std::string& udid) {
    base::HttpRequest req;
    req.url = fmt::format("http://{}/tunnel/{}", base::JoinHostPort(ep.Host, ep.Port), udid);
    auto r = base::HttpDo(base::Context::WithTimeout(ctx, std::chrono::seconds(2)), req);
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(base::Errorf("tunnel daemon: HTTP {}", r->status));
    auto j = base::ParseJson(r->body);
    if (!j || !j->is_object()) return Fail(Error("tunnel daemon: not a JSON object"));
    TunnelInfo t;
    const auto& o = *j;
    if (auto it = o.find("address"); it != o.end() && it->is_string()) t.Address = it->get<std::string>();
    if (auto it = o.find("rsdPort"); it != o.end() && it->is_number_integer()) t.RsdPort = it->get<int>();
    if (auto it = o.find("udid"); it != o.end() && it->is_string()) t.UDID = it->get<std::string>();
    if (auto it = o.find("userspaceTun"); it != o.end() && it->is_boolean()) t.Userspace = it->get<bool>();
    if (auto it = o.find("userspaceTunPort"); it != o.end() && it->is_number_integer())
      t.UserspacePort = it->get<int>();
    return t;
  }

  // iOS 17 mounts a personalized image; earlier versions a developer disk image.
  static bool ddiMounted(idevice_t d, bool personalized) {
    // Any failure to reach or query the service reads as not mounted.
    mobile_image_mounter_client_t m = nullptr;
    if (mobile_image_mounter_start_service(d, &m, kLabel) != MOBILE_IMAGE_MOUNTER_E_SUCCESS || !m) return false;
    Plist res;
    bool mounted = false;
    if (mobile_image_mounter_lookup_image(m, personalized ? "Personalized" : "Developer", &res.p) ==
            MOBILE_IMAGE_MOUNTER_E_SUCCESS &&
        res.p && plist_get_node_type(res.p) == PLIST_DICT) {
      // A mounted image shows up as a non-empty array of signatures; a missing key or an empty
      // array means there is none.
      plist_t sigs = plist_dict_get_item(res.p, "ImageSignature");
      mounted = sigs && plist_get_node_type(sigs) == PLIST_ARRAY && plist_array_get_size(sigs) > 0;
    }
    mobile_image_mounter_hangup(m);
    mobile_image_mounter_free(m);
    return mounted;
  }

  // Asks for user apps and only their bundle identifier, which keeps the reply small. The match is
  // exact and case-sensitive, and a failed query reads as not installed.
  static bool appInstalled(const std::string& bundleID, idevice_t d) {
    instproxy_client_t ip = nullptr;
    if (instproxy_client_start_service(d, &ip, kLabel) != INSTPROXY_E_SUCCESS || !ip) return false;
    plist_t opts = instproxy_client_options_new();
    // The null ends the variable argument list and must stay last.
    instproxy_client_options_add(opts, "ApplicationType", "User", nullptr);
    instproxy_client_options_set_return_attributes(opts, "CFBundleIdentifier", nullptr);
    Plist apps;
    bool found = false;
    if (instproxy_browse(ip, opts, &apps.p) == INSTPROXY_E_SUCCESS && apps.p &&
        plist_get_node_type(apps.p) == PLIST_ARRAY) {
      for (uint32_t i = 0; i < plist_array_get_size(apps.p) && !found; ++i) {
        plist_t id = plist_dict_get_item(plist_array_get_item(apps.p, i), "CFBundleIdentifier");
        if (!id || plist_get_node_type(id) != PLIST_STRING) continue;
        char* s = nullptr;
        plist_get_string_val(id, &s);
        found = s && bundleID == s;
        std::free(s);
      }
    }
    // Browsing does not take over the options, so they are freed here whether or not it succeeded.
    instproxy_client_options_free(opts);
    instproxy_client_free(ip);
    return found;
  }

  const std::string pairDir_;
  Options opts_;
  std::mutex mu_;  // guards tunnels_
  // One entry per UDID; starting a tunnel again for the same device replaces it.
  std::map<std::string, TunnelInfo> tunnels_;
};

// The map entry is dropped in both cases, but close_ runs only for a tunnel of our own; a shared
// one stays up in the daemon. If the backend is already gone, lock() gives null and the map step
// is skipped.
Status BackendTunnel::Close() {
  if (auto b = backend_.lock()) b->forgetTunnel(udid_);
  if (shared_ || !close_) return {};
  return close_();
}

}  // namespace

Endpoint tunneldEndpoint(const std::string& host, const std::string& port, const std::string& agentHost,
                         int defaultPort) {
  Endpoint ep;
  ep.Host = base::TrimSpace(host);
  if (ep.Host.empty()) ep.Host = base::TrimSpace(agentHost);
  if (ep.Host.empty()) ep.Host = "127.0.0.1";
  ep.Port = defaultPort;
  const std::string p = base::TrimSpace(port);
  // The digit check and the limit of five characters mean std::stoi cannot throw. " 8080 " gives
  // 8080, while "-1", "0" and "70000" give the default.
  if (!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos) {
    int n = std::stoi(p);
    if (n >= 1 && n <= 65535) ep.Port = n;
  }
  return ep;
}

std::shared_ptr<system::DeviceBackend> New(std::string pairDir, Options opts) {
  // libimobiledevice writes to its sockets without suppressing SIGPIPE: a device that goes away mid-write would
  // otherwise end the whole process.
  static std::once_flag sigpipe;
  // Done once per process, so a later call to New does not undo a handler the program has set
  // since.
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  // StartTunnel uses weak_from_this, which yields a usable pointer only for an object owned by a
  // shared_ptr.
  return std::make_shared<DeviceServicesBackend>(std::move(pairDir), std::move(opts));
}

}  // namespace nolvo::iosbackend
