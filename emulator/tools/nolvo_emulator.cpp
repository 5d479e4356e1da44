// nolvo-emulator: manages the emulated simulators (create, boot, shutdown, delete, rotate, list), the emulated
// iPhones (create --physical, phone) and the host's faults.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "emulator/display/display.h"
#include "emulator/iphone/pairing.h"
#include "emulator/state/store.h"

namespace nolvo::emulator {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "usage: nolvo-emulator create NAME [--runtime R] [--type T] [--size WxH] [--tz ZONE] [--busy]\n"
    "       nolvo-emulator create NAME --physical [--os X.Y] [--size WxH] [--network] [--unpaired]\n"
    "       nolvo-emulator phone UDID plug|unplug|pair|unpair|revoke|delete\n"
    "       nolvo-emulator phone UDID devmode|ddi|runner|lock on|off\n"
    "       nolvo-emulator phone UDID lockdown broken|ok\n"
    "       nolvo-emulator phone UDID os X.Y | name NAME | connection USB|Network | wifi on|off\n"
    "       nolvo-emulator phone UDID port DEVICE_PORT HOST_PORT | unport DEVICE_PORT\n"
    "       nolvo-emulator phone UDID profile TEAM trusted|untrusted\n"
    "       nolvo-emulator account add|remove TEAM\n"
    "       nolvo-emulator boot|shutdown|delete UDID\n"
    "       nolvo-emulator rotate UDID\n"
    "       nolvo-emulator list\n"
    "       nolvo-emulator fault simctl_list_hang | runner_start_delay MS [LAUNCHES] | clear\n";

// Returns the exit code 1 so that a command can end with `return Fail(...)`. base::Fail is a
// different function: it builds the error that a store callback returns.
int Fail(const std::string& msg) {
  std::cerr << "nolvo-emulator: " << msg << "\n";
  return 1;
}

// Declared ahead because Phone uses it before its definition.
std::optional<std::int64_t> Number(const std::string& s, std::int64_t lo, std::int64_t hi);

// Accepts "1170x2532" or "1170X2532", each side from 16 to 8192. w and h may already be
// overwritten when it returns false, so callers must give up the record they were filling.
bool ParseSize(const std::string& v, int& w, int& h) {
  char x = 0;
  return std::sscanf(v.c_str(), "%d%c%d", &w, &x, &h) == 3 && (x == 'x' || x == 'X') && w >= 16 && h >= 16 &&
         w <= 8192 && h <= 8192;
}

// Two numbers are required, so "17.5" passes and "17" does not. "17.5.1" passes as well: tail
// takes the second dot and the count is 3.
bool ValidVersion(const std::string& v) {
  int major = 0, minor = 0;
  char tail = 0;
  return std::sscanf(v.c_str(), "%d.%d%c", &major, &minor, &tail) >= 2 && major > 0 && major < 100;
}

// An emulated iPhone: plugged in, paired (its pairing record written), Developer Mode on, the developer disk
// image mounted and the WDA runner installed, unless told otherwise.
int CreatePhone(const Store& store, const Args& a) {
  EmuPhone p;
  p.udid = NewPhoneUDID();
  p.apps = DefaultPhoneApps();
  bool paired = true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& f = a[i];
    // Create has already acted on this flag, but the arguments arrive whole, so it is skipped
    // here.
    if (f == "--physical") continue;
    if (f == "--network") {
      p.connection_type = "Network";
    } else if (f == "--unpaired") {
      paired = false;
    } else if ((f == "--os" || f == "--size") && i + 1 < a.size()) {
      const std::string& v = a[++i];
      if (f == "--os") {
        if (!ValidVersion(v)) return Fail("--os must be a version like 17.5, got " + v);
        p.product_version = v;
      } else if (!ParseSize(v, p.width, p.height)) {
        return Fail("--size must be WxH in device pixels, got " + v);
      }
    } else if (p.name.empty() && !f.starts_with("--")) {
      // The first word that is not an option becomes the name. A second one, or an --os or --size
      // with no value after it, ends in the error below.
      p.name = f;
    } else {
      return Fail("unexpected argument " + f + "\n" + kUsage);
    }
  }
  if (p.name.empty()) return Fail(std::string("create needs a NAME\n") + kUsage);
  // The phone is stored as unpaired whatever was asked for. The wish stays in the local `paired`
  // and is acted on below, once the phone is in the state and its key has been obtained.
  p.paired = false;
  // Taking the id and adding the phone in one update keeps both under the same lock, so two tools
  // creating phones at once cannot be given the same id.
  auto st = store.UpdateState([&](HostState& s) -> base::Status {
    p.mux_id = s.NextMuxId();
    s.phones.push_back(p);
    return {};
  });
  if (!st) return Fail(st.error().message());
  // The phone's key and, when paired, the host's pairing record.
  if (auto key = iphone::DevicePrivateKeyPem(store.home(), p.udid); !key) return Fail(key.error().message());
  if (paired) {
    if (auto pst = iphone::PairPhone(store.home(), p.udid); !pst) return Fail(pst.error().message());
  }
  // On success the UDID is all that goes to standard output, so a script can capture it; errors go
  // to standard error.
  std::cout << p.udid << "\n";
  return 0;
}

// An empty result means neither word was given, which callers report as an error; it is not the
// same as false, which means "off".
std::optional<bool> OnOff(const std::string& v) {
  if (v == "on") return true;
  if (v == "off") return false;
  return std::nullopt;
}

// Changes are matched by the number of arguments first and by the word second. A known word with
// the wrong number of values, such as `phone UDID lock`, therefore falls through to the error at
// the end.
int Phone(const Store& store, const Args& a) {
  if (a.size() < 2) return Fail(std::string("phone needs a UDID and a change\n") + kUsage);
  const std::string& udid = a[0];
  const std::string& cmd = a[1];
  // For edits that touch one phone and cannot fail themselves; an unknown UDID is reported by
  // UpdatePhone. Changes that need a new usbmux id call UpdateState instead, because NextMuxId
  // belongs to HostState.
  auto change = [&](const std::function<void(EmuPhone&)>& fn) {
    auto st = UpdatePhone(store, udid, [&](EmuPhone& p) -> base::Status {
      fn(p);
      return {};
    });
    return st ? 0 : Fail(st.error().message());
  };
  if (a.size() == 2) {
    if (cmd == "plug" || cmd == "unplug") {
      auto st = store.UpdateState([&](HostState& s) -> base::Status {
        for (auto& p : s.phones) {
          if (p.udid != udid) continue;
          // usbmuxd numbers each attach anew.
          if (cmd == "plug" && !p.plugged) p.mux_id = s.NextMuxId();
          // Plugging in a phone that is already plugged keeps its id, and an unplugged phone keeps
          // its old number in the state until the next plug.
          p.plugged = cmd == "plug";
          return {};
        }
        return base::Fail(base::Error(base::kNotExist, "no emulated iPhone with UDID " + udid));
      });
      return st ? 0 : Fail(st.error().message());
    }
    // The phone forgets this host (Settings ▸ General ▸ Reset Location & Privacy): the host's record stays.
    if (cmd == "revoke") return change([](EmuPhone& p) { p.revoked = true; });
    if (cmd == "pair" || cmd == "unpair") {
      auto st = cmd == "pair" ? iphone::PairPhone(store.home(), udid) : iphone::UnpairPhone(store.home(), udid);
      return st ? 0 : Fail(st.error().message());
    }
    if (cmd == "delete") {
      // The phone leaves the state first. An unknown UDID ends the command before its files are
      // touched.
      auto st = store.UpdateState([&](HostState& s) -> base::Status {
        auto n = std::erase_if(s.phones, [&](const EmuPhone& p) { return p.udid == udid; });
        if (n == 0) return base::Fail(base::Error(base::kNotExist, "no emulated iPhone with UDID " + udid));
        return {};
      });
      if (!st) return Fail(st.error().message());
      (void)iphone::RemovePairRecord(store.home(), udid);
      // The UDID comes from the command line and the key's path is built from it, so its form is
      // checked before anything is removed.
      if (iphone::ValidUDID(udid)) std::remove(iphone::DeviceKeyPath(store.home(), udid).c_str());
      return 0;
    }
  }
  if (a.size() == 3) {
    const std::string& v = a[2];
    if (cmd == "devmode" || cmd == "ddi" || cmd == "runner" || cmd == "lock") {
      auto on = OnOff(v);
      if (!on) return Fail(cmd + " takes on or off");
      // One callback serves all four switches, with cmd choosing the field. Capturing by reference
      // works because change runs it before returning.
      return change([&](EmuPhone& p) {
        if (cmd == "devmode") p.developer_mode = *on;
        if (cmd == "ddi") p.ddi_mounted = *on;
        if (cmd == "lock") p.locked = *on;
        if (cmd == "runner") {
          // Any earlier entry is removed first, so turning the runner on twice still leaves one,
          // and turning it off needs nothing more.
          std::erase_if(p.apps, [](const EmuApp& app) { return app.bundle_id == kRunnerBundleId; });
          if (*on) p.apps.push_back(RunnerApp());
        }
      });
    }
    if (cmd == "wifi") {
      auto on = OnOff(v);
      if (!on) return Fail("wifi takes on or off");
      auto st = store.UpdateState([&](HostState& s) -> base::Status {
        for (auto& p : s.phones) {
          if (p.udid != udid) continue;
          // Repeating "on" keeps the current id. "off" sets it to 0, which means not reachable
          // over Wi-Fi, so the next "on" takes a new number.
          if (*on && p.wifi_mux_id == 0) p.wifi_mux_id = s.NextMuxId();
          if (!*on) p.wifi_mux_id = 0;
          return {};
        }
        return base::Fail(base::Error(base::kNotExist, "no emulated iPhone with UDID " + udid));
      });
      return st ? 0 : Fail(st.error().message());
    }
    if (cmd == "lockdown") {
      if (v != "broken" && v != "ok") return Fail("lockdown takes broken or ok");
      return change([&](EmuPhone& p) { p.lockdown_unreadable = v == "broken"; });
    }
    if (cmd == "os") {
      if (!ValidVersion(v)) return Fail("os must be a version like 17.5, got " + v);
      return change([&](EmuPhone& p) { p.product_version = v; });
    }
    if (cmd == "name") return change([&](EmuPhone& p) { p.name = v; });
    if (cmd == "connection") {
      if (v != "USB" && v != "Network") return Fail("connection takes USB or Network");
      return change([&](EmuPhone& p) { p.connection_type = v; });
    }
    if (cmd == "unport") {
      auto dev = Number(v, 1, 65535);
      if (!dev) return Fail("unport needs a device port");
      // No host port is passed, so the default of 0 applies and the mapping is removed wherever it
      // points.
      auto st = ClearPhoneDevicePort(store, udid, static_cast<int>(*dev));
      return st ? 0 : Fail(st.error().message());
    }
  }
  if (a.size() == 4 && cmd == "profile") {
    if (a[3] != "trusted" && a[3] != "untrusted") return Fail("profile TEAM takes trusted or untrusted");
    return change([&](EmuPhone& p) {
      // Erasing first keeps a team in the list at most once, and it is all that "trusted" needs:
      // the list names only untrusted teams, so a team not in it counts as trusted.
      std::erase(p.untrusted_teams, a[2]);
      if (a[3] == "untrusted") p.untrusted_teams.push_back(a[2]);
    });
  }
  if (a.size() == 4 && cmd == "port") {
    auto dev = Number(a[2], 1, 65535);
    auto host = Number(a[3], 1, 65535);
    if (!dev || !host) return Fail("port needs DEVICE_PORT and HOST_PORT (1 to 65535)");
    auto st = SetPhoneDevicePort(store, udid, static_cast<int>(*dev), static_cast<int>(*host));
    return st ? 0 : Fail(st.error().message());
  }
  return Fail(std::string("unknown phone change\n") + kUsage);
}

int Create(const Store& store, const Args& a) {
  // The flag may stand anywhere among the arguments, so it is looked for before they are parsed;
  // the two kinds accept different options.
  if (std::find(a.begin(), a.end(), "--physical") != a.end()) return CreatePhone(store, a);
  EmuDevice d;
  d.udid = NewUDID();
  d.apps = DefaultSystemApps();
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Moves i onto the value, so the loop does not read it again as a name. With `--tz UTC Demo`,
    // the option at 0 consumes index 1 and the loop goes on at 2.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= a.size()) return std::nullopt;
      return a[++i];
    };
    // Bound before value() moves i, so f still names the option in the tests that follow.
    const std::string& f = a[i];
    if (f == "--busy") {
      d.busy_screen = true;
    } else if (f == "--runtime" || f == "--type" || f == "--size" || f == "--tz") {
      auto v = value();
      if (!v) return Fail(f + " needs a value");
      if (f == "--runtime") d.runtime = *v;
      if (f == "--type") d.device_type = *v;
      if (f == "--tz") d.time_zone = *v;
      if (f == "--size" && !ParseSize(*v, d.width, d.height)) return Fail("--size must be WxH in device pixels, got " + *v);
    } else if (d.name.empty() && !f.starts_with("--")) {
      d.name = f;
    } else {
      return Fail("unexpected argument " + f + "\n" + kUsage);
    }
  }
  if (d.name.empty()) return Fail(std::string("create needs a NAME\n") + kUsage);
  // The record goes in with its default state, Shutdown; booting is a separate command.
  auto st = store.Update([&](std::vector<EmuDevice>& devs) -> base::Status {
    devs.push_back(d);
    return {};
  });
  if (!st) return Fail(st.error().message());
  std::cout << d.udid << "\n";
  return 0;
}

// Main lets only boot, shutdown and delete through, so what is left after the first test is a
// boot. Deleting is a shutdown that also removes the simulator, so its recorded runners are killed
// too.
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
  // The state is checked before the display is opened, because the display is created at boot and
  // removed at shutdown. This gives a clear message instead of a failed open.
  auto d = store.Find(udid);
  if (!d) return Fail(d.error().message());
  if (d->state != "Booted") return Fail(fmt::format("simulator {} is not booted (state {})", udid, d->state));
  auto disp = DisplayWriter::Open(DisplayPath(store.home(), udid));
  if (!disp) return Fail(disp.error().message());
  if (auto st = disp->Rotate(); !st) return Fail(st.error().message());
  std::cout << disp->Width() << "x" << disp->Height() << "\n";
  return 0;
}

// Accepts s only when the whole text is a number from lo to hi, both included. stoll stops at the
// first character it cannot use, so "12ab" leaves used at 2 of 4 and is refused; it throws on
// empty or overflowing text, which also gives no value.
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

// The arguments are turned into a change before the state is locked, so a bad command line never
// touches the file.
int SetFault(const Store& store, const Args& a) {
  std::function<void(HostFaults&)> change;
  if (a.size() == 1 && a[0] == "simctl_list_hang") {
    change = [](HostFaults& f) { f.simctl_list_hang = true; };
  } else if ((a.size() == 2 || a.size() == 3) && a[0] == "runner_start_delay") {
    auto ms = Number(a[1], 0, 3'600'000);
    // Leaving LAUNCHES out stores 0, which stands for every launch; a typed 0 is refused. The
    // upper limit keeps the value within int for the cast below.
    auto launches = a.size() == 3 ? Number(a[2], 1, 1'000'000) : std::optional<std::int64_t>(0);
    if (!ms || !launches) return Fail("runner_start_delay needs MS (0 to 3600000) and optionally LAUNCHES (1 or more)");
    // The numbers are copied into the callback because ms and launches are gone by the time it
    // runs at the end of the function.
    change = [ms = *ms, launches = *launches](HostFaults& f) {
      f.runner_start_delay_ms = ms;
      f.runner_start_delay_launches = static_cast<int>(launches);
    };
  } else if (a.size() == 1 && a[0] == "clear") {
    change = [](HostFaults& f) {
      // Every fault returns to its default, but the counter is carried over and raised, say from 4
      // to 5. A launch that is already waiting notices the clear by that change, so resetting it
      // to 0 would break this.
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
  // Simulators and phones come from a single load, so the listing shows one moment of the state.
  auto state = store.LoadState();
  if (!state) return Fail(state.error().message());
  for (const auto& d : state->devices) {
    // The width of 8 fits "Shutdown" exactly; a name longer than 24 characters is printed whole
    // and pushes its row to the right.
    std::cout << fmt::format("{}  {:<8}  {:<24}  {}  {}x{}  {}  apps={}\n", d.udid, d.state, d.name, d.runtime, d.width,
                             d.height, d.time_zone, d.apps.size());
  }
  for (const auto& p : state->phones) {
    std::string ports;
    // The map is ordered, so device ports are listed in ascending order. Each entry brings its own
    // leading space, as does " none" below, since the format has none after "ports:".
    for (const auto& [dev, host] : p.device_ports) ports += fmt::format(" {}->{}", dev, host);
    std::cout << fmt::format(
        "{}  phone  {:<24}  iOS {}  {}x{}  {} {}{}  {}  devmode={} ddi={} runner={} lockdown={}  ports:{}\n", p.udid,
        p.name, p.product_version, p.width, p.height, p.connection_type, p.plugged ? "plugged" : "unplugged",
        p.wifi_mux_id > 0 ? " +wifi" : "", p.paired ? "paired" : "unpaired", p.developer_mode ? "on" : "off",
        p.ddi_mounted ? "on" : "off",
        p.FindApp(kRunnerBundleId) ? "on" : "off", p.lockdown_unreadable ? "broken" : "ok", ports.empty() ? " none" : ports);
  }
  return 0;
}

// Commands with a fixed form are checked for their argument count here, so `boot` without a UDID
// ends as an unknown command. create, fault and phone get the remaining arguments and check them
// themselves.
int Main(const Args& a) {
  Store store(EmulatorHome());
  if (a.empty()) return Fail(std::string("no command\n") + kUsage);
  if (a[0] == "create") return Create(store, Args(a.begin() + 1, a.end()));
  if ((a[0] == "boot" || a[0] == "shutdown" || a[0] == "delete") && a.size() == 2) return Change(store, a[0], a[1]);
  if (a[0] == "rotate" && a.size() == 2) return Rotate(store, a[1]);
  if (a[0] == "list" && a.size() == 1) return List(store);
  if (a[0] == "fault") return SetFault(store, Args(a.begin() + 1, a.end()));
  if (a[0] == "phone") return Phone(store, Args(a.begin() + 1, a.end()));
  if (a[0] == "account" && a.size() == 3 && (a[1] == "add" || a[1] == "remove")) {
    // Xcode's accounts: once any is added, only their teams sign.
    auto st = store.UpdateState([&](HostState& s) -> base::Status {
      // Erasing first prevents duplicates on "add". Removing the last team empties the list, and
      // then every team signs again.
      std::erase(s.accounts, a[2]);
      if (a[1] == "add") s.accounts.push_back(a[2]);
      return {};
    });
    return st ? 0 : Fail(st.error().message());
  }
  return Fail(std::string("unknown command\n") + kUsage);
}

}  // namespace
}  // namespace nolvo::emulator

// argv + 1 drops the program's name, so a[0] in Main is the command.
int main(int argc, char** argv) { return nolvo::emulator::Main(std::vector<std::string>(argv + 1, argv + argc)); }
