/*
 * Keeps the emulated simulators, iPhones, host faults and accounts in one JSON file, and boots and
 * shuts down simulators on top of it. Reads take a shared file lock; changes go through
 * UpdateState, which holds the exclusive lock while it parses the file, lets a callback edit the
 * parsed copy and renames a finished temporary over the old file. Nothing is cached between calls,
 * so separate processes can share the state. A callback must not call the store again: each call
 * locks through a new descriptor and would wait for the lock its own caller holds. Boot and
 * shutdown save the state first, then handle displays and processes with the lock released.
 */
#include "emulator/state/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/env.h"
#include "emulator/display/display.h"
#include "emulator/video/screen.h"

namespace nolvo::emulator {

// The pointer aims into apps, so it lasts only until that vector changes or the device goes away.
// Null when no app has the bundle id; of duplicates the first wins.
const EmuApp* EmuDevice::FindApp(const std::string& bundle_id) const {
  for (const auto& a : apps) {
    if (a.bundle_id == bundle_id) return &a;
  }
  return nullptr;
}

// The keys must match those DeviceFromJson reads. An app's team is not written here; only the apps
// of phones keep theirs across a save.
base::OrderedJson ToJson(const EmuDevice& d) {
  base::OrderedJson apps = base::OrderedJson::array();
  for (const auto& a : d.apps) apps.push_back({{"bundleId", a.bundle_id}, {"name", a.name}, {"type", a.type}});
  return {{"udid", d.udid},       {"name", d.name},     {"runtime", d.runtime},
          {"deviceType", d.device_type}, {"state", d.state},   {"isAvailable", d.available},
          {"width", d.width},     {"height", d.height}, {"timeZone", d.time_zone},
          {"busyScreen", d.busy_screen}, {"apps", apps}, {"runnerPids", d.runner_pids}};
}

// Fields are read straight into d, and apps is set aside raw to be parsed once the other fields
// have passed. A failure drops the whole device, so no half-read one reaches the caller.
base::Result<EmuDevice> DeviceFromJson(const base::Json& j) {
  EmuDevice d;
  std::optional<base::Json> apps;
  auto st = base::JsonFields(j)
                .Str("udid", d.udid)
                .Str("name", d.name)
                .Str("runtime", d.runtime)
                .Str("deviceType", d.device_type)
                .Str("state", d.state)
                .Bool("isAvailable", d.available)
                .Int("width", d.width)
                .Int("height", d.height)
                .Str("timeZone", d.time_zone)
                .Bool("busyScreen", d.busy_screen)
                .Raw("apps", apps)
                .With("runnerPids",
                      [&](const base::Json& v) -> base::Status {
                        if (!v.is_array()) return base::Fail(base::Error("runnerPids is not an array"));
                        for (const auto& p : v) {
                          if (!p.is_number_integer()) return base::Fail(base::Error("runnerPids holds a non-integer"));
                          d.runner_pids.push_back(p.get<pid_t>());
                        }
                        return {};
                      })
                .Finish();
  if (!st) return base::Fail(st.error());
  // An apps value that is not an array is passed over and leaves the list empty, while one bad
  // entry inside an array fails the device.
  if (apps && apps->is_array()) {
    for (const auto& a : *apps) {
      EmuApp app;
      if (auto s = base::JsonFields(a).Str("bundleId", app.bundle_id).Str("name", app.name).Str("type", app.type).Finish();
          !s) {
        return base::Fail(s.error());
      }
      d.apps.push_back(app);
    }
  }
  return d;
}

const EmuApp* EmuPhone::FindApp(const std::string& bundle_id) const {
  for (const auto& a : apps) {
    if (a.bundle_id == bundle_id) return &a;
  }
  return nullptr;
}

namespace {

base::OrderedJson AppsToJson(const std::vector<EmuApp>& apps) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& a : apps) {
    base::OrderedJson app{{"bundleId", a.bundle_id}, {"name", a.name}, {"type", a.type}};
    // Written only when set, so an app without a team has the same three keys as a simulator's
    // app.
    if (!a.team.empty()) app["team"] = a.team;
    out.push_back(app);
  }
  return out;
}

// Appends to out. A value that is not an array counts as no apps; on a bad entry, out keeps the
// apps read before it, and the caller is expected to discard them, as PhoneFromJson does.
base::Status AppsFromJson(const base::Json& j, std::vector<EmuApp>& out) {
  if (!j.is_array()) return {};
  for (const auto& a : j) {
    EmuApp app;
    if (auto s = base::JsonFields(a)
                     .Str("bundleId", app.bundle_id)
                     .Str("name", app.name)
                     .Str("type", app.type)
                     .Str("team", app.team)
                     .Finish();
        !s) {
      return s;
    }
    out.push_back(app);
  }
  return {};
}

}  // namespace

base::OrderedJson ToJson(const EmuPhone& p) {
  base::OrderedJson ports = base::OrderedJson::object();
  // JSON object keys are text, so a device port becomes a decimal string: 8100 mapped to 40001 is
  // saved as "8100": 40001, and PhoneFromJson turns the key back into a number.
  for (const auto& [dev, host] : p.device_ports) ports[std::to_string(dev)] = host;
  return {{"udid", p.udid},
          {"name", p.name},
          {"productVersion", p.product_version},
          {"productType", p.product_type},
          {"connectionType", p.connection_type},
          {"muxId", p.mux_id},
          {"wifiMuxId", p.wifi_mux_id},
          {"plugged", p.plugged},
          {"paired", p.paired},
          {"revoked", p.revoked},
          {"developerMode", p.developer_mode},
          {"ddiMounted", p.ddi_mounted},
          {"locked", p.locked},
          {"lockdownUnreadable", p.lockdown_unreadable},
          {"width", p.width},
          {"height", p.height},
          {"apps", AppsToJson(p.apps)},
          {"untrustedTeams", p.untrusted_teams},
          {"devicePorts", ports}};
}

base::Result<EmuPhone> PhoneFromJson(const base::Json& j) {
  EmuPhone p;
  std::optional<base::Json> apps;
  auto st = base::JsonFields(j)
                .Str("udid", p.udid)
                .Str("name", p.name)
                .Str("productVersion", p.product_version)
                .Str("productType", p.product_type)
                .Str("connectionType", p.connection_type)
                .Int("muxId", p.mux_id)
                .Int("wifiMuxId", p.wifi_mux_id)
                .Bool("plugged", p.plugged)
                .Bool("paired", p.paired)
                .Bool("revoked", p.revoked)
                .Bool("developerMode", p.developer_mode)
                .Bool("ddiMounted", p.ddi_mounted)
                .Bool("locked", p.locked)
                .Bool("lockdownUnreadable", p.lockdown_unreadable)
                .Int("width", p.width)
                .Int("height", p.height)
                .Raw("apps", apps)
                .With("untrustedTeams",
                      [&](const base::Json& v) -> base::Status {
                        if (!v.is_array()) return base::Fail(base::Error("untrustedTeams is not an array"));
                        for (const auto& t : v) {
                          // Entries that are not strings are skipped, unlike in runnerPids, where
                          // a wrong type fails the read.
                          if (t.is_string()) p.untrusted_teams.push_back(t.get<std::string>());
                        }
                        return {};
                      })
                .With("devicePorts",
                      [&](const base::Json& v) -> base::Status {
                        if (!v.is_object()) return base::Fail(base::Error("devicePorts is not an object"));
                        for (const auto& item : v.items()) {
                          const std::string& k = item.key();
                          const auto& host = item.value();
                          int dev = 0;
                          try {
                            // stoi throws when the key has no leading number or does not fit an
                            // int; catching it turns a bad file into an ordinary error instead of
                            // an exception that leaves the store.
                            dev = std::stoi(k);
                          } catch (const std::exception&) {
                            return base::Fail(base::Errorf("devicePorts: bad device port \"{}\"", k));
                          }
                          if (!host.is_number_integer()) return base::Fail(base::Errorf("devicePorts[{}] is not a port", k));
                          p.device_ports[dev] = host.get<int>();
                        }
                        return {};
                      })
                .Finish();
  if (!st) return base::Fail(st.error());
  if (apps) {
    if (auto s = AppsFromJson(*apps, p.apps); !s) return base::Fail(s.error());
  }
  return p;
}

// A variable that is set but empty counts as unset. The override is used exactly as given, while
// HOME gets the directory name appended: /home/u gives /home/u/.nolvo-emulator, and with neither
// set the result is /tmp/.nolvo-emulator.
std::string EmulatorHome() {
  if (const char* h = std::getenv("NOLVO_EMULATOR_HOME"); h && *h) return h;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.nolvo-emulator";
}

std::vector<EmuApp> DefaultSystemApps() {
  return {{"com.apple.Preferences", "Settings", "System"},
          {"com.apple.mobilesafari", "Safari", "System"},
          {"com.apple.mobileslideshow", "Photos", "System"}};
}

std::string NewUDID() {
  std::random_device rd;
  // Two 32-bit draws make one 64-bit seed. The cast comes before the shift because shifting a
  // 32-bit value by 32 is undefined.
  std::mt19937_64 g((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  std::uint64_t a = g(), b = g();
  // The 128 random bits are cut into groups of 8-4-4-4-12 hex digits: a gives the first three, b
  // the last two (its top 16 bits, then its low 48). With a = 0x1122334455667788 the text starts
  // 11223344-5566-7788.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                     b & 0xFFFFFFFFFFFFull);
}

std::string NewPhoneUDID() {
  std::random_device rd;
  std::mt19937_64 g((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  // Zero padding keeps the length at 25 characters whatever the number: 0x1F gives
  // 00008110-000000000000001F.
  return fmt::format("00008110-{:016X}", g());
}

EmuApp RunnerApp() { return {kRunnerBundleId, "WebDriverAgentRunner-Runner", "User"}; }

std::vector<EmuApp> DefaultPhoneApps() {
  auto apps = DefaultSystemApps();
  apps.push_back(RunnerApp());
  return apps;
}

// On success the caller owns the returned descriptor, and closing it is what releases the lock.
// Even a shared lock for reading creates the home directory and the lock file when they do not
// exist.
base::Result<int> Store::Lock(bool exclusive) const {
  std::error_code ec;
  std::filesystem::create_directories(home_, ec);
  if (ec) return base::Fail(base::Errorf("emulator state: create {}: {}", home_, ec.message()));
  // The lock has a file of its own because the state file is replaced by rename: a lock on that
  // one would stay with the old inode, and the next process would lock the new file without
  // waiting.
  std::string path = home_ + "/simulators.lock";
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock after this process closed its own copy.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "emulator state: open " + path));
  // flock blocks until the lock is free; a signal can interrupt the wait, and then it is simply
  // tried again.
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) < 0) {
    if (errno != EINTR) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err, "emulator state: lock " + path));
    }
  }
  return fd;
}

namespace {

base::OrderedJson FaultsToJson(const HostFaults& f) {
  return {{"simctlListHang", f.simctl_list_hang},
          {"runnerStartDelayMs", f.runner_start_delay_ms},
          {"runnerStartDelayLaunches", f.runner_start_delay_launches},
          {"clears", f.clears}};
}

base::Status FaultsFromJson(const base::Json& j, HostFaults& f) {
  return base::JsonFields(j)
      .Bool("simctlListHang", f.simctl_list_hang)
      .Int("runnerStartDelayMs", f.runner_start_delay_ms)
      .Int("runnerStartDelayLaunches", f.runner_start_delay_launches)
      .Int("clears", f.clears)
      .Finish();
}

}  // namespace

// The caller must hold the lock. A file that cannot be opened, as before the first write, reads as
// an empty state. One bad device or phone fails the whole read, which also stops UpdateState from
// writing the file back without that record.
base::Result<HostState> Store::ReadLocked() const {
  std::ifstream in(file());
  if (!in) return HostState{};
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = base::ParseJson(ss.str());
  if (!j) return base::Fail(base::Wrap(j.error(), "emulator state: " + file()));
  HostState out;
  // Here and below, a top-level member that is absent or of the wrong type is skipped and leaves
  // its default.
  if (const auto* devs = base::JsonMember(*j, "devices"); devs && devs->is_array()) {
    for (const auto& d : *devs) {
      auto dev = DeviceFromJson(d);
      if (!dev) return base::Fail(base::Wrap(dev.error(), "emulator state: " + file()));
      out.devices.push_back(std::move(*dev));
    }
  }
  if (const auto* f = base::JsonMember(*j, "faults"); f && f->is_object()) {
    if (auto st = FaultsFromJson(*f, out.faults); !st) return base::Fail(base::Wrap(st.error(), "emulator state: " + file()));
  }
  if (const auto* phones = base::JsonMember(*j, "phones"); phones && phones->is_array()) {
    for (const auto& p : *phones) {
      auto phone = PhoneFromJson(p);
      if (!phone) return base::Fail(base::Wrap(phone.error(), "emulator state: " + file()));
      out.phones.push_back(std::move(*phone));
    }
  }
  if (const auto* last = base::JsonMember(*j, "lastMuxId"); last && last->is_number_integer()) {
    out.last_mux_id = last->get<int>();
  }
  if (const auto* acc = base::JsonMember(*j, "accounts"); acc && acc->is_array()) {
    for (const auto& t : *acc) {
      if (t.is_string()) out.accounts.push_back(t.get<std::string>());
    }
  }
  return out;
}

// Ids only go up, so that of a removed phone is not handed out again, provided the state is saved
// through UpdateState. With last_mux_id 3 and one phone holding 5 and 6, the result is 7; once
// that phone is deleted, the next is 8.
int HostState::NextMuxId() {
  for (const auto& p : phones) last_mux_id = std::max({last_mux_id, p.mux_id, p.wifi_mux_id});
  return ++last_mux_id;
}

base::Result<HostState> Store::LoadState() const {
  auto fd = Lock(false);
  if (!fd) return base::Fail(fd.error());
  // The result is kept until the descriptor is closed, so the lock is released whether or not the
  // read succeeded.
  auto r = ReadLocked();
  ::close(*fd);
  return r;
}

base::Result<std::vector<EmuDevice>> Store::Load() const {
  auto st = LoadState();
  if (!st) return base::Fail(st.error());
  return std::move(st->devices);
}

// Returns a copy taken under the lock; the stored device may change right after. An unknown UDID
// gives kNotExist, which tells it apart from a failed read.
base::Result<EmuDevice> Store::Find(const std::string& udid) const {
  auto all = Load();
  if (!all) return base::Fail(all.error());
  for (auto& d : *all) {
    if (d.udid == udid) return d;
  }
  return base::Fail(base::Error(base::kNotExist, fmt::format("no emulated simulator with UDID {}", udid)));
}

// The callback sees only the simulators, but the whole state is read and written back, so phones,
// faults and accounts survive.
base::Status Store::Update(const std::function<base::Status(std::vector<EmuDevice>&)>& fn) const {
  return UpdateState([&](HostState& s) { return fn(s.devices); });
}

// Reading, editing and replacing happen under one exclusive lock, so concurrent updates cannot
// overwrite each other's changes. An error from fn is returned as it is and nothing is written.
base::Status Store::UpdateState(const std::function<base::Status(HostState&)>& fn) const {
  auto fd = Lock(true);
  if (!fd) return base::Fail(fd.error());
  // Closes the descriptor on every return path, and on success only after the rename, so the next
  // holder of the lock reads the new file.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{*fd};
  auto state = ReadLocked();
  if (!state) return base::Fail(state.error());
  if (auto st = fn(*state); !st) return st;
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& d : state->devices) arr.push_back(ToJson(d));
  // The document is rebuilt from HostState, not patched: a new top-level member must be added both
  // here and in ReadLocked, or the next update drops it from the file.
  base::OrderedJson doc{{"devices", arr}};
  if (state->faults != HostFaults{}) doc["faults"] = FaultsToJson(state->faults);
  // Written only when there are phones, so a simulators-only file stays as it was.
  if (!state->phones.empty()) {
    base::OrderedJson phones = base::OrderedJson::array();
    for (const auto& p : state->phones) phones.push_back(ToJson(p));
    doc["phones"] = phones;
  }
  // Independent of the phones, so the counter outlives the last one removed.
  if (state->last_mux_id > 0) doc["lastMuxId"] = state->last_mux_id;
  if (!state->accounts.empty()) doc["accounts"] = state->accounts;
  std::string text = doc.dump(2) + "\n";
  // Next to the state file, hence on the same filesystem, where rename replaces the target in one
  // step and a crash before it leaves the old file whole.
  std::string tmp = fmt::format("{}.tmp.{}", file(), ::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    // Flushed before the check, because a full disk may show only when the buffered text is really
    // written. The enclosing block closes the stream before the rename.
    out.flush();
    if (!out) return base::Fail(base::Errorf("emulator state: write {}", tmp));
  }
  if (::rename(tmp.c_str(), file().c_str()) < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(err, "emulator state: replace " + file()));
  }
  return {};
}

namespace {

base::Error NoPhone(const std::string& udid) {
  return base::Error(base::kNotExist, fmt::format("no emulated iPhone with UDID {}", udid));
}

}  // namespace

base::Result<EmuPhone> FindPhone(const Store& store, const std::string& udid) {
  auto st = store.LoadState();
  if (!st) return base::Fail(st.error());
  for (auto& p : st->phones) {
    // Moving is fine because st is a private copy that ends with this call.
    if (p.udid == udid) return std::move(p);
  }
  return base::Fail(NoPhone(udid));
}

// fn runs under the exclusive lock on the one matching phone. An unknown UDID fails inside the
// update, so the file is not rewritten.
base::Status UpdatePhone(const Store& store, const std::string& udid, const std::function<base::Status(EmuPhone&)>& fn) {
  return store.UpdateState([&](HostState& s) -> base::Status {
    for (auto& p : s.phones) {
      if (p.udid == udid) return fn(p);
    }
    return base::Fail(NoPhone(udid));
  });
}

base::Status SetPhoneDevicePort(const Store& store, const std::string& udid, int device_port, int host_port) {
  // Checked before the lock is taken, so a bad port never reaches the state.
  if (device_port < 1 || device_port > 65535 || host_port < 1 || host_port > 65535) {
    return base::Fail(base::Errorf("device port {} -> host port {}: ports are 1 to 65535", device_port, host_port));
  }
  return UpdatePhone(store, udid, [&](EmuPhone& p) -> base::Status {
    // Replaces an earlier mapping of the same device port, so the newest runner gets the
    // connections.
    p.device_ports[device_port] = host_port;
    return {};
  });
}

// A positive host_port removes the mapping only if it still leads there. If 8100 went to 40001 and
// a newer runner changed it to 40002, the old runner's call with 40001 leaves the new mapping
// alone. Zero or less removes whatever is mapped, and having nothing to remove is a success.
base::Status ClearPhoneDevicePort(const Store& store, const std::string& udid, int device_port, int host_port) {
  return UpdatePhone(store, udid, [&](EmuPhone& p) -> base::Status {
    auto it = p.device_ports.find(device_port);
    if (it != p.device_ports.end() && (host_port <= 0 || it->second == host_port)) p.device_ports.erase(it);
    return {};
  });
}

// The state check and the recording are one update, so a shutdown cannot fall between them: either
// it finds the pid and kills the runner, or the runner finds the simulator not booted and gets an
// error. A UDID with no device records nothing and still succeeds.
base::Status RegisterRunner(const Store& store, const std::string& udid, pid_t pid) {
  return store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    for (auto& d : devs) {
      if (d.udid != udid) continue;
      if (d.state != "Booted") return base::Fail(base::Errorf("simulator {} is not booted (state {})", udid, d.state));
      d.runner_pids.push_back(pid);
    }
    return {};
  });
}

void UnregisterRunner(const Store& store, const std::string& udid, pid_t pid) {
  (void)store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    for (auto& d : devs) {
      // Removes every occurrence of the pid, and does nothing if a shutdown has already cleared
      // the list.
      if (d.udid == udid) std::erase(d.runner_pids, pid);
    }
    return {};
  });
}

namespace {

// A process that ends mid-read fails the read (ESRCH): that reads as empty.
std::string ReadProcFile(pid_t pid, const char* name) {
  return base::ReadFile(fmt::format("/proc/{}/{}", pid, name)).value_or("");
}

// A recorded pid may have been reused since its runner died unrecorded: only a process whose arguments name
// the simulator counts.
bool IsRunnerOf(pid_t pid, const std::string& udid) {
  // Arguments in cmdline are separated by NUL bytes. The explicit length 8 keeps the NULs at both
  // ends of the literal, which would otherwise end at its first byte. The surrounding NULs make
  // --udid and its value match only as whole neighbouring arguments, so a UDID that merely begins
  // with this one does not count.
  return ReadProcFile(pid, "cmdline").find(std::string("\0--udid\0", 8) + udid + '\0') != std::string::npos;
}

// Gone, or dead and waiting for its parent to reap it. A killed process's main thread turns zombie while its
// other threads may still be exiting, and until they have the parent cannot reap it: only a zombie that is its
// own last thread counts.
bool Dead(pid_t pid) {
  std::string stat = ReadProcFile(pid, "stat");
  if (stat.empty()) return true;
  // The line reads "pid (name) state ...", and the name may itself hold parentheses, so the last
  // one marks its end. In "812 (a) b) Z 1" the state letter stands two characters after that last
  // parenthesis.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z') return false;
  std::error_code ec;
  std::size_t threads = 0;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end;
  for (; !ec && it != end; it.increment(ec)) ++threads;
  // One entry is the zombie itself; none means the task directory vanished during the check, so
  // the process is gone as well.
  return threads <= 1;
}

}  // namespace

// Booted is saved before the display is made and stays saved if the display step fails. Booting a
// simulator that is already booted is not refused and draws the home screen again.
base::Status BootSimulator(const Store& store, const std::string& udid) {
  EmuDevice dev;
  auto st = store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    for (auto& d : devs) {
      if (d.udid != udid) continue;
      d.state = "Booted";
      // Copied out because the name and size are needed after the update, when the device list no
      // longer exists.
      dev = d;
      return {};
    }
    return base::Fail(base::Error(base::kNotExist, fmt::format("no emulated simulator with UDID {}", udid)));
  });
  if (!st) return st;
  auto disp = DisplayWriter::Create(DisplayPath(store.home(), udid), dev.width, dev.height);
  if (!disp) return base::Fail(base::Wrap(disp.error(), "boot " + udid));
  // The home screen until a runner draws the live one.
  ScreenState screen;
  screen.device_name = dev.name;
  screen.device_width = dev.width;
  screen.device_height = dev.height;
  return disp->Render([&](Frame& f) {
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    RenderScreen(screen, f, now, now, 0);
  });
}

// Taking the pids and changing the state are one update, so no runner can register afterwards
// without the kill below having seen it. An unknown UDID gives kNotExist and touches neither
// processes nor display.
base::Status ShutdownSimulator(const Store& store, const std::string& udid, bool remove) {
  std::vector<pid_t> pids;
  auto st = store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    for (auto it = devs.begin(); it != devs.end(); ++it) {
      if (it->udid != udid) continue;
      pids = std::move(it->runner_pids);
      // A moved-from vector has no guaranteed content, so it is emptied explicitly before it is
      // saved.
      it->runner_pids.clear();
      if (remove) {
        // This invalidates the iterator, so the loop must not go on; the return below sees to
        // that.
        devs.erase(it);
      } else {
        it->state = "Shutdown";
      }
      return {};
    }
    return base::Fail(base::Error(base::kNotExist, fmt::format("no emulated simulator with UDID {}", udid)));
  });
  if (!st) return st;
  // The simulator's processes die with it, hard, and the call returns once they are dead.
  std::erase_if(pids, [&](pid_t p) { return p <= 0 || !IsRunnerOf(p, udid); });
  // Zero and negative pids had to be dropped first, since kill takes them as process groups. All
  // runners are signalled before any is waited for, so they die in parallel.
  for (pid_t p : pids) ::kill(p, SIGKILL);
  // One deadline for all runners together, not ten seconds each. Once it has passed, the display
  // is removed even if a process is still there.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t p : pids) {
    while (!Dead(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After the runners, so none of them draws it again; its readers wake and find it gone.
  return RemoveDisplay(DisplayPath(store.home(), udid));
}

}  // namespace nolvo::emulator
