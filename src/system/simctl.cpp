/*
 * Lists simulators by running xcrun simctl and decoding its JSON. ListDevices gets the text
 * through exec_, decodeDevicesJSON turns it into Device values, and friendlyOS makes the readable
 * system name from the runtime id that keys each group. BootedIOS is a separate filter for callers
 * that hold such a list.
 */
#include "system/simctl.h"

#include "base/json.h"

namespace nolvo::system {

using base::Error;
using base::Fail;
using base::Json;

std::shared_ptr<Simctl> NewSimctl(ExecPtr exec) { return std::make_shared<Simctl>(std::move(exec)); }

std::string friendlyOS(std::string_view runtimeID) {
  constexpr std::string_view kPrefix = "com.apple.CoreSimulator.SimRuntime.";
  std::string_view rest = runtimeID;
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  // Only the first dash becomes a space; later ones become dots, so tvOS-17-0-1 gives "tvOS
  // 17.0.1". With no dash the text is returned as it is.
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, dash));
  out.push_back(' ');
  std::string tail(rest.substr(dash + 1));
  for (char& c : tail) {
    if (c == '-') c = '.';
  }
  return out + tail;
}

std::vector<Device> BootedIOS(const std::vector<Device>& devices) {
  std::vector<Device> out;
  for (const auto& d : devices) {
    if (d.Available && d.State == "Booted" && d.IsIOS()) out.push_back(d);
  }
  return out;
}

base::Result<std::vector<Device>> decodeDevicesJSON(std::string_view data) {
  auto root = base::ParseJson(data);
  if (!root) return Fail(root.error());
  std::vector<Device> out;
  // Expects an object mapping each runtime id to an array of devices. The first malformed entry
  // fails the whole decode, so no partial list gets out.
  auto devices = [&](const Json& v) -> base::Status {
    if (!v.is_object()) return Fail(base::Errorf("json: cannot unmarshal {} into field devices of type map", base::JsonTypeName(v)));
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Json& list = it.value();
      // A null group counts as one without devices.
      if (list.is_null()) continue;
      if (!list.is_array())
        return Fail(base::Errorf("json: cannot unmarshal {} into field devices of type array", base::JsonTypeName(list)));
      // Computed once per group, since the devices in it share the runtime id.
      const std::string os = friendlyOS(it.key());
      for (const Json& item : list) {
        Device d;
        d.OS = os;
        d.RuntimeID = it.key();
        d.Kind = KindSimulator;
        auto st = base::JsonFields(item)
                      .Str("udid", d.UDID)
                      .Str("name", d.Name)
                      .Str("state", d.State)
                      .Bool("isAvailable", d.Available)
                      .Str("deviceTypeIdentifier", d.DeviceType)
                      .Finish();
        if (!st) return st;
        out.push_back(std::move(d));
      }
    }
    return {};
  };
  if (auto st = base::JsonFields(*root).With("devices", devices).Finish(); !st) return Fail(st.error());
  return out;
}

base::Result<std::vector<Device>> Simctl::ListDevices(const base::ContextPtr& ctx) {
  auto out = exec_->Output(ctx, "xcrun", {"simctl", "list", "devices", "--json"});
  if (!out) return Fail(base::Wrap(out.error(), "simctl list devices"));
  auto devices = decodeDevicesJSON(*out);
  if (!devices) return Fail(base::Wrap(devices.error(), "simctl: decode devices json"));
  return devices;
}

}  // namespace nolvo::system
