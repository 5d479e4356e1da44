// The agent's home directory and its configuration file "config.yaml".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvo::config {

// The default gateway join URL. Its host is ours to choose; this is the one place that names it.
extern const char* const DefaultGatewayURL;
extern const char* const DefaultWDABundleID;

struct Config {
  std::string OrgKey;
  std::string GatewayURL;
  std::string WDAXCTestRun;
  std::string DeviceNamePrefix;
  std::string WDABundleID;
  std::string DeviceCountry;
  std::string SimVideoBin;
  // The device build's xctestrun that `wda build` made last (an iPhone's runner is launched from it).
  std::string WDADeviceXCTestRun;
  std::string LogMaxSize;  // size of a log file before it rotates ("10MiB"); empty: the default
  std::string LogKeep;     // rotated files kept beside it; empty: the default

  // Environment override, then the stored key.
  std::string EffectiveOrgKey() const;
  std::string EffectiveGatewayURL() const;
  std::string EffectiveWDABundleID() const;

  base::Status Save() const;

  bool operator==(const Config&) const = default;
};

// The fixed (file key, field) table in written order; Load and Save both go through it.
struct YamlKey {
  const char* key;
  std::string Config::*field;
  bool written_when_empty = true;  // later additions are written only when set, so earlier files stay as they were
};
const std::array<YamlKey, 10>& yamlKeys();

base::Result<std::string> Dir();
base::Result<std::string> Path();
base::Result<Config> Load();
base::Status Clear();
bool ValidKeyShape(std::string_view key);

// The file text of a record and the record of a file text (exposed for tests and tools).
std::string Encode(const Config& c);
Config Decode(std::string_view text);
// One value as written (bare or as a double-quoted literal) and as read back.
std::string EncodeValue(std::string_view v);
std::string DecodeValue(std::string_view v);

// Creates dir and its missing parents with mode 0700.
base::Status MkdirAll(const std::string& dir);

}  // namespace nolvo::config
