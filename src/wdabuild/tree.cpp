/*
 * Holds a file tree in memory, derives a short content hash from it and writes it to disk. The
 * hash names the snapshot, and extraction stores it in a marker file so that a later run can tell
 * whether the directory is current. Listing puts a directory before its contents, which extraction
 * relies on to create directories before the files in them. Hashing sorts the files itself, so the
 * result does not depend on a tree's listing order.
 */
#include "wdabuild/tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/env.h"
#include "base/text.h"
#include "wdabuild/embedded.h"

namespace nolvo::wdabuild {

using base::Error;
using base::Fail;
namespace fs = std::filesystem;

namespace {

// Depth-first order with each directory's entries sorted by name: compare component by component.
bool WalkLess(const std::string& a, const std::string& b) {
  // Comparing whole strings would be wrong here because some characters sort below the slash. As
  // strings "a-b" comes before "a/x", yet directory "a" sorts before "a-b", so "a/x" has to come
  // first.
  std::size_t i = 0, j = 0;
  for (;;) {
    std::size_t ei = a.find('/', i), ej = b.find('/', j);
    std::string_view ca = std::string_view(a).substr(i, ei == std::string::npos ? std::string::npos : ei - i);
    std::string_view cb = std::string_view(b).substr(j, ej == std::string::npos ? std::string::npos : ej - j);
    if (ca != cb) return ca < cb;
    // One path has run out while all components so far are equal. The shorter one, the directory,
    // goes before what it contains; equal paths give false, as std::sort requires.
    if (ei == std::string::npos || ej == std::string::npos) return ei == std::string::npos && ej != std::string::npos;
    i = ei + 1;
    j = ej + 1;
  }
}

// The extracted tree's modes are fixed, whatever the umask.
base::Status WriteWithMode(const std::string& path, const std::string& data, mode_t mode) {
  if (auto st = base::WriteFile(path, data, mode); !st) return st;
  // The mode given at creation is reduced by the umask, so it is set again explicitly.
  if (::chmod(path.c_str(), mode) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
  return {};
}

// An existing directory is no error, and its mode is reset. Missing parents are created as well,
// but only the last directory gets the fixed mode.
base::Status MkdirMode(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Fail(Error(ec.message()));
  if (::chmod(path.c_str(), 0755) != 0) return Fail(Error::FromErrno(errno, "chmod"));
  return {};
}

}  // namespace

MemoryTree::MemoryTree(std::map<std::string, std::optional<std::string>> entries) : entries_(std::move(entries)) {
  // Parents are collected first and added afterwards, so the map does not change while it is being
  // walked. For "a/b/c.txt" they are "a" and "a/b".
  std::vector<std::string> parents;
  for (const auto& [p, _] : entries_) {
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
      parents.push_back(p.substr(0, slash));
  }
  // try_emplace leaves an existing entry alone, so duplicates among the parents do no harm and a
  // path given explicitly keeps its content.
  for (auto& d : parents) entries_.try_emplace(d, std::nullopt);
}

// The map's own order is byte-wise over the full path, so the entries are sorted again into walk
// order.
base::Result<std::vector<Tree::Entry>> MemoryTree::List() const {
  std::vector<Entry> out;
  for (const auto& [p, content] : entries_) out.push_back({p, !content.has_value()});
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return WalkLess(a.path, b.path); });
  return out;
}

// A missing path carries the kNotExist kind, so callers can tell it from the attempt to read a
// directory.
base::Result<std::string> MemoryTree::ReadFile(const std::string& path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return Fail(Error(base::kNotExist, "open " + path + ": file does not exist"));
  if (!it->second) return Fail(Error("read " + path + ": is a directory"));
  return *it->second;
}

// Built on first use and then shared; initialisation of a local static is thread-safe.
TreePtr EmbeddedTree() {
  static const TreePtr tree = [] {
    std::map<std::string, std::optional<std::string>> m;
    // The table ends at the first entry with a null path.
    for (const embedded::Entry* e = embedded::kEntries; e->path; ++e) {
      // An empty file gets an empty string, not nullopt, which would turn it into a directory. Its
      // data pointer is not used.
      if (e->dir) m.emplace(e->path, std::nullopt);
      else m.emplace(e->path, e->size ? std::string(reinterpret_cast<const char*>(e->data), e->size) : std::string());
    }
    return std::make_shared<const MemoryTree>(std::move(m));
  }();
  return tree;
}

// Only files count, so adding or removing an empty directory leaves the fingerprint unchanged.
base::Result<std::string> Fingerprint(const Tree& tree) {
  auto entries = tree.List();
  if (!entries) return Fail(base::Wrapf(entries.error(), "wda snapshot walk: {}", entries.error()));
  std::vector<std::string> files;
  for (const auto& e : *entries)
    if (!e.dir) files.push_back(e.path);
  std::sort(files.begin(), files.end());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail(Error("wda snapshot: sha256 unavailable"));
  for (const auto& path : files) {
    auto data = tree.ReadFile(path);
    if (!data) return Fail(base::Wrapf(data.error(), "wda snapshot read {}: {}", path, data.error()));
    // The zero byte and the size mark where path and content end, so moving bytes between them or
    // between neighbouring files changes the hash. The bytes are written out by shifting to get
    // the same result on any host: a size of 300 gives 2c 01 and six zero bytes.
    std::uint8_t size[8];
    std::uint64_t n = data->size();
    for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(n >> (8 * i));
    const std::uint8_t zero = 0;
    EVP_DigestUpdate(md.get(), path.data(), path.size());
    EVP_DigestUpdate(md.get(), &zero, 1);
    EVP_DigestUpdate(md.get(), size, sizeof size);
    EVP_DigestUpdate(md.get(), data->data(), data->size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  // Two digits per byte, with a leading zero where needed, so 12 characters cover the first 6
  // bytes of the digest.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, 12);
}

base::Result<bool> Extract(const Tree& tree, const std::string& fingerprint, const std::string& dest) {
  const std::string marker = dest + "/" + kExtractMarker;
  // An unreadable or missing marker counts as not current and leads to a fresh extraction. The
  // marker is written with a newline, hence the trim.
  if (auto current = base::ReadFile(marker); current && base::TrimSpace(*current) == fingerprint) return false;
  std::error_code ec;
  // Clears leftovers of another snapshot or of an interrupted run; a dest that does not exist is
  // no error. The old marker goes too, so a failure further down cannot leave a tree that looks
  // complete.
  fs::remove_all(dest, ec);
  if (ec) return Fail(Error(fmt::format("wda extract: clear {}: {}", dest, ec.message())));
  if (auto st = MkdirMode(dest); !st)
    return Fail(base::Wrapf(st.error(), "wda extract: mkdir {}: {}", dest, st.error()));
  auto entries = tree.List();
  if (!entries) return Fail(base::Wrapf(entries.error(), "wda extract into {}: {}", dest, entries.error()));
  for (const auto& e : *entries) {
    const std::string out = dest + "/" + e.path;
    base::Status st;
    if (e.dir) {
      st = MkdirMode(out);
      if (!st) st = Fail(base::Wrapf(st.error(), "mkdir {}: {}", out, st.error()));
    } else if (auto data = tree.ReadFile(e.path); !data) {
      st = Fail(data.error());
    } else {
      // rfind with position 0 tests only the start of the content, so a "#!" further in does not
      // make a file executable.
      const bool exec = (e.path.size() >= 3 && e.path.compare(e.path.size() - 3, 3, ".sh") == 0) ||
                        data->rfind("#!", 0) == 0;
      st = WriteWithMode(out, *data, exec ? 0755 : 0644);
    }
    if (!st) return Fail(base::Wrapf(st.error(), "wda extract into {}: {}", dest, st.error()));
  }
  if (auto st = WriteWithMode(marker, fingerprint + "\n", 0644); !st)
    return Fail(base::Wrapf(st.error(), "wda extract: write marker: {}", st.error()));
  return true;
}

}  // namespace nolvo::wdabuild
