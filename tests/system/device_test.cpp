/*
 * Checks the small value types of device.h in memory, with no device or simulator involved: how a
 * kind prints, what a Device concludes from its string fields and kind, and which flags readiness
 * rests on. Each test builds its own values, so they share no state and can run in any order.
 */
#include "system/device.h"

#include <gtest/gtest.h>

namespace nolvo::system {
namespace {

TEST(DeviceKindTest, PrintsDeviceOnlyForOne) {
  EXPECT_EQ(String(KindDevice), "device");
  EXPECT_EQ(String(KindSimulator), "simulator");
  // Values outside the named kinds, above or below, print as "simulator" rather than failing.
  EXPECT_EQ(String(static_cast<DeviceKind>(7)), "simulator");
  EXPECT_EQ(String(static_cast<DeviceKind>(-1)), "simulator");
  EXPECT_EQ(fmt::format("{}", KindDevice), "device");
}

TEST(DeviceTest, RuntimeAndStateChecks) {
  Device d{.UDID = "A", .State = "Booted", .RuntimeID = "com.apple.CoreSimulator.SimRuntime.iOS-17-5"};
  EXPECT_TRUE(d.IsIOS());
  EXPECT_TRUE(d.IsBooted());
  // Kind is left out of the initializer, so this also pins the default label.
  EXPECT_EQ(d.TypeLabel(), "simulator");
  d.RuntimeID = "com.apple.CoreSimulator.SimRuntime.ios-17-5";  // case-sensitive
  EXPECT_FALSE(d.IsIOS());
  d.State = "booted";
  EXPECT_FALSE(d.IsBooted());
  d.Kind = KindDevice;
  EXPECT_EQ(d.TypeLabel(), "device");
}

TEST(DeviceTest, EqualityIsFieldWise) {
  Device a{.UDID = "A", .Name = "n", .Available = true};
  Device b = a;
  EXPECT_EQ(a, b);
  // Only Kind differs now, so equality has to take it into account even when UDID and Name agree.
  b.Kind = KindDevice;
  EXPECT_NE(a, b);
}

TEST(PreflightTest, ReadyNeedsEveryFlagButTunnel) {
  Preflight p{.UDID = "u", .Present = true, .Paired = true, .DeveloperMode = true, .DDIMounted = true,
              .WDAInstalled = true};
  EXPECT_TRUE(p.Ready());
  p.NeedsTunnel = true;
  EXPECT_TRUE(p.Ready());
  // Clears one flag per pass in a fresh copy of a ready value, so each is shown to be required by
  // itself. A newly required flag is covered only once it is added to this list.
  for (bool Preflight::*flag : {&Preflight::Present, &Preflight::Paired, &Preflight::DeveloperMode,
                                &Preflight::DDIMounted, &Preflight::WDAInstalled}) {
    Preflight q = p;
    q.*flag = false;
    EXPECT_FALSE(q.Ready());
  }
}

}  // namespace
}  // namespace nolvo::system
