// The carried tree: its fingerprint, its extraction, and the embedding that carries it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "child.h"
#include "wdabuild/tree.h"

namespace fs = std::filesystem;
using nolvo::wdabuild::Extract;
using nolvo::wdabuild::Fingerprint;
using nolvo::wdabuild::MemoryTree;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using Entries = std::map<std::string, std::optional<std::string>>;

const Entries kSample = {{"README.md", "hello\n"},
                         {"Scripts/build.sh", "echo hi\n"},
                         {"Scripts/tool", "#!/bin/sh\nexit 0\n"},
                         {"a-b", ""},
                         {"a/b", "x"},
                         {"Empty", std::nullopt}};

// A tree whose listing or one file's read fails.
class FaultyTree : public nolvo::wdabuild::Tree {
 public:
  FaultyTree(bool list_fails, std::string unreadable) : list_fails_(list_fails), unreadable_(std::move(unreadable)) {}
  nolvo::base::Result<std::vector<Entry>> List() const override {
    if (list_fails_) return nolvo::base::Fail(nolvo::base::Error("permission denied"));
    return inner_.List();
  }
  nolvo::base::Result<std::string> ReadFile(const std::string& path) const override {
    if (path == unreadable_) return nolvo::base::Fail(nolvo::base::Error("input/output error"));
    return inner_.ReadFile(path);
  }

 private:
  MemoryTree inner_{kSample};
  bool list_fails_;
  std::string unreadable_;
};

std::string Slurp(const std::string& p) { return nolvo::base::ReadFile(p).value_or(""); }

unsigned Mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(WdaTree, FingerprintIsOverPathsSizesAndContentsOnly) {
  // Known answer, computed independently: SHA-256 over path, NUL, little-endian size, content; byte-wise path order.
  auto fp = Fingerprint(MemoryTree(kSample));
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, "54bcbbeb0748");
  // Directories, empty or not, do not count.
  Entries no_dirs = kSample;
  no_dirs.erase("Empty");
  EXPECT_EQ(*Fingerprint(MemoryTree(no_dirs)), "54bcbbeb0748");
  // The same contents with one file under another path is another snapshot.
  Entries moved = no_dirs;
  moved["Scripts/moved.sh"] = *moved["Scripts/build.sh"];
  moved.erase("Scripts/build.sh");
  EXPECT_EQ(*Fingerprint(MemoryTree(moved)), "a8cc42debeb4");
  Entries changed = no_dirs;
  changed["a/b"] = "y";
  EXPECT_NE(*Fingerprint(MemoryTree(changed)), "54bcbbeb0748");

  auto walk = Fingerprint(FaultyTree(true, ""));
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().message(), "wda snapshot walk: permission denied");
  auto read = Fingerprint(FaultyTree(false, "a/b"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "wda snapshot read a/b: input/output error");
}

TEST(WdaTree, WalkIsDepthFirstInNameOrder) {
  auto list = MemoryTree(kSample).List();
  ASSERT_TRUE(list);
  std::vector<std::string> paths;
  for (const auto& e : *list) paths.push_back(e.path + (e.dir ? "/" : ""));
  // "a" and its children come before "a-b", though "a-b" < "a/b" byte-wise.
  EXPECT_EQ(paths, (std::vector<std::string>{"Empty/", "README.md", "Scripts/", "Scripts/build.sh", "Scripts/tool",
                                             "a/", "a/b", "a-b"}));
}

TEST(WdaTree, ExtractsOncePerSnapshotWithModesAndTheMarkerLast) {
  nolvo::testing::TempDir tmp;
  const std::string dest = tmp.path + "/snap/src";
  MemoryTree tree(kSample);
  const std::string fp = *Fingerprint(tree);

  auto first = Extract(tree, fp, dest);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(Slurp(dest + "/README.md"), "hello\n");
  EXPECT_EQ(Slurp(dest + "/a-b"), "");
  EXPECT_EQ(Mode(dest + "/README.md"), 0644u);
  EXPECT_EQ(Mode(dest + "/Scripts/build.sh"), 0755u);
  EXPECT_EQ(Mode(dest + "/Scripts/tool"), 0755u);  // no extension, but "#!"
  EXPECT_EQ(Mode(dest + "/a/b"), 0644u);
  EXPECT_EQ(Mode(dest + "/Empty"), 0755u);
  EXPECT_TRUE(fs::is_directory(dest + "/Empty"));
  EXPECT_EQ(Slurp(dest + "/.nolvo-extract-complete"), fp + "\n");

  // Current (white space around the fingerprint counts): nothing is touched, extra files included.
  std::ofstream(dest + "/extra.txt") << "mine";
  std::ofstream(dest + "/.nolvo-extract-complete") << "  " << fp << " \n\n";
  auto again = Extract(tree, fp, dest);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(fs::exists(dest + "/extra.txt"));

  // Stale: cleared and written anew.
  std::ofstream(dest + "/.nolvo-extract-complete") << "000000000000\n";
  auto stale = Extract(tree, fp, dest);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(*stale);
  EXPECT_FALSE(fs::exists(dest + "/extra.txt"));
  EXPECT_EQ(Slurp(dest + "/.nolvo-extract-complete"), fp + "\n");
}

TEST(WdaTree, AFailedExtractionLeavesNoMarker) {
  nolvo::testing::TempDir tmp;
  const std::string dest = tmp.path + "/src";
  auto r = Extract(FaultyTree(false, "a/b"), "abc", dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wda extract into " + dest + ": input/output error");
  EXPECT_FALSE(fs::exists(dest + "/.nolvo-extract-complete"));
  // The next call starts again and completes.
  auto ok = Extract(MemoryTree(kSample), "abc", dest);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);

  // A destination below a file can be neither cleared nor made.
  std::ofstream(tmp.path + "/file") << "x";
  auto bad = Extract(MemoryTree(kSample), "abc", tmp.path + "/file/src");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("wda extract: clear " + tmp.path + "/file/src: "));
}

// The program carries the source tree byte for byte: the embedded snapshot is the one on disk.
TEST(WdaTree, TheEmbeddedTreeIsTheSourceTree) {
  const char* src = std::getenv("NOLVO_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path root = fs::path(src) / "third_party" / "ios-anvil";
  Entries disk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) disk[rel] = std::nullopt;
    else disk[rel] = Slurp(e.path().string());
  }
  ASSERT_TRUE(disk.count("WebDriverAgent.xcodeproj/xcshareddata/xcschemes/WebDriverAgentRunner.xcscheme"));
  auto embedded = nolvo::wdabuild::EmbeddedTree();
  auto list = embedded->List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), disk.size());
  for (const auto& e : *list) {
    ASSERT_TRUE(disk.count(e.path)) << e.path;
    EXPECT_EQ(e.dir, !disk[e.path].has_value()) << e.path;
    if (!e.dir) {
      EXPECT_EQ(*embedded->ReadFile(e.path), *disk[e.path]) << e.path;
    }
  }
  EXPECT_EQ(*Fingerprint(*embedded), *Fingerprint(MemoryTree(disk)));
}
