// One emulated simulator for the tests that drive a real runner emulator process: a fresh device store holding
// only this device, its runner emulator, and a WDA client of the runner.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "child.h"
#include "emulator/state/store.h"
#include "wda/client.h"

namespace nolvo::testing {

// A booted simulator as the store keeps it.
inline emulator::EmuDevice BootedPhone(std::string udid, std::string name, int width = 1170, int height = 2532) {
  emulator::EmuDevice d;
  d.udid = std::move(udid);
  d.name = std::move(name);
  d.state = "Booted";
  d.width = width;
  d.height = height;
  d.time_zone = "UTC";
  return d;
}

class EmulatedDevice {
 public:
  // Stores d and starts its runner; a test asserts the result.
  ::testing::AssertionResult Start(const emulator::EmuDevice& d) {
    auto stored = emulator::Store(home.path).Update([&](std::vector<emulator::EmuDevice>& devs) {
      devs.assign(1, d);
      return base::Status{};
    });
    if (!stored) return ::testing::AssertionFailure() << "store the device: " << stored.error().message();
    runner = std::make_unique<RunnerProcess>(d.udid, home.path);
    if (runner->port <= 0) return ::testing::AssertionFailure() << "runner did not serve:\n" << runner->child.Stderr();
    auto c = wda::Client::New(runner->URL());
    if (!c) return ::testing::AssertionFailure() << c.error().message();
    client = *c;
    return ::testing::AssertionSuccess();
  }
  // Ends the runner: nothing answers at its address any more.
  void Stop() { runner.reset(); }
  bool Running() const { return runner != nullptr; }

  // Sets one of the runner's faults ("hold_actions", "capture_read_error", ...).
  ::testing::AssertionResult Fault(const std::string& kind) {
    auto r = client->Roundtrip(base::Context::Background(), "POST", "/emulator/fault", base::OrderedJson{{"kind", kind}});
    if (!r) return ::testing::AssertionFailure() << "fault " << kind << ": " << r.error().message();
    return ::testing::AssertionSuccess();
  }
  // Every action the runner recorded, oldest first.
  base::Json Actions() {
    auto body = client->Roundtrip(base::Context::Background(), "GET", "/emulator/actions", std::nullopt);
    if (!body) return base::Json::array();
    auto all = base::ParseJson(*body);
    if (!all || !all->is_object() || !all->contains("value")) return base::Json::array();
    return (*all)["value"];
  }

  TempDir home;
  std::unique_ptr<RunnerProcess> runner;
  std::shared_ptr<wda::Client> client;
};

}  // namespace nolvo::testing
