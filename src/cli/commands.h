// The program's commands and the helpers they share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "config/config.h"
#include "system/device.h"
#include "system/writer.h"

namespace nolvo::bridge {
struct Config;
}
namespace nolvo::wda {
class Client;
}

namespace nolvo::cli {

std::unique_ptr<Command> rootCmd();
std::unique_ptr<Command> loginCmd();
std::unique_ptr<Command> logoutCmd();
std::unique_ptr<Command> whoamiCmd();
std::unique_ptr<Command> listCmd();
std::unique_ptr<Command> stopCmd();
std::unique_ptr<Command> doctorCmd();
std::unique_ptr<Command> wdaCmd();
std::unique_ptr<Command> serviceCmd();
std::unique_ptr<Command> versionCmd();
// "help [command]": the help of the command the words name.
std::unique_ptr<Command> helpCmd();

// The loaded configuration with this invocation's override flags merged in.
base::Result<config::Config> resolveConfig(const Command& cmd);

// True when this process is the detached copy: NOLVO_IOS_DETACHED_CHILD is exactly "1".
bool IsDetachedChild();
// (should detach, error)
base::Result<bool> resolveRunMode(bool detach, bool foreground, bool is_child);

// True when the arguments are in the older single-device form.
bool legacyInvocation(const std::vector<std::string>& args);
// Runs the older single-device form and returns the exit status.
int runLegacy(const std::vector<std::string>& args);

// The options of the older form, with their defaults.
struct LegacyOptions {
  std::string wda, video_host, gateway, udid, device_name, kind, country, org_key_file, probe;
  int width = 0, height = 0, fps = 0, bitrate = 0, probe_aus = 0;
  bool adaptive_bitrate = false, verbose = false;
};
struct LegacyParse {
  enum Outcome { Ok, Help, Error } outcome = Ok;
  std::string error;  // the parser's line for Error
};
// Fills o with the defaults, then with the options given (one or two dashes, "=value" or the next word; a
// boolean alone is true). Parsing ends at the first word that is not an option, or at "--".
LegacyParse parseLegacyOptions(const std::vector<std::string>& args, LegacyOptions& o);
// "Usage of nolvo-ios-gantry:" and every option, sorted by name, with its help and non-zero default.
std::string legacyUsage();
// "virtual" for virtual or simulator in any case, else "physical".
std::string legacyDeviceKind(std::string_view text);
bridge::Config legacyBridgeConfig(const LegacyOptions& o, const std::string& key, int max_viewers);
// Starts a capture, reads count packets of it and prints one line each; fails unless a configuration packet
// and a key frame were among them. The capture is stopped on every way out.
base::Status probeStream(const base::ContextPtr& ctx, wda::Client& client, const std::string& wda_url,
                         const std::string& video_host, int width, int height, int fps, int bitrate, int count);

// Actions of the fleet and service commands.
base::Status listAction(Command& cmd);
base::Status stopAction(Command& cmd);
base::Status doctorAction(Command& cmd);
base::Status serviceInstallAction(Command& cmd);
base::Status serviceUninstallAction(Command& cmd);
// True when the WDA runner on 127.0.0.1:port answers /status with 200 within 500 ms.
bool wdaHealthy(int port);

// The agent run in this process until SIGINT or SIGTERM, and its detached start.
base::Status runAgentHere(Command& cmd, const config::Config& cfg, const std::vector<std::string>& udids);
base::Status runAgentDetached();
// The program's arguments without its name, as the detached copy gets them.
void SetProcessArgs(std::vector<std::string> args);
// NOLVO_MAX_VIEWERS: a decimal integer from 1 to 64, white space around it ignored.
// The viewer limit from NOLVO_MAX_VIEWERS (default 10), logging what was taken or ignored.
int maxViewers();
std::optional<int> parseMaxViewers(const std::string& text);
// The runner log of a simulator: <home>/wda-<first 8 of the UDID>.log for appending, or null.
system::WriterPtr openWDALog(const std::string& udid);
// <home>/pairrecords; the relative name when the home directory cannot be found (an error there is ignored).
std::string pairRecordsDir();

// Stores path as wda_xctestrun, keeping every other configuration value.
base::Status persistXCTestRun(const std::string& path);
// Stores path as wda_device_xctestrun (the device build an iPhone's runner is launched from), keeping the rest.
base::Status persistDeviceXCTestRun(const std::string& path);
// The iPhones attached for `wda build` (pairing records under pairing_dir). Tests replace it; without a
// device-services backend in this build it fails.
using DeviceLister = std::function<base::Result<std::vector<system::RealDevice>>(const base::ContextPtr& ctx,
                                                                                   const std::string& pairing_dir)>;
void SetDeviceLister(DeviceLister fn);
base::Result<std::vector<system::RealDevice>> listDevicesForBuild(const base::ContextPtr& ctx,
                                                                  const std::string& pairing_dir);

// The error of a command whose action is not available in this build yet.
base::Error NotBuiltYet(const std::string& what);

}  // namespace nolvo::cli
