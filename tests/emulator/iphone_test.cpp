// Emulated iPhones as the product meets them: the real libusbmuxd and libimobiledevice client libraries talking
// over real sockets to nolvo-usbmuxd (a child process), with the phones set up and changed by nolvo-emulator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobile_image_mounter.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "emulator/state/store.h"
#include "env_guard.h"

namespace nolvo::emulator {
namespace {

using nolvo::testing::BinDir;
using nolvo::testing::Child;
using nolvo::testing::EnvGuard;
using nolvo::testing::TempDir;
using namespace std::chrono_literals;

// status stays -1 when the shell could not be started or the tool was ended by a signal, so a
// check for 0 fails in those cases too.
struct ToolResult {
  int status = -1;
  std::string out;
};

// Runs nolvo-emulator against `home`; stdout and stderr together.
ToolResult Tool(const std::string& home, const std::vector<std::string>& args) {
  // The home is set inside the command line, so the tool works on the state the caller names
  // whatever this process has in its own environment.
  std::string cmd = "NOLVO_EMULATOR_HOME='" + home + "' '" + BinDir() + "/nolvo-emulator'";
  for (const auto& a : args) {
    std::string quoted;
    // A single-quoted shell string cannot hold a single quote, so each one closes the string, adds
    // an escaped quote and opens it again: Nolvo's iPhone becomes 'Nolvo'\''s iPhone'.
    for (char ch : a) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    cmd += " '" + quoted + "'";
  }
  // popen reads standard output alone; merging standard error puts the tool's error text into the
  // failure messages that print r.out.
  cmd += " 2>&1";
  ToolResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  // pclose waits for the command to end, so a change made through the tool is finished when Tool
  // returns and the next check can rely on it.
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Gives "" for a null node or one that is not a string, so a missing key fails a text comparison
// instead of crashing. The library's copy of the text is freed here; the node stays the caller's.
std::string PlistString(plist_t n) {
  char* s = nullptr;
  if (n && plist_get_node_type(n) == PLIST_STRING) plist_get_string_val(n, &s);
  std::string out = s ? s : "";
  std::free(s);
  return out;
}

// plist_t is a plain void pointer, so the smart pointer below holds void and this deleter casts
// back. Freeing a node frees its children too, so only root nodes may be put in a Plist.
struct PlistFree {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
using Plist = std::unique_ptr<void, PlistFree>;

// A device handle with an open lockdown session (or the handshake's error).
struct Session {
  idevice_t dev = nullptr;
  lockdownd_client_t ld = nullptr;
  // Both results start as errors, so when the device cannot be opened the handshake, which is then
  // never tried, also reads as failed.
  idevice_error_t open = IDEVICE_E_UNKNOWN_ERROR;
  lockdownd_error_t handshake = LOCKDOWN_E_UNKNOWN_ERROR;

  explicit Session(const std::string& udid) {
    // This lookup finds phones attached over USB; one listed as a network device does not open
    // here.
    open = idevice_new_with_options(&dev, udid.c_str(), IDEVICE_LOOKUP_USBMUX);
    if (open == IDEVICE_E_SUCCESS) handshake = lockdownd_client_new_with_handshake(dev, &ld, "nolvo-test");
  }
  ~Session() {
    // The lockdown client talks over a connection of the device handle, so it has to go before the
    // handle does.
    if (ld) lockdownd_client_free(ld);
    if (dev) idevice_free(dev);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Needs a successful handshake, since that is what sets ld. The returned Plist owns the value
  // and is empty when none came back, which PlistString turns into "".
  std::pair<lockdownd_error_t, Plist> Get(const char* domain, const char* key) {
    plist_t v = nullptr;
    auto e = lockdownd_get_value(ld, domain, key, &v);
    return {e, Plist(v)};
  }
};

// Asks the daemon afresh on each call. A failed query gives a negative count, skips the loop and
// looks the same as an empty list.
std::vector<usbmuxd_device_info_t> Listed() {
  usbmuxd_device_info_t* list = nullptr;
  int n = usbmuxd_get_device_list(&list);
  std::vector<usbmuxd_device_info_t> out;
  // The entries are plain structs copied by value, so they stay valid after the library's list is
  // freed below.
  for (int i = 0; i < n; ++i) out.push_back(list[i]);
  if (list) usbmuxd_device_list_free(&list);
  return out;
}

// Empty both when the phone is not plugged in and when the list could not be read, so tests that
// expect absence also check that other phones are found or the daemon still answers.
std::optional<usbmuxd_device_info_t> ListedPhone(const std::string& udid) {
  for (const auto& d : Listed()) {
    if (udid == d.udid) return d;
  }
  return std::nullopt;
}

bool PairRecordReadable(const std::string& udid) {
  char* data = nullptr;
  uint32_t size = 0;
  int r = usbmuxd_read_pair_record(udid.c_str(), &data, &size);
  std::free(data);
  // An empty record counts as unreadable, even if the call itself succeeded.
  return r == 0 && size > 0;
}

// The pairing record usbmuxd hands out (null when it has none), and one of its data values as text.
Plist PairRecord(const std::string& udid) {
  char* data = nullptr;
  uint32_t size = 0;
  plist_t rec = nullptr;
  if (usbmuxd_read_pair_record(udid.c_str(), &data, &size) == 0) plist_from_memory(data, size, &rec);
  std::free(data);
  return Plist(rec);
}

std::string RecordData(const Plist& rec, const char* key) {
  plist_t n = plist_dict_get_item(rec.get(), key);
  char* v = nullptr;
  uint64_t len = 0;
  if (n && plist_get_node_type(n) == PLIST_DATA) plist_get_data_val(n, &v, &len);
  std::string out(v ? v : "", len);
  std::free(v);
  return out;
}

// A lockdown message as it goes on the wire: a big-endian length, then the XML plist.
std::string LockdownFrame(const Plist& msg) {
  char* xml = nullptr;
  uint32_t n = 0;
  plist_to_xml(msg.get(), &xml, &n);
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
  frame.append(xml, n);
  std::free(xml);
  return frame;
}

// The user apps installation_proxy lists, by bundle id -> CFBundleName.
std::map<std::string, std::string> BrowseApps(Session& s, const char* type) {
  std::map<std::string, std::string> out;
  lockdownd_service_descriptor_t svc = nullptr;
  // A new service connection is opened for each call, so the result shows the phone's apps as they
  // are now. The session must have passed its handshake, because the service is started through
  // s.ld.
  EXPECT_EQ(lockdownd_start_service(s.ld, "com.apple.mobile.installation_proxy", &svc), LOCKDOWN_E_SUCCESS);
  if (!svc) return out;
  instproxy_client_t ip = nullptr;
  EXPECT_EQ(instproxy_client_new(s.dev, svc, &ip), INSTPROXY_E_SUCCESS);
  // The descriptor is needed just to connect; it is freed before the check on ip so that a failed
  // connection does not leak it.
  lockdownd_service_descriptor_free(svc);
  if (!ip) return out;
  Plist opts(instproxy_client_options_new());
  // The options are key and value pairs in a variable argument list, and the closing nullptr marks
  // its end.
  instproxy_client_options_add(opts.get(), "ApplicationType", type, nullptr);
  plist_t res = nullptr;
  EXPECT_EQ(instproxy_browse(ip, opts.get(), &res), INSTPROXY_E_SUCCESS);
  // Takes ownership of the whole array. The items read in the loop are borrowed from it and must
  // not be freed one by one.
  Plist result(res);
  // A failed browse leaves res null; the guard then skips the loop and the map comes back empty,
  // with the failure already recorded above.
  for (uint32_t i = 0; res && i < plist_array_get_size(res); ++i) {
    plist_t app = plist_array_get_item(res, i);
    out[PlistString(plist_dict_get_item(app, "CFBundleIdentifier"))] = PlistString(plist_dict_get_item(app, "CFBundleName"));
  }
  instproxy_client_free(ip);
  return out;
}

// The number of image signatures mobile_image_mounter reports for the image type (-1 on failure).
int ImageSignatures(Session& s, const char* type) {
  lockdownd_service_descriptor_t svc = nullptr;
  if (lockdownd_start_service(s.ld, "com.apple.mobile.mobile_image_mounter", &svc) != LOCKDOWN_E_SUCCESS) return -1;
  mobile_image_mounter_client_t m = nullptr;
  auto e = mobile_image_mounter_new(s.dev, svc, &m);
  lockdownd_service_descriptor_free(svc);
  if (e != MOBILE_IMAGE_MOUNTER_E_SUCCESS) return -1;
  plist_t res = nullptr;
  // Stays -1 until a signature array is found, so a caller can tell "no image mounted" (0) from
  // "the lookup did not work" (-1).
  int count = -1;
  if (mobile_image_mounter_lookup_image(m, type, &res) == MOBILE_IMAGE_MOUNTER_E_SUCCESS) {
    plist_t sigs = plist_dict_get_item(res, "ImageSignature");
    if (sigs && plist_get_node_type(sigs) == PLIST_ARRAY) {
      count = static_cast<int>(plist_array_get_size(sigs));
      for (int i = 0; i < count; ++i) {
        // One entry that is not data spoils the whole answer. Setting count to -1 also ends the
        // loop: with two entries and a bad first one, i becomes 1 and 1 < -1 is false.
        if (plist_get_node_type(plist_array_get_item(sigs, static_cast<uint32_t>(i))) != PLIST_DATA) count = -1;
      }
    }
  }
  plist_free(res);
  // The service is told that the session is over before the client and its connection are freed.
  mobile_image_mounter_hangup(m);
  mobile_image_mounter_free(m);
  return count;
}

// Connects without libusbmuxd, so a test can send bytes the library would never produce. The
// caller owns the descriptor; -1 means the connection failed.
int UnixConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // At most size - 1 bytes go into a zeroed array, so the path stays terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (true) or nothing more comes within `limit` (false).
bool ClosedByPeer(int fd, std::chrono::milliseconds limit = 10s) {
  // The limit covers the whole wait, not each read: a peer that keeps sending but never closes
  // also ends in false.
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Polling in steps of 100 ms lets the loop look at the deadline again even if nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close. An error counts as closed too, because a peer that closes with our
    // bytes still unread may reset the connection instead. Data received before that is thrown
    // away.
    if (n <= 0) return true;
  }
  return false;
}

// Sends everything, waiting while the socket is full (libusbmuxd hands out non-blocking sockets). False when the
// peer closed first.
bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE. One
    // call may take just part of the data, so off moves on by what was accepted.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The 16 bytes that open a usbmuxd message, as four little-endian words. length counts this header
// as well as the body: a 16-byte body needs 32, which goes out as 20 00 00 00.
std::string Header(uint32_t length, uint32_t version, uint32_t message, uint32_t tag) {
  uint32_t h[4] = {htole32(length), htole32(version), htole32(message), htole32(tag)};
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

// A binary property list of `n` arrays each holding the next: nested n deep in under 10 n bytes (libplist's
// reader recurses once per level).
std::string DeepBinaryPlist(uint64_t n) {
  // Appends the low bytes of v, highest first: be(out, 258, 4) adds 00 00 01 02.
  auto be = [](std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  // Object i is a one-element array, a marker byte and a 4-byte reference to object i + 1, so 5
  // bytes in all; the last is an empty array of 1 byte. For n = 3 the objects start at 8, 13 and
  // 18.
  for (uint64_t i = 0; i < n; ++i) {
    offsets.push_back(out.size());
    if (i + 1 < n) {
      out.push_back(static_cast<char>(0xA1));
      be(out, i + 1, 4);
    } else {
      out.push_back(static_cast<char>(0xA0));
    }
  }
  // The offset table starts right after the objects and has 4 bytes per object. With the 32-byte
  // trailer the total is 9n + 36 bytes: 63 for n = 3, and 990036 for the 110000 levels used below.
  const uint64_t table = out.size();
  for (uint64_t o : offsets) be(out, o, 4);
  out.append(6, '\0');
  // Two-byte references would stop at 65535, too few for the depth the garbage test asks for, so
  // offsets and references both take 4 bytes.
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  // The trailer ends with the object count, the index of the root object (0, the outermost array)
  // and the position of the offset table.
  be(out, n, 8);
  be(out, 0, 8);
  be(out, table, 8);
  return out;
}

// A TCP echo server on 127.0.0.1 (each connection echoes until its peer half-closes).
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The address was bound with port 0, so the kernel chose a free port; it has to be read back
    // before anyone can connect.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the listening socket down, and that is how this
        // thread ends.
        if (c < 0) return;
        accepted_++;
        // One thread per connection, so an idle client does not hold up the others. The descriptor
        // is captured by value because c changes with the next accept.
        conns_.emplace_back([c] {
          char buf[16384];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The accept thread is joined first, so conns_ can no longer grow while it is walked. The
    // connection threads end when their peers close, so clients must be disconnected before the
    // server is destroyed. The listening descriptor is closed last, when no thread uses it any
    // more.
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by thread_ only until it is joined
};

// A daemon on its own socket and emulator home; the client libraries are pointed at it.
class IPhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libimobiledevice writes with plain write(2): a peer gone away would kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    sock_ = home_.path + "/usbmuxd.sock";
    env_.Set("NOLVO_EMULATOR_HOME", home_.path);
    // The client libraries read this variable to find the daemon, so it must be set before a test
    // makes its first library call; otherwise they would go to the machine's own usbmuxd.
    env_.Set("USBMUXD_SOCKET_ADDRESS", "UNIX:" + sock_);
    daemon_ = std::make_unique<Child>(BinDir() + "/nolvo-usbmuxd", std::vector<std::string>{"--socket", sock_},
                                      std::map<std::string, std::string>{{"NOLVO_EMULATOR_HOME", home_.path}});
    // Waiting for this line keeps a test from connecting before the socket exists.
    ASSERT_TRUE(daemon_->WaitFor("listening on")) << daemon_->Stderr();
  }
  void TearDown() override {
    if (!daemon_) return;
    // Has to be read before Terminate, which ends the daemon in any case. A test that stopped the
    // daemon itself has already judged its exit status, so the status check below is skipped for
    // it.
    const bool ended_before = daemon_->Exited();
    const int status = daemon_->Terminate();
    // Standard error is read to its end because a sanitizer may print its report while the process
    // exits.
    const std::string err = daemon_->StderrToEnd(10s);
    EXPECT_FALSE(nolvo::testing::HasSanitizerReport(err)) << err;
    if (!ended_before) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    }
  }

  // A new phone; its UDID.
  std::string Create(std::vector<std::string> args) {
    // Create({"USB Phone"}) runs: create 'USB Phone' --physical.
    args.insert(args.begin(), "create");
    args.push_back("--physical");
    auto r = Tool(home_.path, args);
    EXPECT_EQ(r.status, 0) << r.out;
    // The tool prints the new UDID on its first line. The length check below catches an error text
    // taken for a UDID.
    std::string udid = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(udid.size(), 25u) << r.out;
    return udid;
  }
  void Phone(const std::string& udid, std::vector<std::string> args) {
    // Phone(udid, {"unplug"}) runs: phone <udid> unplug. ASSERT_EQ leaves just this helper when
    // the tool fails; the test itself goes on.
    args.insert(args.begin(), {"phone", udid});
    auto r = Tool(home_.path, args);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Members are destroyed in reverse order, so the daemon's handle goes first and home_, which
  // holds its socket and state, goes last.
  TempDir home_;
  std::string sock_;
  EnvGuard env_;
  std::unique_ptr<Child> daemon_;
};

TEST_F(IPhoneTest, ListsPluggedPhonesWithTheirConnectionType) {
  const std::string usb = Create({"USB Phone"});
  const std::string net = Create({"Wi-Fi Phone", "--network"});
  const std::string away = Create({"Drawer Phone"});
  Phone(away, {"unplug"});

  auto a = ListedPhone(usb);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->conn_type, CONNECTION_TYPE_USB);
  EXPECT_GT(a->handle, 0u);
  auto n = ListedPhone(net);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->conn_type, CONNECTION_TYPE_NETWORK);
  EXPECT_NE(n->handle, a->handle);
  EXPECT_FALSE(ListedPhone(away));
  EXPECT_EQ(Listed().size(), 2u);

  // libimobiledevice's view: the extended list, and a lookup by UDID among USB devices only.
  idevice_info_t* infos = nullptr;
  int count = 0;
  ASSERT_EQ(idevice_get_device_list_extended(&infos, &count), IDEVICE_E_SUCCESS);
  std::map<std::string, idevice_connection_type> seen;
  for (int i = 0; i < count; ++i) seen[infos[i]->udid] = infos[i]->conn_type;
  idevice_device_list_extended_free(infos);
  // Comparing the whole map also proves that the unplugged phone is missing from the extended
  // list.
  EXPECT_EQ(seen, (std::map<std::string, idevice_connection_type>{{usb, CONNECTION_USBMUXD}, {net, CONNECTION_NETWORK}}));
  for (const auto& [udid, found] : {std::pair{usb, true}, std::pair{net, false}, std::pair{away, false}}) {
    idevice_t d = nullptr;
    EXPECT_EQ(idevice_new_with_options(&d, udid.c_str(), IDEVICE_LOOKUP_USBMUX) == IDEVICE_E_SUCCESS, found) << udid;
    if (d) idevice_free(d);
  }

  // Plugging in again gives a new usbmux id; unplugging removes it from the list at once.
  Phone(away, {"plug"});
  auto back = ListedPhone(away);
  ASSERT_TRUE(back);
  // The phone had no entry in the first list, so its id is checked against the one USB Phone still
  // holds.
  EXPECT_NE(back->handle, a->handle);
  Phone(usb, {"unplug"});
  EXPECT_FALSE(ListedPhone(usb));

  auto list = Tool(home_.path, {"list"});
  EXPECT_NE(list.out.find(usb + "  phone  USB Phone"), std::string::npos) << list.out;
  // By now the second phone is plugged in again, so this word has to come from USB Phone.
  EXPECT_NE(list.out.find("unplugged"), std::string::npos) << list.out;
}

TEST_F(IPhoneTest, AttachAndDetachEventsFollowPlugging) {
  const std::string udid = Create({"Event Phone"});
  // The callback runs on a thread of the library and gets this struct through its user pointer, so
  // ev has to outlive the subscription.
  struct Events {
    std::mutex mu;  // guards log
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> log;
  } ev;
  usbmuxd_subscription_context_t ctx = nullptr;
  ASSERT_EQ(usbmuxd_events_subscribe(
                &ctx,
                [](const usbmuxd_event_t* e, void* user) {
                  auto* ev = static_cast<Events*>(user);
                  std::lock_guard lk(ev->mu);
                  ev->log.emplace_back(e->event, e->device.udid);
                  ev->cv.notify_all();
                },
                &ev),
            0);
  // Counts events since the subscription began, so one that arrives before the wait starts is not
  // missed.
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lk(ev.mu);
    return ev.cv.wait_for(lk, 10s, [&] { return ev.log.size() >= n; });
  };
  // Nothing has been changed yet: subscribing by itself reports the phone that is already plugged
  // in.
  EXPECT_TRUE(wait_for(1));
  Phone(udid, {"unplug"});
  EXPECT_TRUE(wait_for(2));
  Phone(udid, {"plug"});
  EXPECT_TRUE(wait_for(3));
  usbmuxd_events_unsubscribe(ctx);
  // Taken after unsubscribing, since the callback needs the same lock for the removals reported
  // during that call; holding it earlier would deadlock.
  std::lock_guard lk(ev.mu);
  // Unsubscribing makes the library report the devices still attached as removed: only the first three count.
  ev.log.resize(std::min<std::size_t>(ev.log.size(), 3));
  EXPECT_EQ(ev.log, (std::vector<std::pair<int, std::string>>{
                        {UE_DEVICE_ADD, udid}, {UE_DEVICE_REMOVE, udid}, {UE_DEVICE_ADD, udid}}));
}

TEST_F(IPhoneTest, LockdownAnswersNameVersionAndDeveloperMode) {
  struct Case {
    const char* os;
    bool devmode;
    lockdownd_error_t devmode_error;  // iOS before 16 has no Developer Mode
  };
  for (const Case& c : {Case{"17.5", true, LOCKDOWN_E_SUCCESS}, Case{"16.4", false, LOCKDOWN_E_SUCCESS},
                        Case{"15.8", true, LOCKDOWN_E_MISSING_VALUE}}) {
    SCOPED_TRACE(c.os);
    const std::string udid = Create({"Nolvo's iPhone", "--os", c.os});
    // A new phone has Developer Mode on, so just the "off" case needs a change.
    if (!c.devmode) Phone(udid, {"devmode", "off"});
    Session s(udid);
    ASSERT_EQ(s.open, IDEVICE_E_SUCCESS);
    ASSERT_EQ(s.handshake, LOCKDOWN_E_SUCCESS);
    auto [ne, name] = s.Get(nullptr, "DeviceName");
    EXPECT_EQ(ne, LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(PlistString(name.get()), "Nolvo's iPhone");
    auto [ve, version] = s.Get(nullptr, "ProductVersion");
    EXPECT_EQ(ve, LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(PlistString(version.get()), c.os);
    auto [de, dm] = s.Get("com.apple.security.mac.amfi", "DeveloperModeStatus");
    // An iOS without the feature answers with the same error as an unknown key, which is checked
    // further down with NoSuchKey.
    EXPECT_EQ(de, c.devmode_error);
    if (c.devmode_error == LOCKDOWN_E_SUCCESS) {
      ASSERT_TRUE(dm && plist_get_node_type(dm.get()) == PLIST_BOOLEAN);
      uint8_t b = 2;
      plist_get_bool_val(dm.get(), &b);
      EXPECT_EQ(b != 0, c.devmode);
    }
    EXPECT_EQ(s.Get(nullptr, "NoSuchKey").first, LOCKDOWN_E_MISSING_VALUE);
    // The state is read for each request: a change shows within the open session.
    Phone(udid, {"name", "Renamed"});
    Phone(udid, {"devmode", c.devmode ? "off" : "on"});
    // The Plist is a temporary that lives to the end of this statement, long enough for
    // PlistString to copy the text.
    EXPECT_EQ(PlistString(s.Get(nullptr, "DeviceName").second.get()), "Renamed");
    if (c.devmode_error == LOCKDOWN_E_SUCCESS) {
      uint8_t b = 2;
      plist_get_bool_val(s.Get("com.apple.security.mac.amfi", "DeveloperModeStatus").second.get(), &b);
      EXPECT_EQ(b != 0, !c.devmode);
    }
  }
}

TEST_F(IPhoneTest, UnpairedOrUnreadablePhonesFailWhileStillListed) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> changes;
    lockdownd_error_t handshake;
    lockdownd_error_t get_value;  // for DeviceName and ProductVersion, when the handshake succeeds
    bool record;
  };
  const Case cases[] = {
      // Nobody taps "Trust": the library tries to pair and the phone keeps the dialog pending.
      {"unpaired", {{"unpair"}}, LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, LOCKDOWN_E_SUCCESS, false},
      {"paired again", {{"unpair"}, {"pair"}}, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS, true},
      // The phone forgot this host: the host still holds its record, and the phone refuses it.
      {"trust revoked", {{"revoke"}}, LOCKDOWN_E_INVALID_HOST_ID, LOCKDOWN_E_SUCCESS, true},
      {"lockdown unreadable", {{"lockdown", "broken"}}, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_GET_PROHIBITED, true},
      {"lockdown readable again", {{"lockdown", "broken"}, {"lockdown", "ok"}}, LOCKDOWN_E_SUCCESS, LOCKDOWN_E_SUCCESS,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string udid = Create({"Phone"});
    for (const auto& ch : c.changes) Phone(udid, ch);
    EXPECT_TRUE(ListedPhone(udid));
    EXPECT_EQ(PairRecordReadable(udid), c.record);
    Session s(udid);
    ASSERT_EQ(s.open, IDEVICE_E_SUCCESS);
    EXPECT_EQ(s.handshake, c.handshake);
    if (s.handshake == LOCKDOWN_E_SUCCESS) {
      EXPECT_EQ(s.Get(nullptr, "DeviceName").first, c.get_value);
      EXPECT_EQ(s.Get(nullptr, "ProductVersion").first, c.get_value);
    }
    // A failed pairing leaves no record behind.
    EXPECT_EQ(PairRecordReadable(udid), c.record);
    EXPECT_TRUE(ListedPhone(udid));
  }
}

// Lockdown's session TLS asks the host for a certificate of the pairing: libimobiledevice presents the record's
// root, the host certificate does as well; none, or one of another phone's pairing, ends the session.
TEST_F(IPhoneTest, LockdownSessionAsksTheHostForACertificateOfThePairing) {
  const std::string udid = Create({"TLS Phone"});
  const std::string other = Create({"Other Phone"});
  auto mine = PairRecord(udid), theirs = PairRecord(other);
  ASSERT_TRUE(mine && theirs);
  auto data = RecordData;
  struct Case {
    const char* name;
    std::string cert, key;
    bool ok;
  } cases[] = {
      {"the record's root", data(mine, "RootCertificate"), data(mine, "RootPrivateKey"), true},
      {"the record's host", data(mine, "HostCertificate"), data(mine, "HostPrivateKey"), true},
      {"no certificate", "", "", false},
      {"another pairing's root", data(theirs, "RootCertificate"), data(theirs, "RootPrivateKey"), false},
  };
  auto dev = ListedPhone(udid);
  ASSERT_TRUE(dev);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = usbmuxd_connect(dev->handle, kLockdownPort);
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // libusbmuxd hands it out non-blocking
    // StartSession with the record's HostID.
    Plist req(plist_new_dict());
    plist_dict_set_item(req.get(), "Request", plist_new_string("StartSession"));
    plist_dict_set_item(req.get(), "HostID", plist_copy(plist_dict_get_item(mine.get(), "HostID")));
    plist_dict_set_item(req.get(), "SystemBUID", plist_copy(plist_dict_get_item(mine.get(), "SystemBUID")));
    SendAll(fd, LockdownFrame(req));
    unsigned char len[4];
    ASSERT_EQ(::recv(fd, len, 4, MSG_WAITALL), 4);
    const std::uint32_t n = (std::uint32_t(len[0]) << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    std::string reply(n, '\0');
    ASSERT_EQ(::recv(fd, reply.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
    ASSERT_NE(reply.find("EnableSessionSSL"), std::string::npos) << reply;

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    if (!c.cert.empty()) {
      BIO* cb = BIO_new_mem_buf(c.cert.data(), static_cast<int>(c.cert.size()));
      X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO_free(cb);
      BIO* kb = BIO_new_mem_buf(c.key.data(), static_cast<int>(c.key.size()));
      EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      BIO_free(kb);
      ASSERT_TRUE(x && k);
      ASSERT_EQ(SSL_CTX_use_certificate(ctx, x), 1);
      ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, k), 1);
      X509_free(x);
      EVP_PKEY_free(k);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    // In TLS 1.3 the server judges the client's certificate after the client's side is done: the first read tells.
    if (ok) {
      Plist q(plist_new_dict());
      plist_dict_set_item(q.get(), "Request", plist_new_string("GetValue"));
      plist_dict_set_item(q.get(), "Key", plist_new_string("DeviceName"));
      const std::string qf = LockdownFrame(q);
      char buf[4];
      ok = SSL_write(ssl, qf.data(), static_cast<int>(qf.size())) > 0 && SSL_read(ssl, buf, sizeof buf) == 4;
    }
    EXPECT_EQ(ok, c.ok);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    usbmuxd_disconnect(fd);
  }
}

// The record usbmuxd hands out is complete and consistent: the device certificate is signed by the root, the host
// key belongs to the host certificate, and its SystemBUID is the one ReadBUID reports.
TEST_F(IPhoneTest, PairRecordIsCompleteAndConsistent) {
  const std::string udid = Create({"Record Phone"});
  Plist owned = PairRecord(udid);
  plist_t rec = owned.get();
  ASSERT_TRUE(rec);
  auto pem = [&](const char* key) { return RecordData(owned, key); };
  for (const char* k : {"DeviceCertificate", "HostCertificate", "HostPrivateKey", "RootCertificate", "RootPrivateKey",
                        "EscrowBag"}) {
    EXPECT_FALSE(pem(k).empty()) << k;
  }
  for (const char* k : {"HostID", "SystemBUID", "WiFiMACAddress"}) {
    EXPECT_FALSE(PlistString(plist_dict_get_item(rec, k)).empty()) << k;
  }
  auto cert = [&](const char* key) {
    std::string p = pem(key);
    BIO* b = BIO_new_mem_buf(p.data(), static_cast<int>(p.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return std::unique_ptr<X509, decltype(&X509_free)>(x, X509_free);
  };
  auto root = cert("RootCertificate"), device = cert("DeviceCertificate"), host = cert("HostCertificate");
  ASSERT_TRUE(root && device && host);
  EXPECT_EQ(X509_verify(device.get(), X509_get0_pubkey(root.get())), 1);
  EXPECT_EQ(X509_verify(host.get(), X509_get0_pubkey(root.get())), 1);
  std::string hk = pem("HostPrivateKey");
  BIO* b = BIO_new_mem_buf(hk.data(), static_cast<int>(hk.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(host.get(), key), 1);
  EVP_PKEY_free(key);
  char* buid = nullptr;
  ASSERT_EQ(usbmuxd_read_buid(&buid), 0);
  EXPECT_EQ(PlistString(plist_dict_get_item(rec, "SystemBUID")), buid);
  std::free(buid);
}

TEST_F(IPhoneTest, InstallationProxyListsTheRunnerWhileInstalled) {
  const std::string udid = Create({"Apps Phone"});
  Session s(udid);
  ASSERT_EQ(s.handshake, LOCKDOWN_E_SUCCESS);
  // The whole map is compared: the runner must be the one and only user app on a new phone.
  EXPECT_EQ(BrowseApps(s, "User"),
            (std::map<std::string, std::string>{{kRunnerBundleId, "WebDriverAgentRunner-Runner"}}));
  auto system = BrowseApps(s, "System");
  EXPECT_TRUE(system.contains("com.apple.Preferences"));
  EXPECT_FALSE(system.contains(kRunnerBundleId));
  // The same lockdown session is kept while the runner is switched off and on, so the list has to
  // follow the state without a reconnect.
  Phone(udid, {"runner", "off"});
  EXPECT_TRUE(BrowseApps(s, "User").empty());
  Phone(udid, {"runner", "on"});
  EXPECT_EQ(BrowseApps(s, "User").size(), 1u);
}

// A phone mounts the image type of its version: the developer disk image up to iOS 16, the personalized one from
// iOS 17 on; a lookup of the other type finds nothing, mounted or not.
TEST_F(IPhoneTest, ImageMounterReportsTheImageOfThePhonesVersion) {
  for (const std::string os : {"15.8", "16.7", "17.5"}) {
    const std::string udid = Create({"DDI Phone " + os, "--os", os});
    const std::string own = std::stoi(os) >= 17 ? "Personalized" : "Developer";
    Session s(udid);
    ASSERT_EQ(s.handshake, LOCKDOWN_E_SUCCESS) << os;
    for (const char* ddi : {"on", "off", "on"}) {
      Phone(udid, {"ddi", ddi});
      for (const std::string type : {"Developer", "Personalized"}) {
        EXPECT_EQ(ImageSignatures(s, type.c_str()), std::string(ddi) == "on" && type == own ? 1 : 0)
            << os << " " << ddi << " " << type;
      }
    }
  }
}

TEST_F(IPhoneTest, DevicePortsRelayToRegisteredHostPorts) {
  const std::string udid = Create({"Port Phone"});
  // Works on the same home as the daemon, so a mapping written here is seen by it without running
  // the tool.
  Store store(home_.path);
  EchoServer echo;
  idevice_t dev = nullptr;
  ASSERT_EQ(idevice_new_with_options(&dev, udid.c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
  std::unique_ptr<idevice_private, decltype(&idevice_free)> owned(dev, idevice_free);

  // Opens a connection to the device port and closes it at once; the result says just whether the
  // port accepted it.
  auto connects = [&](uint16_t port) {
    idevice_connection_t c = nullptr;
    auto e = idevice_connect(dev, port, &c);
    if (c) idevice_disconnect(c);
    return e == IDEVICE_E_SUCCESS;
  };
  EXPECT_FALSE(connects(8100));
  ASSERT_TRUE(SetPhoneDevicePort(store, udid, 8100, echo.port()));
  // A mapping to a port nothing listens on is refused as the device refuses it.
  ASSERT_TRUE(SetPhoneDevicePort(store, udid, 9200, nolvo::testing::FreePort()));
  EXPECT_FALSE(connects(9200));
  EXPECT_FALSE(connects(9999));

  // Bytes both ways, more than any buffer on the way, sent while the echo is read.
  idevice_connection_t c = nullptr;
  ASSERT_EQ(idevice_connect(dev, 8100, &c), IDEVICE_E_SUCCESS);
  std::string sent(256 * 1024, '\0');
  // i * 31 alone repeats its low byte every 256 bytes, so the second term adds 1 for each 2048.
  // Bytes 0 and 256 are both 0 but byte 2048 is 1, and a lost or swapped block shows.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + (i >> 11));
  // Sending and reading must overlap. If all was sent first, the buffers in both directions could
  // fill, the echo server would stop reading while its own send waits, and neither side would
  // move.
  std::thread writer([&] {
    for (std::size_t off = 0; off < sent.size();) {
      uint32_t n = 0;
      if (idevice_connection_send(c, sent.data() + off, static_cast<uint32_t>(std::min<std::size_t>(8192, sent.size() - off)),
                                  &n) != IDEVICE_E_SUCCESS) {
        return;
      }
      // A call may send less than it was given, so the position moves on by the count reported.
      off += n;
    }
  });
  std::string got;
  char buf[16384];
  while (got.size() < sent.size()) {
    uint32_t n = 0;
    // With 10 s per read, a stalled relay ends the loop and fails the comparison below rather than
    // hanging the test.
    if (idevice_connection_receive_timeout(c, buf, sizeof buf, &n, 10000) != IDEVICE_E_SUCCESS || n == 0) break;
    got.append(buf, n);
  }
  // The writer still uses c, so it must be finished before the connection is freed.
  writer.join();
  idevice_disconnect(c);
  // A plain bool check keeps 256 KiB of binary data out of the log on a mismatch.
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes came back";

  // A run that ended late does not clear the mapping of the run that replaced it.
  ASSERT_TRUE(ClearPhoneDevicePort(store, udid, 8100, echo.port() + 1));
  // The clear above succeeded but named another host port, so the mapping had to stay.
  EXPECT_TRUE(connects(8100));
  ASSERT_TRUE(ClearPhoneDevicePort(store, udid, 8100, echo.port()));
  EXPECT_FALSE(connects(8100));
  // The host port of 9200 was not kept, so the expected map takes it from the stored phone; what
  // this proves is that 9200 is the one mapping left.
  EXPECT_EQ(FindPhone(store, udid)->device_ports, (std::map<int, int>{{9200, FindPhone(store, udid)->device_ports.at(9200)}}));
  // Unplugged, its ports are gone with it.
  ASSERT_TRUE(SetPhoneDevicePort(store, udid, 8100, echo.port()));
  Phone(udid, {"unplug"});
  EXPECT_FALSE(connects(8100));
}

// What a client holding a connection sees when it ends: the peer gone (not a timeout, not data).
bool DroppedWithin(idevice_connection_t c, unsigned int ms) {
  char buf[64];
  uint32_t n = 0;
  auto e = idevice_connection_receive_timeout(c, buf, sizeof buf, &n, ms);
  return e != IDEVICE_E_SUCCESS && e != IDEVICE_E_TIMEOUT;
}

// usbmuxd drops every connection made over an attach when the phone goes, whether it comes back at once or not,
// and numbers the next attach anew: a client holding the old number reaches nothing. Another phone's connections
// stay.
TEST_F(IPhoneTest, UnpluggingDropsThatAttachsConnectionsAndReplugIsANewDevice) {
  struct Case {
    const char* name;
    bool plug_back;  // at once, within the daemon's check interval
  };
  for (const auto& c : {Case{"unplugged", false}, Case{"plugged out and back in", true}}) {
    SCOPED_TRACE(c.name);
    const std::string udid = Create({"Replug Phone"});
    const std::string other = Create({"Bystander Phone"});
    Store store(home_.path);
    EchoServer echo;
    ASSERT_TRUE(SetPhoneDevicePort(store, udid, 8100, echo.port()));
    ASSERT_TRUE(SetPhoneDevicePort(store, other, 8100, echo.port()));
    idevice_t dev = nullptr, bystander = nullptr;
    ASSERT_EQ(idevice_new_with_options(&dev, udid.c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    std::unique_ptr<idevice_private, decltype(&idevice_free)> owned(dev, idevice_free);
    ASSERT_EQ(idevice_new_with_options(&bystander, other.c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
    std::unique_ptr<idevice_private, decltype(&idevice_free)> owned_bystander(bystander, idevice_free);
    const uint32_t old_id = ListedPhone(udid)->handle;

    // A relayed device port and a lockdown connection of the phone, and a relay of the other phone.
    idevice_connection_t relayed = nullptr, lockdown = nullptr, kept = nullptr;
    ASSERT_EQ(idevice_connect(dev, 8100, &relayed), IDEVICE_E_SUCCESS);
    ASSERT_EQ(idevice_connect(dev, 62078, &lockdown), IDEVICE_E_SUCCESS);
    ASSERT_EQ(idevice_connect(bystander, 8100, &kept), IDEVICE_E_SUCCESS);
    auto echoes = [](idevice_connection_t conn) {
      uint32_t n = 0;
      if (idevice_connection_send(conn, "ping", 4, &n) != IDEVICE_E_SUCCESS || n != 4) return false;
      char buf[4];
      std::string got;
      while (got.size() < 4) {
        if (idevice_connection_receive_timeout(conn, buf, sizeof buf - got.size(), &n, 10000) != IDEVICE_E_SUCCESS ||
            n == 0) {
          return false;
        }
        got.append(buf, n);
      }
      return got == "ping";
    };
    ASSERT_TRUE(echoes(relayed));
    ASSERT_TRUE(echoes(kept));

    Phone(udid, {"unplug"});
    if (c.plug_back) Phone(udid, {"plug"});
    EXPECT_TRUE(DroppedWithin(relayed, 10000)) << daemon_->Stderr();
    EXPECT_TRUE(DroppedWithin(lockdown, 10000)) << daemon_->Stderr();
    EXPECT_TRUE(echoes(kept)) << "another phone's connection went too";
    idevice_disconnect(relayed);
    idevice_disconnect(lockdown);
    idevice_disconnect(kept);

    idevice_connection_t stale = nullptr;
    EXPECT_NE(idevice_connect(dev, 8100, &stale), IDEVICE_E_SUCCESS) << "the old attach's number still connects";
    if (stale) idevice_disconnect(stale);
    auto now = ListedPhone(udid);
    EXPECT_EQ(now.has_value(), c.plug_back);
    if (now) {
      EXPECT_NE(now->handle, old_id);
      idevice_t fresh = nullptr;
      ASSERT_EQ(idevice_new_with_options(&fresh, udid.c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
      idevice_connection_t again = nullptr;
      EXPECT_EQ(idevice_connect(fresh, 8100, &again), IDEVICE_E_SUCCESS);
      if (again) {
        EXPECT_TRUE(echoes(again));
        idevice_disconnect(again);
      }
      idevice_free(fresh);
    }
    Phone(udid, {"delete"});
    Phone(other, {"delete"});
  }
}

// A phone on its cable and on Wi-Fi is listed once per connection, each under a number of its own; the cable's
// entry goes with the cable, the Wi-Fi one stays until Wi-Fi is off.
TEST_F(IPhoneTest, APhoneOnUSBAndWiFiIsListedOncePerConnection) {
  const std::string udid = Create({"Both Ways Phone"});
  Phone(udid, {"wifi", "on"});
  auto entries = [&] {
    std::map<int, uint32_t> by_type;  // connection type -> handle
    for (const auto& d : Listed()) {
      if (udid == d.udid) {
        EXPECT_TRUE(by_type.emplace(d.conn_type, d.handle).second) << "one entry per connection";
      }
    }
    return by_type;
  };
  auto both = entries();
  ASSERT_EQ(both.size(), 2u);
  ASSERT_TRUE(both.contains(CONNECTION_TYPE_USB) && both.contains(CONNECTION_TYPE_NETWORK));
  EXPECT_NE(both[CONNECTION_TYPE_USB], both[CONNECTION_TYPE_NETWORK]);

  idevice_info_t* infos = nullptr;
  int count = 0;
  ASSERT_EQ(idevice_get_device_list_extended(&infos, &count), IDEVICE_E_SUCCESS);
  std::multiset<idevice_connection_type> kinds;
  for (int i = 0; i < count; ++i) {
    if (udid == infos[i]->udid) kinds.insert(infos[i]->conn_type);
  }
  idevice_device_list_extended_free(infos);
  EXPECT_EQ(kinds, (std::multiset<idevice_connection_type>{CONNECTION_USBMUXD, CONNECTION_NETWORK}));
  // A lookup among USB devices finds the cable's entry.
  idevice_t d = nullptr;
  ASSERT_EQ(idevice_new_with_options(&d, udid.c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
  uint32_t handle = 0;
  idevice_get_handle(d, &handle);
  EXPECT_EQ(handle, both[CONNECTION_TYPE_USB]);
  idevice_free(d);

  Phone(udid, {"unplug"});
  auto wifi_only = entries();
  EXPECT_EQ(wifi_only, (std::map<int, uint32_t>{{CONNECTION_TYPE_NETWORK, both[CONNECTION_TYPE_NETWORK]}}));
  d = nullptr;
  EXPECT_NE(idevice_new_with_options(&d, udid.c_str(), IDEVICE_LOOKUP_USBMUX), IDEVICE_E_SUCCESS);
  if (d) idevice_free(d);
  Phone(udid, {"wifi", "off"});
  EXPECT_TRUE(entries().empty());
  Phone(udid, {"plug"});
  auto back = entries();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back.contains(CONNECTION_TYPE_USB));
  EXPECT_NE(back[CONNECTION_TYPE_USB], both[CONNECTION_TYPE_USB]);
  EXPECT_NE(back[CONNECTION_TYPE_USB], both[CONNECTION_TYPE_NETWORK]);

  Phone(udid, {"wifi", "on"});
  EXPECT_NE(Tool(home_.path, {"list"}).out.find("USB plugged +wifi"), std::string::npos);
}

TEST_F(IPhoneTest, SurvivesGarbageAndKeepsServing) {
  const std::string udid = Create({"Sturdy Phone"});
  // A well-formed property list that lacks the key the daemon needs, so it gets past the parser
  // and must be turned down later.
  const std::string plist_body = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key><string>b</string></dict></plist>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string deep = DeepBinaryPlist(110000);
  std::string deep_xml;
  // Each level takes 7 + 8 characters, so the nested text is 1,035,000 bytes long.
  for (int i = 0; i < 69000; ++i) deep_xml += "<array>";
  for (int i = 0; i < 69000; ++i) deep_xml += "</array>";
  const Case cases[] = {
      {"length below the header", Header(4, 1, 8, 1)},
      {"deeply nested binary plist", Header(static_cast<uint32_t>(16 + deep.size()), 1, 8, 1) + deep},
      {"deeply nested XML plist", Header(static_cast<uint32_t>(16 + deep_xml.size()), 1, 8, 1) + deep_xml},
      {"huge length", Header(0xFFFFFFF0u, 1, 8, 1) + std::string(64, 'x')},
      {"binary protocol message", Header(16, 0, 3, 1)},
      {"not a property list", Header(16 + 16, 1, 8, 1) + "garbage!garbage!"},
      {"no MessageType", Header(static_cast<uint32_t>(16 + plist_body.size()), 1, 8, 1) + plist_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = UnixConnect(sock_);
    ASSERT_GE(fd, 0);
    // The daemon may close before it has read everything: then the send fails, which is as good.
    SendAll(fd, c.bytes);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    // A fresh query after each case shows that the daemon is still running and still knows the
    // phone.
    EXPECT_TRUE(ListedPhone(udid));
  }
  // Lockdown itself: an oversized length and a body that is no property list each end only that connection.
  auto dev = ListedPhone(udid);
  ASSERT_TRUE(dev);
  // Lockdown puts a 4-byte big-endian length before the body and, unlike Header, does not count
  // the prefix itself. 990036 is 0x0F1B54, so the first byte stays 0 and the rest are 0F, 1B and
  // 54.
  std::string deep_lockdown(4, '\0');
  deep_lockdown[1] = static_cast<char>(deep.size() >> 16);
  deep_lockdown[2] = static_cast<char>(deep.size() >> 8);
  deep_lockdown[3] = static_cast<char>(deep.size());
  deep_lockdown += deep;
  // The lengths are given explicitly because the second string starts with zero bytes: 4 for the
  // prefix, which says 8, and 8 for the text.
  for (const std::string& bytes :
       {std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\x08notplist", 12), deep_lockdown}) {
    int fd = usbmuxd_connect(dev->handle, kLockdownPort);
    ASSERT_GE(fd, 0);
    SendAll(fd, bytes);
    EXPECT_TRUE(ClosedByPeer(fd));
    usbmuxd_disconnect(fd);
  }
  // A client stuck halfway through a header holds only its own connection.
  int stuck = UnixConnect(sock_);
  ASSERT_GE(stuck, 0);
  // Three of the 16 header bytes, the start of a little-endian length of 32, so the daemon is left
  // waiting for the rest.
  ASSERT_EQ(::send(stuck, "\x20\0\0", 3, MSG_NOSIGNAL), 3);
  // A complete session is opened while the stuck client stays connected, which would fail if the
  // daemon served one client at a time.
  Session s(udid);
  EXPECT_EQ(s.handshake, LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(PlistString(s.Get(nullptr, "DeviceName").second.get()), "Sturdy Phone");
  ::close(stuck);
  EXPECT_FALSE(daemon_->Exited());
}

// SIGTERM ends the daemon with connections still open (a relay, a listener, a lockdown session): it closes them
// and exits cleanly, removing its socket.
TEST_F(IPhoneTest, StopsCleanlyWithConnectionsOpen) {
  const std::string udid = Create({"Busy Phone"});
  EchoServer echo;
  ASSERT_TRUE(SetPhoneDevicePort(Store(home_.path), udid, 8100, echo.port()));
  auto dev = ListedPhone(udid);
  ASSERT_TRUE(dev);
  int relay = usbmuxd_connect(dev->handle, 8100);
  ASSERT_GE(relay, 0);
  int listener = UnixConnect(sock_);
  ASSERT_GE(listener, 0);
  const std::string listen =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MessageType</key><string>Listen</string></dict></plist>";
  // The tag, 7 here, is chosen by the client.
  const std::string msg = Header(static_cast<uint32_t>(16 + listen.size()), 1, 8, 7) + listen;
  ASSERT_EQ(::send(listener, msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
  // Held by pointer so that it stays open across the daemon's exit and can be released at a chosen
  // point at the end.
  auto session = std::make_unique<Session>(udid);
  ASSERT_EQ(session->handshake, LOCKDOWN_E_SUCCESS);

  ::kill(daemon_->pid(), SIGTERM);
  // No value means that the daemon was still running after 20 s.
  auto status = daemon_->WaitExit(20s);
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << daemon_->Stderr();
  // The bytes and the end of the connection wait in the socket even though the daemon has already
  // gone, so this can be checked after the exit.
  EXPECT_TRUE(ClosedByPeer(relay));
  EXPECT_TRUE(ClosedByPeer(listener));
  EXPECT_FALSE(std::filesystem::exists(sock_));
  usbmuxd_disconnect(relay);
  ::close(listener);
  // Frees the session after its peer has gone. The library may still try to write a goodbye, which
  // is harmless to the test process because SetUp ignores SIGPIPE.
  session.reset();
}

}  // namespace
}  // namespace nolvo::emulator
