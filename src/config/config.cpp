/*
 * Finds the agent's home directory and converts between a Config and its file text. Loading
 * resolves the path, reads the text, splits it into lines and copies decoded values into fields
 * through one constant key table. Saving walks the same table in order, writes a temporary file
 * and renames it over the old one. Environment overrides and built-in defaults are applied when a
 * value is asked for, so neither loading nor saving puts them in the record.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/env.h"
#include "base/text.h"

#ifndef NOLVO_DEFAULT_GATEWAY_HOST
#define NOLVO_DEFAULT_GATEWAY_HOST "gateway.nolvo.io"
#endif

namespace nolvo::config {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// The three parts join as adjacent string literals, so a build that defines the host macro must
// give it with its quotes.
const char* const DefaultGatewayURL = "wss://" NOLVO_DEFAULT_GATEWAY_HOST "/v1/providers/personal/join";
const char* const DefaultWDABundleID = "com.nolvo.WebDriverAgentRunner.xctrunner";

namespace {
constexpr const char* kHeader = "# nolvo-ios agent config (chmod 0600). Managed by `nolvo-ios login`.";
constexpr const char* kFileName = "config.yaml";
}  // namespace

// New keys go at the end, written only when set: files written by earlier versions keep their text.
const std::array<YamlKey, 10>& yamlKeys() {
  // The row order is the order in the file. Too few rows for the 10 still compile and leave a last
  // row with a null key, so change the size here and in the header together with the rows.
  static const std::array<YamlKey, 10> keys{{
      {"org_key", &Config::OrgKey},
      {"gateway_url", &Config::GatewayURL},
      {"wda_xctestrun", &Config::WDAXCTestRun},
      {"device_name_prefix", &Config::DeviceNamePrefix},
      {"wda_bundle_id", &Config::WDABundleID},
      {"device_country", &Config::DeviceCountry},
      {"sim_video", &Config::SimVideoBin},
      {"wda_device_xctestrun", &Config::WDADeviceXCTestRun, false},
      {"log_max_size", &Config::LogMaxSize, false},
      {"log_keep", &Config::LogKeep, false},
  }};
  return keys;
}

Result<std::string> Dir() {
  std::string env = base::Getenv("NOLVO_IOS_HOME");
  // The override is the directory itself: "/x" gives "/x", while HOME "/home/u" gives
  // "/home/u/.nolvo-ios".
  if (!env.empty()) return env;
  std::string home = base::Getenv("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
  }
  if (home.empty()) return Fail(base::Wrap(Error("$HOME is not defined"), "config: locate home dir"));
  return base::JoinPath(home, ".nolvo-ios");
}

Result<std::string> Path() {
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  return base::JoinPath(*dir, kFileName);
}

std::string Config::EffectiveOrgKey() const {
  // Trimming comes first, so a variable holding only spaces counts as unset and the stored key is
  // used.
  std::string env = base::TrimSpace(base::Getenv("NOLVO_ORG_KEY"));
  return env.empty() ? OrgKey : env;
}

std::string Config::EffectiveGatewayURL() const { return GatewayURL.empty() ? DefaultGatewayURL : GatewayURL; }

std::string Config::EffectiveWDABundleID() const { return WDABundleID.empty() ? DefaultWDABundleID : WDABundleID; }

// Checks the prefix and that something follows it: "nlv_" has 4 characters and fails, "nlv_a"
// passes.
bool ValidKeyShape(std::string_view key) { return key.size() > 4 && key.substr(0, 4) == "nlv_"; }

std::string EncodeValue(std::string_view v) {
  // Quotes what a bare line could not carry: an empty value, outer spaces (Decode trims them), a
  // newline or a quote. A backslash stays bare, since DecodeValue reads escapes only between
  // quotes.
  bool bare = !v.empty() && base::TrimSpace(v) == v && v.find('\n') == std::string_view::npos &&
              v.find('"') == std::string_view::npos;
  return bare ? std::string(v) : base::Quote(v);
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the inside of a double-quoted literal; false on an unescaped quote or a bad escape.
bool UnquoteInner(std::string_view in, std::string& out) {
  // No step in the loop header, because an escape takes up a varying number of characters and each
  // branch advances i itself.
  for (std::size_t i = 0; i < in.size();) {
    char c = in[i];
    if (c == '"') return false;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return false;
    char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > in.size()) return false;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          int h = HexVal(in[i + k]);
          if (h < 0) return false;
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));  // a raw byte
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          base::AppendRune(out, v);
        }
        continue;
      }
      default:
        // Octal escapes have exactly three digits, the first already in e: \101 goes 1, 8, 65 and
        // gives 'A'; \400 reaches 256 and is refused.
        if (e >= '0' && e <= '7') {
          if (i + 2 > in.size()) return false;
          std::uint32_t v = static_cast<std::uint32_t>(e - '0');
          for (std::size_t k = 0; k < 2; ++k) {
            char d = in[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + static_cast<std::uint32_t>(d - '0');
          }
          if (v > 255) return false;
          i += 2;
          out.push_back(static_cast<char>(v));
          continue;
        }
        return false;
    }
  }
  return true;
}

}  // namespace

std::string DecodeValue(std::string_view v) {
  // The size check keeps a lone quote from serving as both ends. A malformed literal is returned
  // as it stands, quotes included, so decoding has no error result.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    if (UnquoteInner(v.substr(1, v.size() - 2), out)) return out;
  }
  return std::string(v);
}

std::string Encode(const Config& c) {
  std::string out = kHeader;
  out.push_back('\n');
  for (const auto& k : yamlKeys()) {
    if (!k.written_when_empty && (c.*(k.field)).empty()) continue;
    out += k.key;
    out += ": ";
    out += EncodeValue(c.*(k.field));
    out.push_back('\n');
  }
  return out;
}

Config Decode(std::string_view text) {
  // A repeated key keeps its last value. Keys outside the table are dropped, so saving the loaded
  // record leaves them out.
  std::map<std::string, std::string, std::less<>> values;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without a further newline pos goes one past the end, which stops the loop after a last
    // unterminated line.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    values[base::TrimSpace(std::string_view(line).substr(0, colon))] =
        DecodeValue(base::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  Config c;
  for (const auto& k : yamlKeys()) {
    if (auto it = values.find(k.key); it != values.end()) c.*(k.field) = it->second;
  }
  return c;
}

Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir " + dir));
  }
  std::size_t slash = dir.find_last_of('/');
  // Recursion ends at the root or at a relative name: "/a/b" makes "/a" first, whose only slash is
  // at 0.
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MkdirAll(dir.substr(0, slash)); !st2) return st2;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno, "mkdir " + dir));
  return {};
}

Result<Config> Load() {
  auto path = Path();
  if (!path) return Fail(path.error());
  auto text = base::ReadFile(*path);
  if (!text) {
    // A file that does not exist yet is an empty record, while other read errors are reported.
    if (base::IsErrno(text.error(), ENOENT)) return Config{};
    return Fail(base::Wrap(text.error(), "config: read " + *path));
  }
  return Decode(*text);
}

Status Config::Save() const {
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  if (auto st = MkdirAll(*dir); !st) return Fail(base::Wrap(st.error(), "config: mkdir " + *dir));
  std::string final_path = base::JoinPath(*dir, kFileName);
  // The temporary file sits in the same directory because a rename cannot cross file systems.
  std::string tmp = final_path + ".tmp";
  std::string text = Encode(*this);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::Wrap(Error::FromErrno(errno, "open " + tmp), "config: write " + tmp));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is kept before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return Fail(base::Wrap(Error::FromErrno(e, "write " + tmp), "config: write " + tmp));
    }
    // A write may take only part of the text; the loop goes on from there.
    off += static_cast<std::size_t>(n);
  }
  // The rename must never expose a file whose bytes are not yet on disk.
  int sync_err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && sync_err == 0) sync_err = errno;
  if (sync_err != 0) return Fail(base::Wrap(Error::FromErrno(sync_err, "write " + tmp), "config: write " + tmp));
  // The mode given to open applies only to a new file, so a leftover temporary one needs this
  // before it takes the final name.
  if (::chmod(tmp.c_str(), 0600) != 0)
    return Fail(base::Wrap(Error::FromErrno(errno, "chmod " + tmp), "config: chmod " + tmp));
  if (::rename(tmp.c_str(), final_path.c_str()) != 0)
    return Fail(base::Wrap(Error::FromErrno(errno, "rename " + tmp + " " + final_path), "config: rename into place"));
  return {};
}

Status Clear() {
  auto path = Path();
  if (!path) return Fail(path.error());
  // A missing file counts as cleared, so a second call succeeds too.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return Fail(base::Wrap(Error::FromErrno(errno, "remove " + *path), "config: remove " + *path));
  return {};
}

}  // namespace nolvo::config
