#include "emulator/state/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace nolvo::emulator {

const EmuApp* EmuDevice::FindApp(const std::string& bundle_id) const {
  for (const auto& a : apps) {
    if (a.bundle_id == bundle_id) return &a;
  }
  return nullptr;
}

base::OrderedJson ToJson(const EmuDevice& d) {
  base::OrderedJson apps = base::OrderedJson::array();
  for (const auto& a : d.apps) apps.push_back({{"bundleId", a.bundle_id}, {"name", a.name}, {"type", a.type}});
  return {{"udid", d.udid},       {"name", d.name},     {"runtime", d.runtime},
          {"deviceType", d.device_type}, {"state", d.state},   {"isAvailable", d.available},
          {"width", d.width},     {"height", d.height}, {"timeZone", d.time_zone},
          {"apps", apps}};
}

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
                .Raw("apps", apps)
                .Finish();
  if (!st) return base::Fail(st.error());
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
  std::mt19937_64 g((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  std::uint64_t a = g(), b = g();
  return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF, b >> 48,
                     b & 0xFFFFFFFFFFFFull);
}

base::Result<int> Store::Lock(bool exclusive) const {
  std::error_code ec;
  std::filesystem::create_directories(home_, ec);
  if (ec) return base::Fail(base::Errorf("emulator state: create {}: {}", home_, ec.message()));
  std::string path = home_ + "/simulators.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "emulator state: open " + path));
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) < 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err, "emulator state: lock " + path));
    }
  }
  return fd;
}

base::Result<std::vector<EmuDevice>> Store::ReadLocked() const {
  std::ifstream in(file());
  if (!in) return std::vector<EmuDevice>{};
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = base::ParseJson(ss.str());
  if (!j) return base::Fail(base::Wrap(j.error(), "emulator state: " + file()));
  std::vector<EmuDevice> out;
  if (const auto* devs = base::JsonMember(*j, "devices"); devs && devs->is_array()) {
    for (const auto& d : *devs) {
      auto dev = DeviceFromJson(d);
      if (!dev) return base::Fail(base::Wrap(dev.error(), "emulator state: " + file()));
      out.push_back(std::move(*dev));
    }
  }
  return out;
}

base::Result<std::vector<EmuDevice>> Store::Load() const {
  auto fd = Lock(false);
  if (!fd) return base::Fail(fd.error());
  auto r = ReadLocked();
  ::close(*fd);
  return r;
}

base::Result<EmuDevice> Store::Find(const std::string& udid) const {
  auto all = Load();
  if (!all) return base::Fail(all.error());
  for (auto& d : *all) {
    if (d.udid == udid) return d;
  }
  return base::Fail(base::Error(base::kNotExist, fmt::format("no emulated simulator with UDID {}", udid)));
}

base::Status Store::Update(const std::function<base::Status(std::vector<EmuDevice>&)>& fn) const {
  auto fd = Lock(true);
  if (!fd) return base::Fail(fd.error());
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{*fd};
  auto devs = ReadLocked();
  if (!devs) return base::Fail(devs.error());
  if (auto st = fn(*devs); !st) return st;
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& d : *devs) arr.push_back(ToJson(d));
  std::string text = base::OrderedJson{{"devices", arr}}.dump(2) + "\n";
  std::string tmp = fmt::format("{}.tmp.{}", file(), ::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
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

}  // namespace nolvo::emulator
