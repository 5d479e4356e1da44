/*
 * Speaks the usbmuxd protocol on a Unix socket, with one thread per client. Serve accepts clients
 * and HandleClient answers their requests, until a Listen or Connect takes the connection over for
 * good. A connected client is either served by an emulated service in the same thread or relayed
 * to a local TCP port. The threads share the descriptor sets, the device map and the reserved
 * service ports under mu_. Descriptors leave those sets before they are closed, so that Stop and
 * DropDetached cannot shut down a reused number. Listen must succeed before Serve, and Stop makes
 * Serve return.
 */
#include "emulator/iphone/usbmux_server.h"

#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.h"
#include "emulator/iphone/lockdown.h"
#include "emulator/iphone/pairing.h"
#include "emulator/iphone/plist.h"
#include "emulator/iphone/stream.h"
#include "emulator/state/store.h"

namespace nolvo::emulator::iphone {
namespace {

constexpr const char* kTag = "usbmuxd";
constexpr uint32_t kPlistMessage = 8;
// usbmuxd's result numbers.
constexpr uint64_t kResultOK = 0;
// Also the answer to malformed requests, invalid UDIDs and pairing data that could not be stored.
constexpr uint64_t kResultBadCommand = 1;
constexpr uint64_t kResultBadDevice = 2;  // also "no such pair record" (ENOENT)
constexpr uint64_t kResultConnRefused = 3;
constexpr uint64_t kResultBadVersion = 6;
// Bounds the ports reserved for services that no client has connected to yet; beyond it, the
// oldest reservation is dropped.
constexpr std::size_t kMaxPendingServices = 64;
// How often the connections are checked against the device list (Listen checks as often).
constexpr std::chrono::milliseconds kDetachCheck{250};

// Frames a reply as usbmuxd does: four little-endian words (total length, version, message type,
// tag), then the XML. The length includes the 16 header bytes, so 300 bytes of XML are announced
// as 316. The tag repeats the request's, which lets the client match the reply.
base::Status SendPlist(Stream& s, uint32_t tag, plist_t msg) {
  std::string xml = ToXml(msg);
  uint32_t hdr[4] = {htole32(static_cast<uint32_t>(16 + xml.size())), htole32(1), htole32(kPlistMessage), htole32(tag)};
  std::string out(reinterpret_cast<const char*>(hdr), sizeof hdr);
  out += xml;
  return s.WriteAll(out.data(), out.size());
}

base::Status SendResult(Stream& s, uint32_t tag, uint64_t number) {
  Plist r(plist_new_dict());
  plist_dict_set_item(r.get(), "MessageType", Str("Result"));
  plist_dict_set_item(r.get(), "Number", plist_new_uint(number));
  return SendPlist(s, tag, r.get());
}

// Describes one connection of a phone. Network and USB entries carry different keys, and
// SerialNumber is the UDID in both, which ties the two entries of one phone together.
Plist Properties(const EmuPhone& p) {
  Plist d(plist_new_dict());
  plist_dict_set_item(d.get(), "ConnectionType", Str(p.connection_type));
  plist_dict_set_item(d.get(), "DeviceID", plist_new_uint(static_cast<uint64_t>(p.mux_id)));
  if (p.connection_type == "Network") {
    // A BSD sockaddr_in (length, family, port, address) for 127.0.0.1, the form usbmuxd reports.
    const unsigned char addr[16] = {16, 2, 0, 0, 127, 0, 0, 1};
    plist_dict_set_item(d.get(), "EscapedFullServiceName", Str(p.udid + "._apple-mobdev2._tcp.local."));
    plist_dict_set_item(d.get(), "InterfaceIndex", plist_new_uint(1));
    plist_dict_set_item(d.get(), "NetworkAddress", Data(std::string_view(reinterpret_cast<const char*>(addr), sizeof addr)));
  } else {
    plist_dict_set_item(d.get(), "ConnectionSpeed", plist_new_uint(480000000));
    // Derived from the mux id so that phones with different ids get different locations: id 3
    // gives 0x30000.
    plist_dict_set_item(d.get(), "LocationID", plist_new_uint(static_cast<uint64_t>(p.mux_id) << 16));
    plist_dict_set_item(d.get(), "ProductID", plist_new_uint(0x12a8));
    plist_dict_set_item(d.get(), "USBSerialNumber", Str(p.udid));
  }
  plist_dict_set_item(d.get(), "SerialNumber", Str(p.udid));
  return d;
}

// The message for a phone that is present, used both for the entries of ListDevices and for the
// events of ServeListen. DeviceID stands at the top level and again inside Properties.
Plist Attached(const EmuPhone& p) {
  Plist m(plist_new_dict());
  plist_dict_set_item(m.get(), "DeviceID", plist_new_uint(static_cast<uint64_t>(p.mux_id)));
  plist_dict_set_item(m.get(), "MessageType", Str("Attached"));
  plist_dict_set_item(m.get(), "Properties", Properties(p).release());
  return m;
}

// The device list's entries: each plugged phone under its mux id, and a USB phone that is also on Wi-Fi a second
// time as a Network device under its Wi-Fi id (whether or not its cable is in), as usbmuxd lists one entry per
// connection.
std::vector<EmuPhone> PluggedPhones(const std::string& home) {
  // When the state cannot be loaded, callers see an empty list, the same as no phone being
  // present.
  auto st = Store(home).LoadState();
  if (!st) {
    base::Logf(kTag, "state: {}", st.error().message());
    return {};
  }
  std::vector<EmuPhone> out;
  for (auto& p : st->phones) {
    // A phone with mux id 3 and Wi-Fi id 7 gives entry 7 (Network) and, while plugged, entry 3
    // (USB). The Wi-Fi copy must be made before `p` is moved from below.
    if (p.connection_type == "USB" && p.wifi_mux_id > 0) {
      EmuPhone wifi = p;
      wifi.connection_type = "Network";
      wifi.mux_id = p.wifi_mux_id;
      out.push_back(std::move(wifi));
    }
    if (p.plugged && p.mux_id > 0) out.push_back(std::move(p));
  }
  return out;
}

// The ids a connection may be attached to. USB and Wi-Fi have separate ids, so pulling the cable
// removes the USB id and leaves connections made over Wi-Fi alone.
std::set<int> ListedIds(const std::string& home) {
  std::set<int> ids;
  for (const auto& p : PluggedPhones(home)) ids.insert(p.mux_id);
  return ids;
}

// Connects to a port on the loopback address; returns the descriptor, which the caller must close,
// or -1 on failure.
int DialLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until both sides have finished sending (each end passed on as a half close).
void Relay(int a, int b) {
  char buf[64 * 1024];
  bool open[2] = {true, true};  // a->b, b->a
  const int fds[2] = {a, b};
  while (open[0] || open[1]) {
    pollfd p[2];
    int n = 0;
    int dir[2];
    // Polls just the directions still open. A finished source stays readable at its end, so
    // keeping it in the set would make poll return at once, over and over. dir[] maps each poll
    // slot back to its direction.
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      p[n] = {fds[i], POLLIN, 0};
      dir[n++] = i;
    }
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int k = 0; k < n; ++k) {
      // POLLHUP and POLLERR go to recv as well, which returns remaining data, the end of the
      // stream or the error.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = fds[dir[k]], to = fds[1 - dir[k]];
      ssize_t r = ::recv(from, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      // At the end of one side, its peer gets a half close and the other direction keeps running:
      // a client that has sent its whole request can still receive the answer. A real error ends
      // both directions.
      if (r <= 0) {
        if (r < 0) return;
        ::shutdown(to, SHUT_WR);
        open[dir[k]] = false;
        continue;
      }
      // send may take just part of the buffer, so the rest is sent again from `off`.
      for (ssize_t off = 0; off < r;) {
        ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(r - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

}  // namespace

UsbmuxServer::UsbmuxServer(std::string home, std::string socket_path)
    : home_(std::move(home)), socket_path_(std::move(socket_path)) {}

// Stop shuts the connections down first, so the threads joined by Reap can finish. The descriptors
// are closed last, when no thread is left.
UsbmuxServer::~UsbmuxServer() {
  Stop();
  Reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

base::Status UsbmuxServer::Listen() {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero: with Linux's 108 bytes, the longest path
  // accepted has 107 characters.
  if (socket_path_.empty() || socket_path_.size() >= sizeof a.sun_path) {
    return base::Fail(base::Errorf("socket path \"{}\" is empty or too long", socket_path_));
  }
  std::memcpy(a.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  // Stop writes to this pipe to wake the poll in Serve.
  if (::pipe2(wake_, O_CLOEXEC) < 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  ::unlink(socket_path_.c_str());
  // bind fails if the path exists, so a socket file left behind by an earlier run is removed
  // first.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    return base::Fail(base::Error::FromErrno(errno, "bind " + socket_path_));
  }
  if (::listen(listen_fd_, 64) < 0) return base::Fail(base::Error::FromErrno(errno, "listen " + socket_path_));
  return {};
}

// The accept loop. Its poll times out every 250 ms, so finished threads are reaped and unplugged
// phones noticed without any client activity.
void UsbmuxServer::Serve() {
  auto nextCheck = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(kDetachCheck.count())) < 0 && errno != EINTR) break;
    // The byte written by Stop is not read back, so the pipe stays readable and this check cannot
    // miss it.
    if (p[1].revents) break;
    Reap(false);
    // poll also returns early for each new client; the separate deadline keeps a burst of clients
    // from reading the state file once per connection.
    if (auto now = std::chrono::steady_clock::now(); now >= nextCheck) {
      DropDetached();
      nextCheck = now + kDetachCheck;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // Stop may have run since the poll. As both sides hold mu_, a new descriptor is either in
    // open_fds_ in time for Stop to shut it down, or it is closed here.
    if (stopping_) {
      ::close(fd);
      break;
    }
    if (workers_.size() >= kMaxConnections) {
      base::Logf(kTag, "too many connections ({}), closing a new one", workers_.size());
      ::close(fd);
      continue;
    }
    open_fds_.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The order matters: the descriptor leaves open_fds_ before it is closed, because accept may
    // hand out the same number at once. `done` is set last, so Reap joins a thread that has
    // nothing left to do but exit.
    workers_.push_back({std::thread([this, fd, done] {
                          HandleClient(fd);
                          Untrack(fd);
                          ::close(fd);
                          done->store(true);
                        }),
                        done});
  }
  Reap(true);
  ::unlink(socket_path_.c_str());
}

// Can be called repeatedly; calls after the first do nothing. The descriptors are shut down and
// not closed, since their threads still own them: blocked reads and polls return, and each thread
// then cleans up after itself.
void UsbmuxServer::Stop() {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  stopping_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

// Joins the finished threads, or with `all` every thread, waiting for those still running.
void UsbmuxServer::Reap(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: a thread on its way out takes mu_ in Untrack, and waiting for it
  // while holding mu_ would deadlock.
  for (auto& w : finished) w.thread.join();
}

// Registers a descriptor for Stop to shut down. False means Stop has already run and would not see
// it, so the caller must close it and give up.
bool UsbmuxServer::Track(int fd) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  open_fds_.insert(fd);
  return true;
}

void UsbmuxServer::Untrack(int fd) {
  std::lock_guard lk(mu_);
  open_fds_.erase(fd);
}

// Ties a descriptor to the mux id it was connected through, so DropDetached can shut it down when
// that id leaves the device list.
void UsbmuxServer::Attach(int fd, int mux_id) {
  std::lock_guard lk(mu_);
  device_fds_[fd] = mux_id;
}

void UsbmuxServer::Detach(int fd) {
  std::lock_guard lk(mu_);
  device_fds_.erase(fd);
}

// Shuts down the connections whose device is no longer listed. With no connection attached, it
// returns before reading the state.
void UsbmuxServer::DropDetached() {
  {
    std::lock_guard lk(mu_);
    if (device_fds_.empty()) return;
  }
  // Read outside the lock: a connection made meanwhile is to a listed device, or is refused.
  const std::set<int> listed = ListedIds(home_);
  std::set<int> dropped;
  std::lock_guard lk(mu_);
  for (auto it = device_fds_.begin(); it != device_fds_.end();) {
    if (listed.contains(it->second)) {
      ++it;
      continue;
    }
    // Its owner still holds the descriptor open (it leaves this map before closing it), so this cannot reach a
    // reused one.
    ::shutdown(it->first, SHUT_RDWR);
    // A set, so a device with several connections is logged once.
    dropped.insert(it->second);
    it = device_fds_.erase(it);
  }
  for (int id : dropped) base::Logf(kTag, "device {} detached: its connections are closed", id);
}

// Reserves a port on which the phone will offer the service. lockdown gets it through the callback
// in Connect, and the client's next Connect to that port claims it with TakeService.
base::Result<int> UsbmuxServer::StartService(const std::string& udid, const std::string& service) {
  auto phone = FindPhone(Store(home_), udid);
  if (!phone) return base::Fail(phone.error());
  std::lock_guard lk(mu_);
  // The counter wraps from 65000 to 49152, a range of 15849 ports, so 20000 tries pass over all of
  // it at least once before giving up.
  for (int tries = 0; tries < 20000; ++tries) {
    int port = next_service_port_++;
    if (next_service_port_ > 65000) next_service_port_ = 49152;
    auto key = std::make_pair(udid, port);
    // Connect looks at lockdown and reserved services before device_ports, so a reservation on one
    // of those ports would hide the phone's own mapping or never be reached.
    if (port == kLockdownPort || phone->device_ports.contains(port) || services_.contains(key)) continue;
    services_[key] = service;
    service_order_.push_back(key);
    // The 65th pending reservation pushes out the oldest. services_ and service_order_ hold the
    // same keys and must change together.
    if (service_order_.size() > kMaxPendingServices) {
      services_.erase(service_order_.front());
      service_order_.erase(service_order_.begin());
    }
    return port;
  }
  return base::Fail(base::Error("no free service port"));
}

// Claims a reservation, which works once: a second Connect to the same port gets an empty string
// and is looked up in device_ports instead.
std::string UsbmuxServer::TakeService(const std::string& udid, int port) {
  std::lock_guard lk(mu_);
  auto key = std::make_pair(udid, port);
  auto it = services_.find(key);
  if (it == services_.end()) return "";
  std::string service = it->second;
  services_.erase(it);
  std::erase(service_order_, key);
  return service;
}

// Reads requests one after another. Returning ends the connection, as the thread in Serve then
// closes the descriptor.
void UsbmuxServer::HandleClient(int fd) {
  Stream s(fd);
  for (;;) {
    uint32_t hdr[4];
    if (auto st = s.ReadFull(hdr, sizeof hdr); !st) {
      if (!base::Is(st.error(), base::kEndOfStream)) base::Logf(kTag, "client: {}", st.error().message());
      return;
    }
    const uint32_t length = le32toh(hdr[0]), message = le32toh(hdr[2]), tag = le32toh(hdr[3]);
    // The lower bound is tested first because the subtraction is unsigned: a length of 10 would
    // wrap to a huge payload size. A length of 316 leaves 300 bytes of payload.
    if (length < sizeof hdr || length - sizeof hdr > kMaxUsbmuxPayload) {
      base::Logf(kTag, "client: bad header (length {}), closing", length);
      return;
    }
    std::string payload(length - sizeof hdr, '\0');
    if (auto st = s.ReadFull(payload.data(), payload.size()); !st) {
      base::Logf(kTag, "client: {}", st.error().message());
      return;
    }
    if (message != kPlistMessage) {
      base::Logf(kTag, "client: message type {} not supported, closing", message);
      (void)SendResult(s, tag, kResultBadVersion);
      return;
    }
    auto msg = ParsePlist(payload);
    std::optional<std::string> type = msg ? DictString(msg->get(), "MessageType") : std::nullopt;
    if (!type) {
      base::Logf(kTag, "client: not a usbmuxd request, closing");
      (void)SendResult(s, tag, kResultBadCommand);
      return;
    }
    base::Status st;
    if (*type == "ListDevices") {
      Plist r(plist_new_dict());
      Plist list(plist_new_array());
      for (const auto& p : PluggedPhones(home_)) plist_array_append_item(list.get(), Attached(p).release());
      plist_dict_set_item(r.get(), "DeviceList", list.release());
      st = SendPlist(s, tag, r.get());
    } else if (*type == "Listen") {
      // The OK must come before the first event. From then on the connection carries just attach
      // and detach events, so it does not return to the request loop.
      if (auto r = SendResult(s, tag, kResultOK); !r) return;
      ServeListen(s);
      return;
    } else if (*type == "Connect") {
      Connect(s, tag, msg->get());
      return;
    } else if (*type == "ReadBUID") {
      auto buid = SystemBUID(home_);
      if (!buid) {
        base::Logf(kTag, "ReadBUID: {}", buid.error().message());
        st = SendResult(s, tag, kResultBadCommand);
      } else {
        Plist r(plist_new_dict());
        plist_dict_set_item(r.get(), "BUID", Str(*buid));
        st = SendPlist(s, tag, r.get());
      }
    } else if (*type == "ReadPairRecord" || *type == "SavePairRecord" || *type == "DeletePairRecord") {
      st = PairRecord(s, tag, *type, msg->get());
    } else {
      base::Logf(kTag, "client: unknown request {}", *type);
      st = SendResult(s, tag, kResultBadCommand);
    }
    // A failed request is answered with a result number and the loop continues; `st` is false when
    // the reply itself could not be sent.
    if (!st) return;
  }
}

base::Status UsbmuxServer::PairRecord(Stream& s, uint32_t tag, const std::string& type, plist_t msg) {
  std::string udid = DictString(msg, "PairRecordID").value_or("");
  // The UDID becomes part of a file name, so it is checked before any record is touched.
  if (!ValidUDID(udid)) return SendResult(s, tag, kResultBadCommand);
  Store store(home_);
  // May fail for a UDID the emulator does not know. Saving and deleting then work on the record
  // file alone, while reading reports no record.
  auto phone = FindPhone(store, udid);
  if (type == "ReadPairRecord") {
    // The state decides and not the file: a record still on disk is not handed out while the phone
    // is marked unpaired.
    auto data = phone && phone->paired ? ReadPairRecordData(home_, udid) : base::Result<std::string>(base::Fail(base::Error("unpaired")));
    if (!data) return SendResult(s, tag, kResultBadDevice);
    Plist r(plist_new_dict());
    plist_dict_set_item(r.get(), "PairRecordData", Data(*data));
    return SendPlist(s, tag, r.get());
  }
  if (type == "SavePairRecord") {
    auto data = DictData(msg, "PairRecordData");
    if (!data) return SendResult(s, tag, kResultBadCommand);
    auto st = SavePairRecordData(home_, udid, *data);
    // The phone is marked paired after its record is written, so a failed write does not leave it
    // paired without a record.
    if (st && phone) {
      st = UpdatePhone(store, udid, [](EmuPhone& p) -> base::Status {
        p.paired = true;
        return {};
      });
    }
    if (!st) base::Logf(kTag, "SavePairRecord {}: {}", udid, st.error().message());
    base::Logf(kTag, "pair record of {} saved", udid);
    return SendResult(s, tag, st ? kResultOK : kResultBadCommand);
  }
  // For a known phone, the paired mark must go along with the record; an unknown one has just the
  // file.
  auto st = phone ? UnpairPhone(home_, udid) : RemovePairRecord(home_, udid);
  if (!st) base::Logf(kTag, "DeletePairRecord {}: {}", udid, st.error().message());
  return SendResult(s, tag, st ? kResultOK : kResultBadCommand);
}

// Reports changes by comparing the device list with the one last announced. `known` starts empty,
// so the first round announces all phones present. If id 3 is replaced by id 4, the client gets
// Detached 3 and then Attached 4. The tag is 0, as these messages answer no request.
void UsbmuxServer::ServeListen(Stream& s) {
  std::map<int, EmuPhone> known;  // mux id -> phone announced
  for (;;) {
    std::map<int, EmuPhone> now;
    for (auto& p : PluggedPhones(home_)) now.emplace(p.mux_id, std::move(p));
    for (const auto& [id, p] : known) {
      if (now.contains(id)) continue;
      Plist m(plist_new_dict());
      plist_dict_set_item(m.get(), "DeviceID", plist_new_uint(static_cast<uint64_t>(id)));
      plist_dict_set_item(m.get(), "MessageType", Str("Detached"));
      if (!SendPlist(s, 0, m.get())) return;
    }
    for (const auto& [id, p] : now) {
      if (known.contains(id)) continue;
      if (!SendPlist(s, 0, Attached(p).get())) return;
    }
    known = std::move(now);
    // The client sends nothing more on a listening socket: readable means it closed (or Stop shut it down).
    pollfd pf{s.fd(), POLLIN, 0};
    // Doubles as the pause between two looks at the device list and as the watch for the client
    // closing.
    int r = ::poll(&pf, 1, 250);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      char buf[256];
      ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
    }
  }
}

// Turns the client connection into a connection to a port of the phone: lockdown, a reserved
// service or a relayed local port, tried in that order. The result number is sent first, and after
// an OK the same socket carries the bytes of that service.
void UsbmuxServer::Connect(Stream& s, uint32_t tag, plist_t msg) {
  auto dev = DictUint(msg, "DeviceID");
  auto port_be = DictUint(msg, "PortNumber");
  if (!dev || !port_be) {
    (void)SendResult(s, tag, kResultBadCommand);
    return;
  }
  // libusbmuxd sends the port in network byte order inside the integer, as usbmuxd expects.
  const int port = ntohs(static_cast<uint16_t>(*port_be));
  std::optional<EmuPhone> phone;
  // Compares the id of the connection, not the phone: a phone on USB and Wi-Fi is found under
  // either id, and the attachment follows the one the client chose.
  for (auto& p : PluggedPhones(home_)) {
    if (static_cast<uint64_t>(p.mux_id) == *dev) phone = std::move(p);
  }
  if (!phone) {
    base::Logf(kTag, "connect to device {} port {}: no such device", *dev, port);
    (void)SendResult(s, tag, kResultBadDevice);
    return;
  }
  // A connection lives as long as the attachment it was made over: a phone plugged out drops them all.
  Attach(s.fd(), phone->mux_id);
  // Detaches on every return path below, which is before the thread in Serve closes the
  // descriptor.
  struct Detacher {
    UsbmuxServer* server;
    int fd;
    ~Detacher() { server->Detach(fd); }
  } detach_client{this, s.fd()};
  const PhoneRef ref{home_, phone->udid};
  std::string service = port == kLockdownPort ? "lockdown" : TakeService(phone->udid, port);
  if (!service.empty()) {
    if (!SendResult(s, tag, kResultOK)) return;
    base::Status st;
    // lockdown receives a callback, through which it reserves ports for the services the client
    // starts on this phone.
    if (service == "lockdown") {
      st = ServeLockdown(s, ref, [&](const std::string& name) { return StartService(phone->udid, name); });
    } else if (service == kInstallationProxy) {
      st = ServeInstallationProxy(s, ref);
    } else {
      st = ServeImageMounter(s, ref);
    }
    if (!st) base::Logf(kTag, "{} {}: {}", phone->udid, service, st.error().message());
    return;
  }
  auto mapped = phone->device_ports.find(port);
  // An unmapped port and a local port that refuses both give -1, and the client sees a refused
  // connection in either case.
  int up = mapped == phone->device_ports.end() ? -1 : DialLocal(mapped->second);
  if (up < 0) {
    base::Logf(kTag, "connect to {} port {}: refused", phone->udid, port);
    (void)SendResult(s, tag, kResultConnRefused);
    return;
  }
  if (!Track(up)) {
    ::close(up);
    return;
  }
  // The local side is attached too, so unplugging the phone shuts down both ends and Relay
  // returns.
  Attach(up, phone->mux_id);
  if (SendResult(s, tag, kResultOK)) {
    base::Logf(kTag, "connect to {} port {}: relaying to 127.0.0.1:{}", phone->udid, port, mapped->second);
    Relay(s.fd(), up);
  }
  // The descriptor leaves both sets before it is closed, for the same reason as the client's.
  Detach(up);
  Untrack(up);
  ::close(up);
}

}  // namespace nolvo::emulator::iphone
