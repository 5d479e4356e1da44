// The running program's own path, as --detach, service install and the helper lookup use it.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/env.h"

namespace nolvo::base {
namespace {

TEST(ExecutablePath, NamesTheRunningTestBinaryAbsolutelyWithoutSymlinks) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().message();
  std::filesystem::path path(*p);
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "base_test");
  EXPECT_EQ(std::filesystem::canonical(path), path);
  struct stat mine {}, named {};
  ASSERT_EQ(::stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(::stat(p->c_str(), &named), 0);
  EXPECT_EQ(mine.st_ino, named.st_ino);
  EXPECT_EQ(mine.st_dev, named.st_dev);
}

}  // namespace
}  // namespace nolvo::base
