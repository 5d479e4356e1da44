#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "system/writer.h"

namespace {

namespace fs = std::filesystem;
using nolvo::system::RotatingFileWriter;
using nolvo::system::RotationLimits;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/nolvo-rotate-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log and its rotated files, oldest first, as the writer left them.
std::vector<fs::path> LogFiles(const fs::path& dir, const std::string& name, int keep) {
  std::vector<fs::path> out;
  for (int i = keep; i >= 1; --i)
    if (fs::exists(dir / (name + "." + std::to_string(i)))) out.push_back(dir / (name + "." + std::to_string(i)));
  if (fs::exists(dir / name)) out.push_back(dir / name);
  return out;
}

// "w<writer> <seq> xxxx…\n": each line says who wrote it and when, so a lost, doubled or cut line shows.
std::string Line(int writer, int seq) {
  return "w" + std::to_string(writer) + " " + std::to_string(seq) + " " + std::string(40 + (seq * 7) % 90, 'x') + "\n";
}

// Several writers at once, whole lines or pieces that cut lines anywhere (a child's pipe): past the limit there
// are exactly keep + 1 files; each ends at a line's end, none is larger than the limit by more than one chunk,
// and every line is there once, whole and in its writer's order.
TEST(RotatingFileWriter, KeepsEveryLineWholeAcrossSwitches) {
  struct Case {
    const char* name;
    int keep;
    std::size_t piece;  // 0: one line per write
  } cases[] = {{"lines, keep 3", 3, 0}, {"pieces of 37 bytes, keep 2", 2, 37}, {"pieces of 4 KiB, keep 1", 1, 4096},
               {"pieces larger than a file, keep 2", 2, 40000}, {"lines, keep 0", 0, 0}};
  for (const auto& c : cases) {
    TempDir dir;
    const RotationLimits limits{16 * 1024, c.keep};
    auto w = RotatingFileWriter::Open((dir.path / "agent.log").string(), limits);
    ASSERT_TRUE(w) << c.name;
    // With pieces, one writer only: pieces of two writers would interleave inside lines (as two children's
    // output may), which says nothing about the switch.
    const int writers = c.piece ? 1 : 4, lines = c.keep == 0 ? 300 : 1500;
    std::vector<std::thread> ts;
    for (int id = 0; id < writers; ++id) {
      ts.emplace_back([&, id] {
        std::string pending;
        for (int i = 0; i < lines; ++i) {
          if (!c.piece) {
            ASSERT_TRUE((*w)->Write(Line(id, i)));
            continue;
          }
          pending += Line(id, i);
          while (pending.size() >= c.piece) {
            ASSERT_TRUE((*w)->Write(std::string_view(pending).substr(0, c.piece)));
            pending.erase(0, c.piece);
          }
        }
        if (!pending.empty()) {
          ASSERT_TRUE((*w)->Write(pending));
        }
      });
    }
    for (auto& t : ts) t.join();

    const auto files = LogFiles(dir.path, "agent.log", c.keep);
    std::size_t on_disk = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) (void)e, ++on_disk;
    EXPECT_EQ(on_disk, static_cast<std::size_t>(c.keep + 1)) << c.name;
    ASSERT_EQ(files.size(), static_cast<std::size_t>(c.keep + 1)) << c.name;
    // Per writer, what is kept is one unbroken run that ends with its last line (a writer that finished early may
    // have been rotated out altogether); every file but the newest was filled to within a line of the limit.
    std::map<int, int> next;  // writer -> the next sequence number it should have
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      const std::string text = Slurp(f);
      ASSERT_FALSE(text.empty()) << c.name << " " << f;
      EXPECT_EQ(text.back(), '\n') << c.name << " " << f;
      // Past the limit by at most the one line that was under way.
      EXPECT_LE(text.size(), limits.max_bytes + 200) << c.name << " " << f;
      if (i + 1 < files.size()) {
        EXPECT_GE(text.size() + 200, limits.max_bytes) << c.name << " " << f;
      }
      EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      std::istringstream in(text);
      std::string line;
      while (std::getline(in, line)) {
        int id = -1, seq = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d", &id, &seq), 2) << c.name << ": " << line;
        ASSERT_EQ(line + "\n", Line(id, seq)) << c.name << ": a cut line";
        if (next.count(id)) {
          EXPECT_EQ(seq, next[id]) << c.name << ": writer " << id << " in " << f;
        }
        next[id] = seq + 1;
      }
    }
    EXPECT_FALSE(next.empty()) << c.name;
    for (const auto& [id, n] : next) EXPECT_EQ(n, lines) << c.name << ": writer " << id << "'s newest lines";
  }
}

// A file that is already past the limit (an earlier run's) is rotated at the first write; one that ends inside a
// line gets that line finished before the switch.
TEST(RotatingFileWriter, TakesOverAnEarlierFile) {
  TempDir dir;
  const auto path = dir.path / "wda-1234.log";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(9000, 'a') << "\n" << "half a li";
  }
  auto w = RotatingFileWriter::Open(path.string(), RotationLimits{8192, 1});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("ne\nnext line\n"));
  EXPECT_TRUE(Slurp(dir.path / "wda-1234.log.1") == std::string(9000, 'a') + "\nhalf a line\n");
  EXPECT_EQ(Slurp(path), "next line\n");
}

TEST(RotatingFileWriter, ParsesSizes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {{"10MiB", 10 << 20}, {"10m", 10 << 20}, {" 512 KiB ", 512 << 10}, {"1G", 1LL << 30},
               {"1048576", 1 << 20}, {"4096", 4096}, {"4095", std::nullopt}, {"1K", std::nullopt},
               {"", std::nullopt}, {"-1", std::nullopt}, {"10 MB extra", std::nullopt}, {"ten", std::nullopt},
               {"99999999999999G", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(nolvo::system::ParseLogSize(c.text), c.want) << c.text;
}

}  // namespace
