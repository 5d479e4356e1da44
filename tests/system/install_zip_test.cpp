/*
 * Checks how a path handed in for installation becomes one that can be installed: entry names are
 * classified, an archive with one top-level .app is unpacked into a temporary directory, and an
 * archive that needs no unpacking is passed on by its own path. The fixture points TMPDIR at an
 * empty directory, so tests can see what prepareSimctlInstall creates there and whether cleanup or
 * a refusal leaves anything behind. Archives are built in a second directory, and extraction is
 * also called directly with small limits to reach their exact edges.
 */
#include "system/install_zip.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_util.h"

namespace nolvo::system {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::ZipBuilder;

// Only the name of each entry is set, which is enough here because the classification cases differ
// in nothing else.
std::vector<ZipEntry> Names(std::initializer_list<const char*> names) {
  std::vector<ZipEntry> out;
  for (const char* n : names) out.push_back(ZipEntry{.name = n});
  return out;
}

// lstat does not follow links, so a symbolic link would show as one. A failed call gives 0, which
// matches neither S_ISREG nor S_ISDIR.
unsigned Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and signalled
// by null, which callers have to check.
std::unique_ptr<ZipArchive> OpenZip(const std::string& path) {
  auto z = ZipArchive::Open(path);
  EXPECT_TRUE(z) << z.error().message();
  return z ? std::move(*z) : nullptr;
}

// Each test gets its own system temporary directory, so leftovers of an extraction can be seen.
class InstallZipTest : public ::testing::Test {
 protected:
  // Must stay the first member: tmpdir_ takes its path while the fixture is being constructed.
  TempDir tmp_;
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  TempDir work_;
};

TEST(ClassifyInstallZipTest, Cases) {
  struct Case {
    std::vector<ZipEntry> entries;
    // Empty without an error means that the archive has its app under Payload and is used as it
    // is.
    std::optional<std::string> want_app;
    const char* want_err;
  };
  // Upper or lower case does not matter in ".app" and "Payload", but the returned name keeps the
  // archive's spelling. A top-level app wins over one in Payload, two of them are an error, and a
  // leading "/" means that the bundle is not at the top level.
  const std::vector<Case> cases = {
      {Names({"App.app/", "App.app/Info.plist"}), "App.app", nullptr},
      {Names({"APP.APP/Info.plist"}), "APP.APP", nullptr},
      {Names({"Payload/App.app/Info.plist", "Other.app/Info.plist"}), "Other.app", nullptr},
      {Names({"Payload/", "Payload/App.app/", "Payload/App.app/Info.plist"}), std::nullopt, nullptr},
      {Names({"payload/x.APP/"}), std::nullopt, nullptr},
      {Names({"A.app/x", "B.app/y"}), std::nullopt,
       "install zip contains multiple top-level .app bundles; expected exactly one"},
      {Names({"readme.txt", "docs/guide.pdf"}), std::nullopt, "install zip contains no .app bundle"},
      {Names({"Payload/readme.txt", "Payload"}), std::nullopt, "install zip contains no .app bundle"},
      {Names({"/App.app/Info.plist"}), std::nullopt, "install zip contains no .app bundle"},
      {{}, std::nullopt, "install zip contains no .app bundle"},
  };
  for (const auto& c : cases) {
    auto got = classifyInstallZip(c.entries);
    std::string label = c.entries.empty() ? "(empty)" : c.entries[0].name;
    if (c.want_err) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.want_err) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.error().message();
      EXPECT_EQ(*got, c.want_app) << label;
    }
  }
}

TEST_F(InstallZipTest, IsZipFile) {
  std::string zip = ZipBuilder(work_ / "a.zip").File("x", "y").Close();
  testing::WriteAll(work_ / "text", "hello world");
  // One byte short of the four-byte signature, so there is too little to compare.
  testing::WriteAll(work_ / "short", "PK\x03");
  testing::WriteAll(work_ / "fake", std::string("PK\x03\x04", 4) + "not really a zip");
  ::mkdir((work_ / "Dir.app").c_str(), 0755);
  EXPECT_TRUE(isZipFile(zip));
  // The leading signature alone decides. Whether the rest is a usable archive shows only when it
  // is opened.
  EXPECT_TRUE(isZipFile(work_ / "fake"));
  EXPECT_FALSE(isZipFile(work_ / "text"));
  EXPECT_FALSE(isZipFile(work_ / "short"));
  EXPECT_FALSE(isZipFile(work_ / "Dir.app"));
  EXPECT_FALSE(isZipFile(work_ / "missing"));
}

TEST_F(InstallZipTest, PassesThroughWhatSimctlTakesAsItIs) {
  ::mkdir((work_ / "Plain.app").c_str(), 0755);
  testing::WriteAll(work_ / "notes.txt", "text");
  // Has the signature but no archive behind it. It passes isZipFile, cannot be opened, and is
  // still handed on by path and not refused.
  testing::WriteAll(work_ / "broken.zip", std::string("PK\x03\x04", 4) + std::string(100, '\0'));
  std::string ipa = ZipBuilder(work_ / "App.ipa").Dir("Payload/").File("Payload/App.app/Info.plist", "p").Close();
  for (const std::string& path : {work_ / "Plain.app", work_ / "notes.txt", work_ / "broken.zip", ipa}) {
    auto got = prepareSimctlInstall(path);
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    EXPECT_EQ(got->path, path);
    // cleanup is callable even when nothing was unpacked, so callers can run it without asking
    // which case they got.
    ASSERT_TRUE(got->cleanup);
    got->cleanup();
    EXPECT_TRUE(tmp_.List().empty()) << path;
  }
  // cleanup must remove only what was unpacked, not the app the caller supplied.
  EXPECT_TRUE(std::filesystem::exists(work_ / "Plain.app"));
}

TEST_F(InstallZipTest, UnpacksATopLevelAppAndCleansUp) {
  // No entry exists for Frameworks or F.framework, so the extraction has to create parent
  // directories from the file's path. That file is also the one that needs inflating.
  std::string zip = ZipBuilder(work_ / "App.zip")
                        .Dir("App.app/")
                        .File("App.app/Info.plist", "plist")
                        .File("App.app/App", "binary", S_IFREG | 0755)
                        .File("App.app/Frameworks/F.framework/F", "fw", 0, /*deflate=*/true)
                        .Close();
  auto got = prepareSimctlInstall(zip);
  ASSERT_TRUE(got) << got.error().message();
  auto dirs = tmp_.List();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].starts_with("nolvo-app-")) << dirs[0];
  EXPECT_EQ(got->path, tmp_ / dirs[0] + "/App.app");
  EXPECT_EQ(ReadAll(got->path + "/Info.plist"), "plist");
  EXPECT_EQ(ReadAll(got->path + "/Frameworks/F.framework/F"), "fw");
  EXPECT_EQ(Mode(got->path + "/App") & 0777, 0755u);
  EXPECT_TRUE(S_ISDIR(Mode(got->path + "/Frameworks")));
  got->cleanup();
  // The whole temporary directory has to go, not just the App.app inside it.
  EXPECT_TRUE(tmp_.List().empty());
}

TEST_F(InstallZipTest, PayloadNextToATopLevelAppInstallsTheTopLevelOne) {
  std::string zip = ZipBuilder(work_ / "mixed.zip")
                        .File("Payload/App.app/Info.plist", "payload")
                        .File("Other.app/Info.plist", "other")
                        .Close();
  auto got = prepareSimctlInstall(zip);
  ASSERT_TRUE(got) << got.error().message();
  // The directory in front has a generated name, so only the end of the path is compared.
  EXPECT_TRUE(got->path.ends_with("/Other.app"));
  EXPECT_EQ(ReadAll(got->path + "/Info.plist"), "other");
  got->cleanup();
  EXPECT_TRUE(tmp_.List().empty());
}

TEST_F(InstallZipTest, RefusalsLeaveNoTemporaryDirectory) {
  struct Case {
    const char* name;
    // Null selects the archive with too many entries, which is built separately below.
    std::function<void(ZipBuilder&)> fill;
    std::string want;
  };
  // In "App.app/../../evil" the first ".." returns to the extraction directory and the second
  // leaves it, so looking at the start of a name is not enough.
  const std::vector<Case> cases = {
      {"escape", [](ZipBuilder& z) { z.File("App.app/Info.plist", "p").File("../evil", "x"); },
       "install zip entry \"../evil\" escapes the extraction dir"},
      {"nested escape", [](ZipBuilder& z) { z.File("App.app/../../evil", "x"); },
       "install zip entry \"App.app/../../evil\" escapes the extraction dir"},
      {"two apps", [](ZipBuilder& z) { z.File("A.app/x", "1").File("B.app/y", "2"); },
       "install zip contains multiple top-level .app bundles; expected exactly one"},
      {"no app", [](ZipBuilder& z) { z.File("readme.txt", "1"); }, "install zip contains no .app bundle"},
      {"too many entries", nullptr, "install zip has too many entries (50001 > 50000)"},
  };
  for (const auto& c : cases) {
    std::string zip;
    if (c.fill) {
      ZipBuilder b(work_ / "case.zip");
      c.fill(b);
      zip = b.Close();
    } else {
      std::vector<std::string> names;
      // The loop includes the limit itself, giving 50001 names for a limit of 50000.
      for (int i = 0; i <= kInstallZipMaxEntries; ++i) names.push_back("App.app/f" + std::to_string(i));
      zip = testing::WriteEmptyFilesZip(work_ / "many.zip", names);
    }
    auto got = prepareSimctlInstall(zip);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // An escaping "../evil" would land right here, beside the extraction directory, so this
    // catches such a write as well as a leftover directory.
    EXPECT_TRUE(tmp_.List().empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(work_ / "evil")) << c.name;
  }
}

TEST_F(InstallZipTest, ExtractionPaths) {
  // Names are cleaned before use: "a/./b/../c" becomes a/c and the doubled slash in "dir//double"
  // collapses.
  std::string zip = ZipBuilder(work_ / "paths.zip")
                        .File("/abs/file", "rooted")
                        .File("a/./b/../c", "cleaned")
                        .File("dir//double", "slashes")
                        .File("link", "/etc/passwd", S_IFLNK | 0777)
                        .File("noperm", "n", S_IFREG)
                        .Dir("emptydir/")
                        .Close();
  auto z = OpenZip(zip);
  ASSERT_TRUE(z);
  TempDir dest;
  // The "/./" at the end checks that the destination is cleaned as well, since the check for
  // escaping names must not depend on how it is spelled.
  auto st = extractInstallZip(*z, dest.path() + "/./", 100, 1 << 20);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadAll(dest / "abs/file"), "rooted");  // a leading "/" stays inside the destination
  EXPECT_EQ(ReadAll(dest / "a/c"), "cleaned");
  EXPECT_EQ(ReadAll(dest / "dir/double"), "slashes");
  // With no real link on disk, a later entry cannot be written through it to a place outside.
  EXPECT_TRUE(S_ISREG(Mode(dest / "link"))) << "links are written as plain files";
  EXPECT_EQ(ReadAll(dest / "link"), "/etc/passwd");
  // An entry without permission bits gets 0644 less the umask; a umask of 077 would leave 0600.
  // The umask can be read only by setting it, so the lambda sets 0 and at once puts the old value
  // back.
  EXPECT_EQ(Mode(dest / "noperm") & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  EXPECT_TRUE(S_ISDIR(Mode(dest / "emptydir")));
}

TEST_F(InstallZipTest, EntryLimitIsCheckedBeforeWriting) {
  std::string zip = ZipBuilder(work_ / "four.zip").File("a", "1").File("b", "2").File("c", "3").File("d", "4").Close();
  auto z = OpenZip(zip);
  ASSERT_TRUE(z);
  TempDir dest;
  auto st = extractInstallZip(*z, dest.path(), 3, 1 << 20);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "install zip has too many entries (4 > 3)");
  EXPECT_TRUE(dest.List().empty());
  // The limit is inclusive, and the refused archive can still be extracted from afterwards.
  EXPECT_TRUE(extractInstallZip(*z, dest.path(), 4, 1 << 20));
}

TEST_F(InstallZipTest, ByteLimitStopsOneBytePastTheBudget) {
  constexpr std::int64_t kLimit = 2 << 20;  // 2 MB
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> files;  // name, size (zeros, deflated)
    bool ok;
    std::string overrun_file;  // the file cut at one byte past the budget
    std::int64_t overrun_size;
  };
  // Reading one byte past the budget proves an overrun without inflating the rest. In the last
  // case the first file uses 1048576 of 2097152 bytes, so the second is cut at 1048577.
  const std::vector<Case> cases = {
      {"exactly at the limit", {{"big", kLimit}}, true, "", 0},
      {"one byte over", {{"bomb", kLimit + 1}}, false, "bomb", kLimit + 1},
      {"far over", {{"bomb", 4 * kLimit}}, false, "bomb", kLimit + 1},
      {"over in total", {{"first", kLimit / 2}, {"second", kLimit}}, false, "second", kLimit / 2 + 1},
  };
  for (const auto& c : cases) {
    ZipBuilder b(work_ / "bytes.zip");
    // Zeros deflate very well, so the archives stay small next to what they unpack to.
    for (const auto& [name, size] : c.files) b.File(name, std::string(static_cast<std::size_t>(size), '\0'), 0, true);
    auto z = OpenZip(b.Close());
    ASSERT_TRUE(z);
    TempDir dest;
    auto st = extractInstallZip(*z, dest.path(), 10, kLimit);
    if (c.ok) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "install zip exceeds the 2 MB uncompressed limit") << c.name;
    // The cut file is still there: extractInstallZip does not clear the destination on failure, so
    // that is left to its caller.
    EXPECT_EQ(std::filesystem::file_size(dest / c.overrun_file), static_cast<std::uintmax_t>(c.overrun_size)) << c.name;
  }
}

TEST_F(InstallZipTest, WriteZipEntryCountsWhatItCopied) {
  std::string zip = ZipBuilder(work_ / "one.zip").File("data", std::string(100, 'z')).Close();
  auto z = OpenZip(zip);
  ASSERT_TRUE(z);
  const ZipEntry& e = z->Entries().at(0);
  struct Case {
    std::int64_t budget;
    std::uintmax_t want_size;
  };
  // The entry has 100 bytes. A budget of 100 copies them all, 10 stops at 11, and 0 or less still
  // copies one byte. The same file is written each round, so sizes that shrink also show that old
  // content is cut off.
  for (const Case& c : {Case{1000, 100}, Case{100, 100}, Case{10, 11}, Case{0, 1}, Case{-5, 1}}) {
    // Starts at 7 to show that the count is added to and not overwritten, as a total over several
    // entries needs.
    std::int64_t written = 7;
    auto st = writeZipEntry(*z, e, work_ / "out", 0600, c.budget, written);
    // Going over the budget is not an error at this level; the caller has to compare the count
    // with its budget.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(written, 7 + static_cast<std::int64_t>(c.want_size)) << c.budget;
    EXPECT_EQ(std::filesystem::file_size(work_ / "out"), c.want_size) << c.budget;
  }
  std::int64_t written = 0;
  auto st = writeZipEntry(*z, e, work_ / "no/such/dir/out", 0600, 1000, written);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "extract \"data\": open " + work_ / "no/such/dir/out: no such file or directory");
  // The file could not be opened, so nothing may be counted.
  EXPECT_EQ(written, 0);
}

}  // namespace
}  // namespace nolvo::system
