/*
 * Resolves paths as plain text and creates or removes directories on disk. IsWithin compares
 * strings only, so both of its arguments must already be in CleanPath form; MkdirUnder relies on
 * it before touching the disk, then walks down from root one component at a time.
 */
#include "system/fspath.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/env.h"

namespace nolvo::system::detail {

using base::Error;
using base::Fail;

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." cancels the previous real name; with none left it is dropped at the root but kept
      // in a relative path. "/../a" gives "/a", while "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinClean(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

std::string DirName(std::string_view p) {
  std::string c = CleanPath(p);
  auto slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

bool IsWithin(std::string_view root, std::string_view p) {
  if (p == root) return true;
  if (root == "/") return p.starts_with('/');
  // The separator check keeps siblings apart: "/t/ab" starts with "/t/a" but is not under it.
  return p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/';
}

base::Status MkdirUnder(const std::string& root, const std::string& target, unsigned perm) {
  if (!IsWithin(root, target)) return Fail(base::Errorf("mkdir {}: outside {}", target, root));
  std::string cur = root;
  std::string_view rest = std::string_view(target).substr(root.size());
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (cur != "/") cur.push_back('/');
    cur.append(part);
    // Creating first and examining only on EEXIST means existing directories need no separate
    // lookup beforehand.
    if (::mkdir(cur.c_str(), static_cast<mode_t>(perm)) == 0) continue;
    int err = errno;
    struct stat st;
    // lstat reports a link as itself, so a link to a directory ends as ENOTDIR.
    if (err == EEXIST && ::lstat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Fail(Error::FromErrno(err, "mkdir " + cur));
  }
  return {};
}

base::Result<std::string> MakeTempDir(std::string_view prefix) {
  std::string dir = base::Getenv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  std::string tmpl = base::JoinPath(dir, std::string(prefix) + "XXXXXX");
  // mkdtemp replaces the X characters in place, so tmpl holds the final name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdtemp " + tmpl));
  return tmpl;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace nolvo::system::detail
