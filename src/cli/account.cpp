/*
 * Implements the login, logout and whoami commands and the helpers behind them. Login takes a key
 * from the flag, the environment or a hidden prompt, checks its shape, puts it in the resolved
 * config and asks the gateway about it over HTTP. Only an explicit rejection by the gateway stops
 * the save; when the check cannot be completed, the key is still stored, with a warning on stderr.
 * Whoami prints from the resolved config alone, without contacting the gateway.
 */
#include "cli/account.h"

#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "config/buildinfo.h"

namespace nolvo::cli {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Counts bytes, not characters: "nlv_abcdefgh" becomes "nlv_abcd" and an ellipsis, while a key of
// 8 bytes or fewer comes back whole.
std::string keyHint(std::string_view key) {
  if (key.size() > 8) return std::string(key.substr(0, 8)) + "\u2026";
  return std::string(key);
}

Result<std::pair<std::string, std::string>> gatewayAPIBase(std::string_view gateway_url) {
  // A URI reference may lack a scheme, so text like "gw/join" parses here and is refused below for
  // its empty scheme. The view points into gateway_url, hence the copies into strings.
  auto parsed = boost::urls::parse_uri_reference(gateway_url);
  if (!parsed) return Fail(base::Errorf("parse {}: {}", base::Quote(gateway_url), parsed.error().message()));
  boost::urls::url_view u = *parsed;
  std::string scheme = base::ToLower(std::string(u.scheme()));
  std::string out_scheme;
  if (scheme == "ws" || scheme == "http") out_scheme = "http";
  else if (scheme == "wss" || scheme == "https") out_scheme = "https";
  else return Fail(base::Errorf("unsupported gateway scheme {}", base::Quote(scheme)));
  // The host with its port: "ws://:8080/join" names the port of the local host.
  std::string host(u.encoded_host_and_port());
  if (host.empty()) return Fail(base::Errorf("gateway URL {} has no host", base::Quote(gateway_url)));
  return std::make_pair(out_scheme + "://" + host, host);
}

// An error of kind kKeyRejected means the gateway refused the key; any other error means the
// question stayed open. Login relies on that difference. Once the status is 200 the result is a
// success, and an unusable body only costs the count.
Result<long long> verifyOrgKey(const std::string& base_url, const std::string& key) {
  base::HttpRequest req;
  req.url = base_url + "/v1/devices";
  req.headers = {{"Authorization", "Bearer " + key}, {"User-Agent", std::string("nolvo-ios/") + buildinfo::Version}};
  req.max_body = 1 << 20;
  // One five-second limit for the request, so an unreachable gateway cannot hold up login for
  // long.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto resp = base::HttpDo(ctx, req);
  if (!resp) return Fail(resp.error());
  // Wrapping keeps the kind, so base::Is in login still recognises the rejection although the text
  // gains the status.
  if (resp->status == 401 || resp->status == 403) {
    Error rejected(kKeyRejected);
    return Fail(base::Wrapf(rejected, "{} (HTTP {})", rejected, resp->status));
  }
  if (resp->status != 200) return Fail(base::Errorf("unexpected HTTP {} from {}", resp->status, base_url));
  auto body = base::ParseJson(resp->body);
  if (!body) return -1;
  std::optional<base::Json> used, devices;
  if (!base::JsonFields(*body).Raw("used", used).Raw("devices", devices).Finish()) return -1;
  // A member of the wrong type makes the body undecodable; the key still counts as verified.
  if (used && !used->is_null() && !used->is_number_integer()) return -1;
  if (devices && !devices->is_null() && !devices->is_array()) return -1;
  // The "used" number wins over the list: used 3 with five devices gives 3, and a null or absent
  // "used" gives 5.
  if (used && !used->is_null()) return used->get<long long>();
  if (devices && !devices->is_null()) return static_cast<long long>(devices->size());
  return -1;
}

// The prompt and the closing line break go to stderr, which leaves stdout to the command's own
// output.
Result<std::string> promptSecret(const std::string& prompt) {
  if (!::isatty(STDIN_FILENO))
    return Fail(base::Errorf("no key provided and stdin is not a terminal (use --key or {})", "NOLVO_ORG_KEY"));
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  termios old{};
  bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    // Echo off without ECHONL (the line break is written below) and without flushing what was typed ahead.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  bool ok = static_cast<bool>(std::getline(std::cin, line));
  // Must run before any return below, or the user's shell would be left without echo.
  if (restore) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fputs("\n", stderr);
  // getline fails only when it extracts nothing, so a key ended by end of input instead of a line
  // break is still accepted.
  if (!ok && line.empty()) return Fail(Error("read key: end of input"));
  return base::TrimSpace(line);
}

namespace {

// Sources are tried in order: flag, environment, prompt. A value of blanks alone is trimmed to
// nothing and falls through to the next.
Status login(Command& cmd) {
  std::string key = base::TrimSpace(cmd.GetString("key"));
  if (key.empty()) key = base::TrimSpace(base::Getenv("NOLVO_ORG_KEY"));
  if (key.empty()) {
    auto k = promptSecret("Org API key (nlv_...): ");
    if (!k) return Fail(k.error());
    key = *k;
  }
  // Checked before the config is resolved and before any request, so a mistyped key is neither
  // sent nor saved.
  if (!config::ValidKeyShape(key))
    return Fail(Error("that does not look like an org key (expected a nlv_ prefix)"));
  auto cfg = resolveConfig(cmd);
  if (!cfg) return Fail(cfg.error());
  // Changes only the copy in memory; nothing is stored until one of the Save calls below.
  cfg->OrgKey = key;
  std::string gateway = cfg->EffectiveGatewayURL();

  if (cmd.GetBool("no-verify")) {
    if (auto st = cfg->Save(); !st) return st;
    std::printf("Logged in as %s (gateway %s) — saved without verification.\n", keyHint(key).c_str(),
                gateway.c_str());
    return {};
  }
  auto api = gatewayAPIBase(gateway);
  // A gateway URL that cannot be used says nothing about the key, so the key is kept and the
  // command succeeds with a warning.
  if (!api) {
    if (auto st = cfg->Save(); !st) return st;
    std::fprintf(stderr,
                 "WARNING: could not verify the key — unusable gateway URL %s: %s\n"
                 "Key saved UNVERIFIED; fix the gateway (--gateway / config) and re-run `nolvo-ios login`.\n",
                 base::Quote(gateway).c_str(), api.error().message().c_str());
    return {};
  }
  const auto& [base_url, host] = *api;
  auto count = verifyOrgKey(base_url, key);
  if (!count) {
    // The single outcome of the check that returns before Save, leaving the stored config as it
    // was.
    if (base::Is(count.error(), kKeyRejected))
      return Fail(base::Errorf("key rejected by {} — check the org API key (nothing was saved)", host));
    if (auto st = cfg->Save(); !st) return st;
    std::fprintf(stderr,
                 "WARNING: could not verify the key against %s: %s\n"
                 "Key saved UNVERIFIED — check connectivity, then `nolvo-ios doctor`.\n",
                 host.c_str(), count.error().message().c_str());
    return {};
  }
  if (auto st = cfg->Save(); !st) return st;
  // -1 is a verified key without a device count, so the count is left out of the message.
  if (*count < 0) std::printf("Logged in — key verified (gateway %s).\n", host.c_str());
  else std::printf("Logged in — key verified (gateway %s, %lld device(s) visible).\n", host.c_str(), *count);
  return {};
}

}  // namespace

std::unique_ptr<Command> loginCmd() {
  auto c = std::make_unique<Command>();
  c->use = "login";
  c->summary = "Verify and store the org API key (from --key, NOLVO_ORG_KEY, or an interactive prompt)";
  // login reads these flags by name, and the getters return "" or false for an unknown name, so a
  // rename here must be repeated there.
  c->flags = {
      {"key", "", FlagType::String, "", "org API key (nlv_...)"},
      {"no-verify", "", FlagType::Bool, "false",
       "store the key without the gateway verification round-trip (offline/bootstrap installs)"},
  };
  c->action = login;
  return c;
}

std::unique_ptr<Command> logoutCmd() {
  auto c = std::make_unique<Command>();
  c->use = "logout";
  c->summary = "Clear the stored org API key";
  c->action = [](Command&) -> Status {
    if (auto st = config::Clear(); !st) return st;
    std::printf("Logged out.\n");
    return {};
  };
  return c;
}

std::unique_ptr<Command> whoamiCmd() {
  auto c = std::make_unique<Command>();
  c->use = "whoami";
  c->summary = "Show the logged-in org key prefix and gateway";
  c->action = [](Command& cmd) -> Status {
    auto cfg = resolveConfig(cmd);
    if (!cfg) return Fail(cfg.error());
    std::string key = cfg->EffectiveOrgKey();
    // Having no key is an answer, not a failure: the command still returns success.
    if (key.empty()) {
      std::printf("Not logged in — run `nolvo-ios login`.\n");
      return {};
    }
    std::printf("org key: %s\n", keyHint(key).c_str());
    std::printf("gateway: %s\n", cfg->EffectiveGatewayURL().c_str());
    if (!cfg->WDAXCTestRun.empty()) std::printf("wda xctestrun: %s\n", cfg->WDAXCTestRun.c_str());
    std::printf("wda bundle id: %s\n", cfg->EffectiveWDABundleID().c_str());
    return {};
  };
  return c;
}

}  // namespace nolvo::cli
