// Stand-in for `launchctl` on a host without launchd: keeps the loaded agents in "launchd.json" under the
// emulator home and appends every invocation to "launchctl.jsonl" there. It loads and unloads property lists
// (checking that they parse and carry a Label) but starts no programs.
// NOLVO_EMULATOR_LAUNCHCTL_FAIL=<subcommand> makes that subcommand fail, for tests of the failure paths.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "base/json.h"
#include "emulator/capture/capture_session.h"
#include "emulator/state/store.h"

namespace nolvo::emulator {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// One loaded agent as kept in launchd.json. The label is its identity: Load refuses a second
// service with the same one.
struct Service {
  std::string label;
  std::string plist;
  std::vector<std::string> program;
};

std::string StatePath(const std::string& home) { return home + "/launchd.json"; }

// A state file that does not parse, is no object or lacks "services" counts as no agents loaded,
// which is also how a first run starts.
std::vector<Service> LoadState(const std::string& home) {
  std::ifstream in(StatePath(home));
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<Service> out;
  auto j = base::ParseJson(ss.str());
  if (!j || !j->is_object() || !j->contains("services")) return out;
  for (const auto& s : (*j)["services"]) {
    Service v;
    v.label = s.value("label", "");
    v.plist = s.value("plist", "");
    if (s.contains("program")) v.program = s["program"].get<std::vector<std::string>>();
    out.push_back(v);
  }
  return out;
}

// Writes the whole list to a temporary file and renames it over the old one, so a reader finds
// either the previous state or the new one and not a half-written file.
bool SaveState(const std::string& home, const std::vector<Service>& services) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& s : services) arr.push_back({{"label", s.label}, {"plist", s.plist}, {"program", s.program}});
  std::string tmp = StatePath(home) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << base::OrderedJson{{"services", arr}}.dump(2) << "\n";
    if (!out) return false;
  }
  // The inner block has ended, so the stream is closed and flushed before the rename.
  std::error_code ec;
  fs::rename(tmp, StatePath(home), ec);
  return !ec;
}

// Appends one JSON object per line. Main calls this before it looks at the arguments, so refused
// and forced-to-fail invocations are recorded too.
void RecordCall(const std::string& home, const Args& a) {
  std::error_code ec;
  fs::create_directories(home, ec);
  std::ofstream out(home + "/launchctl.jsonl", std::ios::app);
  out << base::OrderedJson{{"time_us", WallMicros()}, {"args", a}}.dump() << "\n";
}

bool ForcedFailure(const std::string& cmd) {
  const char* f = std::getenv("NOLVO_EMULATOR_LAUNCHCTL_FAIL");
  return f && cmd == f;
}

// The Label and ProgramArguments of a property list file; false when it cannot be read or is not a job.
bool ReadJob(const std::string& path, Service& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return false;
  // Turns true only for a dictionary with a non-empty string Label; ProgramArguments may be
  // missing, and items in it that are not strings are skipped.
  bool ok = false;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t label = plist_dict_get_item(root, "Label");
    if (label && plist_get_node_type(label) == PLIST_STRING) {
      char* v = nullptr;
      plist_get_string_val(label, &v);
      out.label = v ? v : "";
      std::free(v);
      ok = !out.label.empty();
    }
    if (plist_t args = plist_dict_get_item(root, "ProgramArguments"); args && plist_get_node_type(args) == PLIST_ARRAY) {
      for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
        plist_t item = plist_array_get_item(args, i);
        if (plist_get_node_type(item) != PLIST_STRING) continue;
        char* v = nullptr;
        plist_get_string_val(item, &v);
        out.program.emplace_back(v ? v : "");
        std::free(v);
      }
    }
  }
  plist_free(root);
  // Stored as an absolute path so that Unload can match it when run from another working
  // directory.
  out.plist = fs::absolute(path).string();
  return ok;
}

// Returns the exit status: 2 for a missing file, 5 for an unreadable job or a label already
// loaded, 1 when the state cannot be saved. failWord names the subcommand in the messages, since
// load and bootstrap share this code.
int Load(const std::string& home, const std::string& path, const std::string& failWord) {
  Service job;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    std::cerr << path << ": No such file or directory\n" << failWord << " failed: 2: No such file or directory\n";
    return 2;
  }
  if (!ReadJob(path, job)) {
    std::cerr << failWord << " failed: 5: Input/output error\n";
    return 5;
  }
  auto services = LoadState(home);
  for (const auto& s : services) {
    if (s.label == job.label) {
      std::cerr << path << ": service already loaded\n" << failWord << " failed: 5: Input/output error\n";
      return 5;
    }
  }
  services.push_back(job);
  return SaveState(home, services) ? 0 : 1;
}

// target: a plist path, or a label.
int Unload(const std::string& home, const std::string& target, const std::string& failWord) {
  auto services = LoadState(home);
  Service job;
  // When target is a label there is normally no such file, so ReadJob fails and label stays empty.
  std::string label = ReadJob(target, job) ? job.label : "";
  std::error_code ec;
  std::string abs = fs::absolute(target, ec).string();
  // Three ways to match: the label inside the plist, the stored path, which still works after the
  // plist was deleted, or the target taken as a label. The empty test keeps an unreadable plist
  // from matching a service stored without a label.
  auto it = std::find_if(services.begin(), services.end(), [&](const Service& s) {
    return (!label.empty() && s.label == label) || s.plist == abs || s.label == target;
  });
  if (it == services.end()) {
    std::cerr << failWord << " failed: 113: Could not find specified service\n";
    return 113;
  }
  services.erase(it);
  return SaveState(home, services) ? 0 : 1;
}

// With a label, prints that service as a dictionary or returns 113 when it is not loaded; without
// one, prints a table of all of them.
int List(const std::string& home, const Args& a) {
  auto services = LoadState(home);
  if (a.size() >= 2) {
    for (const auto& s : services) {
      if (s.label != a[1]) continue;
      std::cout << "{\n\t\"LimitLoadToSessionType\" = \"Aqua\";\n\t\"Label\" = \"" << s.label
                << "\";\n\t\"OnDemand\" = false;\n\t\"LastExitStatus\" = 0;\n\t\"ProgramArguments\" = (\n";
      for (const auto& p : s.program) std::cout << "\t\t\"" << p << "\";\n";
      std::cout << "\t);\n};\n";
      return 0;
    }
    std::cerr << "Could not find service \"" << a[1] << "\" in domain for port\n";
    return 113;
  }
  std::cout << "PID\tStatus\tLabel\n";
  // The PID column is a dash and the status 0 because no program is ever started.
  for (const auto& s : services) std::cout << "-\t0\t" << s.label << "\n";
  return 0;
}

int Usage() {
  std::cerr << "Usage: launchctl <subcommand> ... | help [subcommand]\n";
  return 64;
}

int Main(const Args& a) {
  std::string home = EmulatorHome();
  RecordCall(home, a);
  if (a.empty()) return Usage();
  const std::string& cmd = a[0];
  // Comes before the arguments are examined, so a forced subcommand fails with 5 even when its
  // arguments are wrong.
  if (ForcedFailure(cmd)) {
    std::cerr << "Load failed: 5: Input/output error\n";
    return 5;
  }
  // The legacy forms take flags such as -w before the paths.
  Args rest;
  for (std::size_t i = 1; i < a.size(); ++i) {
    // Only load and unload drop words that begin with a dash; for the other subcommands they stay
    // and count as arguments.
    if (!(cmd == "load" || cmd == "unload") || !a[i].starts_with("-")) rest.push_back(a[i]);
  }
  if (cmd == "load" || cmd == "unload") {
    if (rest.empty()) return Usage();
    // A failing path does not stop the ones after it. The last failure is kept: if the first of
    // two paths gives 5 and the second loads, the result is 5.
    int status = 0;
    for (const auto& p : rest) {
      int st = cmd == "load" ? Load(home, p, "Load") : Unload(home, p, "Unload");
      if (st != 0) status = st;
    }
    return status;
  }
  // bootstrap gui/<uid> PATH; bootout gui/<uid> PATH | bootout gui/<uid>/<label>
  if (cmd == "bootstrap") {
    if (rest.size() != 2) return Usage();
    return Load(home, rest[1], "Bootstrap");
  }
  if (cmd == "bootout") {
    if (rest.size() == 2) return Unload(home, rest[1], "Boot-out");
    if (rest.size() == 1) {
      // Finds the second slash. In "gui/501/com.x" the first is at 3 and the second at 7, so the
      // label starts at 8. "gui/501" has no second slash and gets the usage text.
      auto slash = rest[0].find('/', rest[0].find('/') + 1);
      if (slash == std::string::npos) return Usage();
      return Unload(home, rest[0].substr(slash + 1), "Boot-out");
    }
    return Usage();
  }
  if (cmd == "list") return List(home, a);
  std::cerr << "Unrecognized subcommand: " << cmd << "\n";
  return Usage();
}

}  // namespace
}  // namespace nolvo::emulator

int main(int argc, char** argv) { return nolvo::emulator::Main(std::vector<std::string>(argv + 1, argv + argc)); }
