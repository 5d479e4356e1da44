// The carried WDA source tree as a read-only file tree, its snapshot fingerprint and its extraction to disk.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace nolvo::wdabuild {

// A read-only tree of directories and files; paths are relative to its root and "/"-separated.
class Tree {
 public:
  struct Entry {
    std::string path;
    bool dir = false;
  };
  virtual ~Tree() = default;
  // Every entry below the root, depth first, the entries of each directory in name order (the root itself is not
  // listed).
  virtual base::Result<std::vector<Entry>> List() const = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) const = 0;
};

using TreePtr = std::shared_ptr<const Tree>;

// A tree held in memory: each path maps to its content, or to nothing for a directory. Parent directories of the
// paths given are part of the tree as well.
class MemoryTree : public Tree {
 public:
  explicit MemoryTree(std::map<std::string, std::optional<std::string>> entries);
  base::Result<std::vector<Entry>> List() const override;
  base::Result<std::string> ReadFile(const std::string& path) const override;

 private:
  std::map<std::string, std::optional<std::string>> entries_;
};

// The tree carried inside the program (third_party/ios-anvil of the source tree).
TreePtr EmbeddedTree();

// The name of the extraction marker, written last into an extracted directory.
inline constexpr const char* kExtractMarker = ".nolvo-extract-complete";

// 12 lower-case hex characters of a SHA-256 over every regular file, in byte-wise path order: the path, a zero
// byte, the size as 8 bytes little-endian, the content. Independent of walk order, times and permissions.
base::Result<std::string> Fingerprint(const Tree& tree);

// Writes the tree into dest unless dest's marker already holds fingerprint (then false and nothing touched).
// Otherwise dest is cleared and rewritten, files 0755 when named *.sh or starting "#!" and 0644 otherwise, and the
// marker goes last, so an interrupted extraction is redone.
base::Result<bool> Extract(const Tree& tree, const std::string& fingerprint, const std::string& dest);

}  // namespace nolvo::wdabuild
