/*
 * Checks how Simctl lists devices, and the two helpers around it, friendlyOS and BootedIOS. Most
 * list tests put a FakeExec behind Simctl: the test sets answer, ListDevices asks for it through
 * Output, and calls then holds the command line used. The decoded devices carry OS labels of the
 * form friendlyOS gives, and they feed BootedIOS. The last test runs the same fixture through the
 * host Exec and a scripted xcrun, so that process handling and error wrapping are covered too.
 */
#include "system/simctl.h"

#include <mutex>

#include <gtest/gtest.h>

#include "test_util.h"

namespace nolvo::system {
namespace {

using base::Context;

// Answers Output with a scripted result and records the command lines.
class FakeExec : public Exec {
 public:
  // An empty success until a test sets it, and returned again for each later call.
  base::Result<std::string> answer = std::string();
  // One entry per Output call: the program name first, then its arguments.
  std::vector<std::vector<std::string>> calls;

  base::Result<std::string> Output(const base::ContextPtr&, const std::string& name,
                                   const std::vector<std::string>& args) override {
    // Covers calls and the copy of answer when Output runs on several threads. Tests touch both
    // fields without the lock, so they do it before or after the call.
    std::lock_guard lk(mu_);
    std::vector<std::string> call{name};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return answer;
  }
  base::Result<ProcessPtr> Start(const base::ContextPtr&, const ProcSpec&) override {
    return base::Fail(base::Error("not used"));
  }

 private:
  std::mutex mu_;
};

TEST(FriendlyOSTest, Labels) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The runtime prefix is dropped, the first hyphen becomes a space and later ones become dots:
  // iOS-18-0-1 gives iOS 18.0.1. A name without the prefix is treated alike, and a hyphen at the
  // end still leaves its space.
  for (const Case& c : std::initializer_list<Case>{
           {"com.apple.CoreSimulator.SimRuntime.iOS-17-5", "iOS 17.5"},
           {"com.apple.CoreSimulator.SimRuntime.iOS-26-0", "iOS 26.0"},
           {"com.apple.CoreSimulator.SimRuntime.watchOS-10-2", "watchOS 10.2"},
           {"com.apple.CoreSimulator.SimRuntime.iOS-18-0-1", "iOS 18.0.1"},
           {"com.apple.CoreSimulator.SimRuntime.xrOS", "xrOS"},
           {"custom-1-2", "custom 1.2"},
           {"plain", "plain"},
           {"", ""},
           {"trailing-", "trailing "},
       }) {
    EXPECT_EQ(friendlyOS(c.in), c.want) << c.in;
  }
}

TEST(BootedIOSTest, KeepsOnlyAvailableBootedIOSInOrder) {
  const std::string ios = "com.apple.CoreSimulator.SimRuntime.iOS-17-5";
  // Each rejected device fails in one respect: availability, the exact spelling of Booted, the
  // state, or the platform in RuntimeID. The iOS version plays no part, as keep2 shows.
  std::vector<Device> in = {
      {.UDID = "keep1", .State = "Booted", .RuntimeID = ios, .Available = true},
      {.UDID = "unavailable", .State = "Booted", .RuntimeID = ios, .Available = false},
      {.UDID = "lowercase", .State = "booted", .RuntimeID = ios, .Available = true},
      {.UDID = "shutdown", .State = "Shutdown", .RuntimeID = ios, .Available = true},
      {.UDID = "watch", .State = "Booted", .RuntimeID = "com.apple.CoreSimulator.SimRuntime.watchOS-10-2", .Available = true},
      {.UDID = "keep2", .State = "Booted", .RuntimeID = "com.apple.CoreSimulator.SimRuntime.iOS-26-0", .Available = true},
  };
  std::vector<std::string> got;
  for (const auto& d : BootedIOS(in)) got.push_back(d.UDID);
  EXPECT_EQ(got, (std::vector<std::string>{"keep1", "keep2"}));
  EXPECT_TRUE(BootedIOS({}).empty());
}

TEST(ListDevicesTest, DecodesEveryDeviceOfEveryRuntime) {
  auto fake = std::make_shared<FakeExec>();
  fake->answer = testing::Fixture("devices.json");
  Simctl simctl(fake);
  auto devices = simctl.ListDevices(Context::Background());
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(fake->calls.size(), 1u);
  EXPECT_EQ(fake->calls[0], (std::vector<std::string>{"xcrun", "simctl", "list", "devices", "--json"}));

  // Devices are looked up by UDID because their order across runtimes is not checked; within one
  // runtime the order of the list is, through ios17_order.
  std::map<std::string, Device> by_udid;
  std::vector<std::string> ios17_order;
  for (const auto& d : *devices) {
    by_udid[d.UDID] = d;
    if (d.RuntimeID == "com.apple.CoreSimulator.SimRuntime.iOS-17-5") ios17_order.push_back(d.UDID);
  }
  // Counted on the vector, as the map would merge devices that share a UDID.
  EXPECT_EQ(devices->size(), 7u);
  EXPECT_EQ(ios17_order, (std::vector<std::string>{"AAAA-1111", "BBBB-2222", "CCCC-3333", "DDDD-4444"}));
  EXPECT_EQ(by_udid["AAAA-1111"], (Device{.UDID = "AAAA-1111",
                                          .Name = "iPhone 15",
                                          .State = "Booted",
                                          .OS = "iOS 17.5",
                                          .RuntimeID = "com.apple.CoreSimulator.SimRuntime.iOS-17-5",
                                          .DeviceType = "com.apple.CoreSimulator.SimDeviceType.iPhone-15",
                                          .Available = true,
                                          .Kind = KindSimulator}));
  EXPECT_FALSE(by_udid["CCCC-3333"].Available);
  EXPECT_EQ(by_udid["EEEE-5555"].OS, "watchOS 10.2");
  EXPECT_EQ(by_udid["FFFF-6666"].OS, "iOS 26.0");
  // Fields not named here are compared with the defaults of Device, so a sparse entry must leave
  // them untouched.
  EXPECT_EQ(by_udid["GGGG-7777"], (Device{.UDID = "GGGG-7777",
                                          .Name = "Sparse",
                                          .OS = "iOS 26.0",
                                          .RuntimeID = "com.apple.CoreSimulator.SimRuntime.iOS-26-0"}));

  std::vector<std::string> booted;
  for (const auto& d : BootedIOS(*devices)) booted.push_back(d.UDID);
  // Sorted for the same reason as the map above: the two devices belong to different runtimes.
  std::sort(booted.begin(), booted.end());
  EXPECT_EQ(booted, (std::vector<std::string>{"AAAA-1111", "FFFF-6666"}));
}

TEST(ListDevicesTest, DecodingEdgeCases) {
  struct Case {
    const char* json;
    std::size_t want_count;
    const char* want_err;  // nullptr: success
  };
  // Absent, null and empty devices all mean no devices, and key case is ignored, as Devices and
  // UDID show. A wrong type in one device fails the whole listing instead of dropping that device.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"devices": {}})", 0, nullptr},
           {R"({})", 0, nullptr},
           {R"({"devices": null})", 0, nullptr},
           {R"({"Devices": {"r-1": [{"UDID": "x"}]}})", 1, nullptr},
           {R"({"devices": {"r-1": [{"udid": "x", "isAvailable": "yes"}]}})", 0,
            "simctl: decode devices json: json: cannot unmarshal string into field isAvailable of type bool"},
           {R"({"devices": []})", 0, "simctl: decode devices json: json: cannot unmarshal array into field devices of type map"},
           {R"({"devices": {"r-1": {}}})", 0,
            "simctl: decode devices json: json: cannot unmarshal object into field devices of type array"},
           {R"([])", 0, "simctl: decode devices json: json: cannot unmarshal array into an object"},
           {R"({"devices": {)", 0, "simctl: decode devices json: invalid JSON"},
           {"", 0, "simctl: decode devices json: invalid JSON"},
       }) {
    auto fake = std::make_shared<FakeExec>();
    fake->answer = std::string(c.json);
    auto got = Simctl(fake).ListDevices(Context::Background());
    if (c.want_err == nullptr) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.want_count) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().message(), c.want_err) << c.json;
    }
  }
}

TEST(ListDevicesTest, CommandFailureIsWrappedAndKeepsItsCause) {
  auto fake = std::make_shared<FakeExec>();
  // The trailing colon and space are part of the cause's text and must come through unchanged, and
  // the deadline must stay recognisable under the added prefix.
  fake->answer = base::Fail(base::Error(base::kDeadlineExceeded, "xcrun: context deadline exceeded: "));
  auto got = Simctl(fake).ListDevices(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "simctl list devices: xcrun: context deadline exceeded: ");
  EXPECT_TRUE(base::Is(got.error(), base::kDeadlineExceeded));
}

TEST(ListDevicesTest, ThroughTheHostExecAndAStandInXcrun) {
  testing::StubXcrun xcrun;
  xcrun.SetStdout(testing::Fixture("devices.json"));
  Simctl simctl(NewOSExec());
  auto got = simctl.ListDevices(Context::Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 7u);
  // The script records its arguments but not its own name, so xcrun is missing here, unlike in
  // FakeExec::calls.
  EXPECT_EQ(xcrun.Argv(), (std::vector<std::string>{"simctl", "list", "devices", "--json"}));

  // stdout still holds the valid fixture, so this shows that a non-zero exit status wins over
  // output that would decode.
  xcrun.SetStderr("CoreSimulatorService connection became invalid");
  xcrun.SetExit(2);
  got = simctl.ListDevices(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "simctl list devices: xcrun: exit status 2: CoreSimulatorService connection became invalid");
  EXPECT_TRUE(base::Is(got.error(), kExitError));
}

}  // namespace
}  // namespace nolvo::system
