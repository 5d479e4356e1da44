/*
 * Offers app management through simctl and fetches install archives into a temporary directory.
 * SimctlApps forwards its calls to the shared Simctl. downloadToTemp lets the HTTP client ask for
 * a file descriptor once the status is known, then closes the file, checks the outcome in a fixed
 * order and either removes the directory or hands its cleanup to the caller.
 */
#include "bridge/apps.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

#include "base/env.h"
#include "base/http.h"
#include "system/simctl.h"

namespace nolvo::bridge {

using base::Error;
using base::Fail;

namespace {

class SimctlApps : public AppManager {
 public:
  explicit SimctlApps(std::shared_ptr<system::Simctl> s) : simctl_(std::move(s)) {}
  base::Status InstallApp(const base::ContextPtr& ctx, const std::string& udid, const std::string& path) override {
    return simctl_->InstallApp(ctx, udid, path);
  }
  base::Result<std::vector<InstalledApp>> ListApps(const base::ContextPtr& ctx, const std::string& udid) override {
    return simctl_->ListApps(ctx, udid);
  }
  base::Status UninstallApp(const base::ContextPtr& ctx, const std::string& udid,
                            const std::string& bundle_id) override {
    return simctl_->UninstallApp(ctx, udid, bundle_id);
  }

 private:
  std::shared_ptr<system::Simctl> simctl_;
};

Error DownloadError(const Error& cause) { return base::Wrap(cause, "download app artifact"); }

void RemoveAll(const std::string& dir) {
  std::error_code ec;
  // The error_code overload does not report filesystem errors by throwing; a failed removal is
  // ignored and so cannot hide the download's own error.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

std::shared_ptr<AppManager> SimctlAppManager(std::shared_ptr<system::Simctl> simctl) {
  return std::make_shared<SimctlApps>(std::move(simctl));
}

base::Result<Download> downloadToTemp(const base::ContextPtr& ctx, const std::string& url, std::uint64_t limit) {
  std::string dir, path;
  int fd = -1;
  bool refused = false;  // the status or the file failed: its error is already worded
  base::HttpRequest req;
  req.url = url;
  // The one extra byte tells an archive of exactly limit bytes, which is accepted, from a longer
  // one.
  req.max_body = static_cast<std::size_t>(limit + 1);
  // Nothing is created and no body byte read before the status is known to be a success.
  req.body_fd = [&](int status) -> base::Result<int> {
    // Set first and cleared at the end, so each early return leaves it true and its message is not
    // wrapped a second time.
    refused = true;
    if (status < 200 || status > 299) return Fail(base::Errorf("download app artifact: HTTP {}", status));
    std::string tmp = base::Getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    std::string templ = base::JoinPath(tmp, "nolvo-install-XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) return Fail(DownloadError(Error::FromErrno(errno, "mkdtemp " + tmp)));
    dir = templ;
    path = base::JoinPath(dir, "app.ipa");
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(DownloadError(Error::FromErrno(errno, "open " + path)));
    refused = false;
    return fd;
  };
  auto resp = base::HttpDo(ctx, req);
  std::optional<Error> close_err;
  // Closed before any outcome is examined, so no path leaks the descriptor, and a write error
  // reported late by close still fails the download.
  if (fd >= 0 && ::close(fd) != 0) close_err = DownloadError(Error::FromErrno(errno, "close"));
  auto fail = [&](Error e) -> base::Result<Download> {
    if (!dir.empty()) RemoveAll(dir);
    return Fail(std::move(e));
  };
  if (!resp) return fail(refused ? resp.error() : DownloadError(resp.error()));
  if (fd < 0) return fail(DownloadError(Error("no response")));
  if (close_err) return fail(*close_err);
  if (resp->body_bytes > limit || resp->truncated) {
    return fail(base::Errorf("app artifact exceeds the {} MB install limit", limit >> 20));
  }
  // The caller must run cleanup when done with the file. The lambda copies dir because the local
  // is gone by then.
  return Download{path, [dir] { RemoveAll(dir); }};
}

}  // namespace nolvo::bridge
