/*
 * Turns an install path into one that simctl can take, unpacking a zip only when an .app sits at
 * its top level. prepareSimctlInstall checks the signature, classifies the entry names and only
 * then creates a temporary directory, so a rejected layout leaves nothing to remove. Extraction
 * carries one running byte total through each entry write, which makes the byte limit apply to the
 * whole archive. On success the caller owns the cleanup and must run it only after it has finished
 * with the returned path.
 */
#include "system/install_zip.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/env.h"
#include "base/text.h"
#include "system/fspath.h"

namespace nolvo::system {

using base::Error;
using base::Fail;

namespace {

base::Error ExtractError(const ZipEntry& e, const Error& cause) {
  return base::Wrapf(cause, "extract {}: {}", base::Quote(e.name), cause);
}

bool HasAppSuffix(std::string_view name) { return base::ToLower(name).ends_with(".app"); }

}  // namespace

bool isZipFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char sig[4];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so this loops until four arrive. A directory
  // fails in read and a short file ends early; both leave got below four, and the size test below
  // then short-circuits before unset bytes are compared.
  while (got < sizeof sig) {
    ssize_t n = ::read(fd, sig + got, sizeof sig - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == sizeof sig && sig[0] == 0x50 && sig[1] == 0x4B && sig[2] == 0x03 && sig[3] == 0x04;
}

base::Result<std::optional<std::string>> classifyInstallZip(const std::vector<ZipEntry>& entries) {
  std::set<std::string> apps;
  bool payload_app = false;
  for (const auto& e : entries) {
    std::string_view name = e.name;
    auto slash = name.find('/');
    std::string_view top = name.substr(0, slash);
    if (HasAppSuffix(top)) {
      // The set collapses entries of one bundle: "A.app/x" and "A.app/y" count once. Names are
      // kept as spelled, so "A.app" and "a.app" count as two.
      apps.emplace(top);
    } else if (base::ToLower(top) == "payload" && slash != std::string_view::npos) {
      std::string_view rest = name.substr(slash + 1);
      if (HasAppSuffix(rest.substr(0, rest.find('/')))) payload_app = true;
    }
  }
  // A single top-level bundle wins even if a Payload app is present too.
  if (apps.size() == 1) return std::optional<std::string>(*apps.begin());
  if (apps.size() > 1) return Fail(Error("install zip contains multiple top-level .app bundles; expected exactly one"));
  if (payload_app) return std::optional<std::string>();
  return Fail(Error("install zip contains no .app bundle"));
}

base::Status writeZipEntry(ZipArchive& zip, const ZipEntry& entry, const std::string& target, unsigned perm,
                           std::int64_t budget, std::int64_t& written) {
  auto reader = zip.OpenEntry(entry);
  if (!reader) return Fail(ExtractError(entry, reader.error()));
  // O_NOFOLLOW: never write through a link, even though extraction itself never creates one.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(perm));
  if (fd < 0) return Fail(ExtractError(entry, Error::FromErrno(errno, "open " + target)));

  // The extra byte tells a full budget from an overrun: with budget 10, a 10-byte entry ends
  // normally, while a 25-byte one stops after 11. A negative budget is treated as 0, and adding in
  // unsigned arithmetic cannot overflow.
  std::uint64_t left = static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0)) + 1;
  std::optional<Error> copy_err;
  char buf[65536];
  while (left > 0 && !copy_err) {
    auto n = reader->Read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf)));
    if (!n) {
      copy_err = n.error();
      break;
    }
    if (*n == 0) break;
    // write may accept only part of the buffer, so off tracks progress and also counts the bytes
    // stored before a failure.
    std::size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_err = Error::FromErrno(errno, "write " + target);
        break;
      }
      off += static_cast<std::size_t>(w);
    }
    written += static_cast<std::int64_t>(off);
    left -= off;
  }
  int close_rc = ::close(fd);
  if (copy_err) return Fail(ExtractError(entry, *copy_err));
  // Some file systems report a failed write only at close, so its result counts, but an earlier
  // copy error takes precedence.
  if (close_rc != 0) return Fail(ExtractError(entry, Error::FromErrno(errno, "close " + target)));
  return {};
}

base::Status extractInstallZip(ZipArchive& zip, const std::string& destination, std::int64_t entryLimit,
                               std::int64_t byteLimit) {
  const auto& entries = zip.Entries();
  const auto count = static_cast<std::int64_t>(entries.size());
  if (count > entryLimit) return Fail(base::Errorf("install zip has too many entries ({} > {})", count, entryLimit));
  const std::string dest = detail::CleanPath(destination);
  std::int64_t written = 0;
  for (const auto& e : entries) {
    // Joining resolves ".." before the containment check. With dest "/t", "a/../b" becomes "/t/b"
    // and passes, "../x" becomes "/x" and is refused, and "/etc/x" lands at "/t/etc/x".
    const std::string target = detail::JoinClean(dest, e.name);
    if (!detail::IsWithin(dest, target)) {
      return Fail(base::Errorf("install zip entry {} escapes the extraction dir", base::Quote(e.name)));
    }
    if (e.is_dir) {
      if (auto st = detail::MkdirUnder(dest, target, 0755); !st) return Fail(ExtractError(e, st.error()));
      continue;
    }
    // An archive may list a file without listing its parent directories, or list them later.
    if (auto st = detail::MkdirUnder(dest, detail::DirName(target), 0755); !st) return Fail(ExtractError(e, st.error()));
    unsigned perm = e.perm != 0 ? e.perm : 0644;
    if (auto st = writeZipEntry(zip, e, target, perm, byteLimit - written, written); !st) return st;
    // Checked after each entry, so the budget passed to the next one is never negative; reaching
    // the limit exactly is allowed.
    if (written > byteLimit) {
      return Fail(base::Errorf("install zip exceeds the {} MB uncompressed limit", byteLimit / 1048576));
    }
  }
  return {};
}

base::Result<PreparedInstall> prepareSimctlInstall(const std::string& path) {
  auto unchanged = [&] { return PreparedInstall{path, [] {}}; };
  if (!isZipFile(path)) return unchanged();
  auto zip = ZipArchive::Open(path);
  if (!zip) return unchanged();  // simctl reports on it
  auto app = classifyInstallZip((*zip)->Entries());
  if (!app) return Fail(app.error());
  if (!app->has_value()) return unchanged();  // an .ipa: simctl takes it as it is
  auto tmp = detail::MakeTempDir(kInstallTempPrefix);
  if (!tmp) return Fail(base::Wrap(tmp.error(), "prepare install"));
  if (auto st = extractInstallZip(**zip, *tmp, kInstallZipMaxEntries, kInstallZipMaxBytes); !st) {
    detail::RemoveAll(*tmp);
    return Fail(st.error());
  }
  // The cleanup captures its own copy of the directory name because it outlives this call, and it
  // removes the whole temporary directory, not just the .app.
  std::string dir = *tmp;
  return PreparedInstall{base::JoinPath(dir, **app), [dir] { detail::RemoveAll(dir); }};
}

}  // namespace nolvo::system
