// nolvo-emulator: manages the emulated simulators (create, boot, shutdown, delete, rotate, list) and the host's
// faults.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulator/display/display.h"
#include "emulator/state/store.h"

namespace nolvo::emulator {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "usage: nolvo-emulator create NAME [--runtime R] [--type T] [--size WxH] [--tz ZONE] [--busy]\n"
    "       nolvo-emulator boot|shutdown|delete UDID\n"
    "       nolvo-emulator rotate UDID\n"
    "       nolvo-emulator list\n"
    "       nolvo-emulator fault simctl_list_hang | runner_start_delay MS [LAUNCHES] | clear\n";

int Fail(const std::string& msg) {
  std::cerr << "nolvo-emulator: " << msg << "\n";
  return 1;
}

int Create(const Store& store, const Args& a) {
  EmuDevice d;
  d.udid = NewUDID();
  d.apps = DefaultSystemApps();
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= a.size()) return std::nullopt;
      return a[++i];
    };
    const std::string& f = a[i];
    if (f == "--busy") {
      d.busy_screen = true;
    } else if (f == "--runtime" || f == "--type" || f == "--size" || f == "--tz") {
      auto v = value();
      if (!v) return Fail(f + " needs a value");
      if (f == "--runtime") d.runtime = *v;
      if (f == "--type") d.device_type = *v;
      if (f == "--tz") d.time_zone = *v;
      if (f == "--size") {
        int w = 0, h = 0;
        char x = 0;
        if (std::sscanf(v->c_str(), "%d%c%d", &w, &x, &h) != 3 || (x != 'x' && x != 'X') || w < 16 || h < 16 ||
            w > 8192 || h > 8192) {
          return Fail("--size must be WxH in device pixels, got " + *v);
        }
        d.width = w;
        d.height = h;
      }
    } else if (d.name.empty() && !f.starts_with("--")) {
      d.name = f;
    } else {
      return Fail("unexpected argument " + f + "\n" + kUsage);
    }
  }
  if (d.name.empty()) return Fail(std::string("create needs a NAME\n") + kUsage);
  auto st = store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    devs.push_back(d);
    return {};
  });
  if (!st) return Fail(st.error().message());
  std::cout << d.udid << "\n";
  return 0;
}

int Change(const Store& store, const std::string& cmd, const std::string& udid) {
  if (cmd == "shutdown" || cmd == "delete") {
    auto st = ShutdownSimulator(store, udid, cmd == "delete");
    return st ? 0 : Fail(st.error().message());
  }
  auto st = BootSimulator(store, udid);
  return st ? 0 : Fail(st.error().message());
}

// Turns a booted simulator's display a quarter turn; prints the new size.
int Rotate(const Store& store, const std::string& udid) {
  auto d = store.Find(udid);
  if (!d) return Fail(d.error().message());
  if (d->state != "Booted") return Fail(fmt::format("simulator {} is not booted (state {})", udid, d->state));
  auto disp = DisplayWriter::Open(DisplayPath(store.home(), udid));
  if (!disp) return Fail(disp.error().message());
  if (auto st = disp->Rotate(); !st) return Fail(st.error().message());
  std::cout << disp->Width() << "x" << disp->Height() << "\n";
  return 0;
}

std::optional<std::int64_t> Number(const std::string& s, std::int64_t lo, std::int64_t hi) {
  std::size_t used = 0;
  std::int64_t v = 0;
  try {
    v = std::stoll(s, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

int SetFault(const Store& store, const Args& a) {
  std::function<void(HostFaults&)> change;
  if (a.size() == 1 && a[0] == "simctl_list_hang") {
    change = [](HostFaults& f) { f.simctl_list_hang = true; };
  } else if ((a.size() == 2 || a.size() == 3) && a[0] == "runner_start_delay") {
    auto ms = Number(a[1], 0, 3'600'000);
    auto launches = a.size() == 3 ? Number(a[2], 1, 1'000'000) : std::optional<std::int64_t>(0);
    if (!ms || !launches) return Fail("runner_start_delay needs MS (0 to 3600000) and optionally LAUNCHES (1 or more)");
    change = [ms = *ms, launches = *launches](HostFaults& f) {
      f.runner_start_delay_ms = ms;
      f.runner_start_delay_launches = static_cast<int>(launches);
    };
  } else if (a.size() == 1 && a[0] == "clear") {
    change = [](HostFaults& f) {
      HostFaults cleared;
      cleared.clears = f.clears + 1;
      f = cleared;
    };
  } else {
    return Fail(std::string("unknown fault\n") + kUsage);
  }
  auto st = store.UpdateState([&](HostState& s) -> base::Status {
    change(s.faults);
    return {};
  });
  return st ? 0 : Fail(st.error().message());
}

int List(const Store& store) {
  auto devs = store.Load();
  if (!devs) return Fail(devs.error().message());
  for (const auto& d : *devs) {
    std::cout << fmt::format("{}  {:<8}  {:<24}  {}  {}x{}  {}  apps={}\n", d.udid, d.state, d.name, d.runtime, d.width,
                             d.height, d.time_zone, d.apps.size());
  }
  return 0;
}

int Main(const Args& a) {
  Store store(EmulatorHome());
  if (a.empty()) return Fail(std::string("no command\n") + kUsage);
  if (a[0] == "create") return Create(store, Args(a.begin() + 1, a.end()));
  if ((a[0] == "boot" || a[0] == "shutdown" || a[0] == "delete") && a.size() == 2) return Change(store, a[0], a[1]);
  if (a[0] == "rotate" && a.size() == 2) return Rotate(store, a[1]);
  if (a[0] == "list" && a.size() == 1) return List(store);
  if (a[0] == "fault") return SetFault(store, Args(a.begin() + 1, a.end()));
  return Fail(std::string("unknown command\n") + kUsage);
}

}  // namespace
}  // namespace nolvo::emulator

int main(int argc, char** argv) { return nolvo::emulator::Main(std::vector<std::string>(argv + 1, argv + argc)); }
