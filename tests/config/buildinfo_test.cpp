/*
 * Checks the one-line version text: an empty version reads as dev, and empty second and third
 * fields vanish together with their commas.
 */
#include "config/buildinfo.h"

#include <gtest/gtest.h>

using nolvo::buildinfo::HumanOf;

TEST(BuildInfo, HumanLine) {
  EXPECT_EQ(HumanOf("v0.2.0", "62b3b22", "2026-07-25T09:38:22Z", "gcc 12.2.0", "darwin/amd64"),
            "nolvo-ios v0.2.0 (62b3b22, 2026-07-25T09:38:22Z, gcc 12.2.0, darwin/amd64)");
  EXPECT_EQ(HumanOf("v0.2.0", "", "", "gcc 12.2.0", "darwin/amd64"), "nolvo-ios v0.2.0 (gcc 12.2.0, darwin/amd64)");
  EXPECT_EQ(HumanOf("", "", "", "t", "linux/arm64"), "nolvo-ios dev (t, linux/arm64)");
  EXPECT_EQ(std::string(nolvo::buildinfo::Version), "v0.2.0");
  std::string target = nolvo::buildinfo::Target();
  // rfind at 0 tests the prefix, so any darwin architecture passes.
  EXPECT_TRUE(target == "linux/amd64" || target == "linux/arm64" || target.rfind("darwin/", 0) == 0) << target;
}
