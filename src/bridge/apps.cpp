#include "bridge/apps.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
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
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

std::shared_ptr<AppManager> SimctlAppManager(std::shared_ptr<system::Simctl> simctl) {
  return std::make_shared<SimctlApps>(std::move(simctl));
}

base::Result<Download> downloadToTemp(const base::ContextPtr& ctx, const std::string& url, std::uint64_t limit) {
  std::string tmp = base::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string templ = base::JoinPath(tmp, "nolvo-install-XXXXXX");
  // The directory exists before the request so the body can stream straight into it; a failed request removes it
  // again before anything is reported, so no file outlives a refused download.
  if (::mkdtemp(templ.data()) == nullptr) return Fail(DownloadError(Error::FromErrno(errno, "mkdtemp " + tmp)));
  std::string dir = templ;
  std::string path = base::JoinPath(dir, "app.ipa");

  base::HttpRequest req;
  req.url = url;
  req.download_path = path;
  req.max_body = static_cast<std::size_t>(limit + 1);
  auto resp = base::HttpDo(ctx, req);
  if (!resp) {
    RemoveAll(dir);
    return Fail(DownloadError(resp.error()));
  }
  if (resp->status < 200 || resp->status > 299) {
    RemoveAll(dir);
    return Fail(base::Errorf("download app artifact: HTTP {}", resp->status));
  }
  if (resp->body_bytes > limit || resp->truncated) {
    RemoveAll(dir);
    return Fail(base::Errorf("app artifact exceeds the {} MB install limit", limit >> 20));
  }
  return Download{path, [dir] { RemoveAll(dir); }};
}

}  // namespace nolvo::bridge
