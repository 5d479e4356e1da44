// The gateway's device commands: each runs in a slot of the bridge's command queue under a limit that does not
// depend on the connection, and is answered with one reply.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>

#include <date/tz.h>

#include "base/log.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/gestures.h"
#include "proto/methods.h"
#include "proto/outbound.h"
#include "proto/params.h"
#include "wda/base64.h"

namespace nolvo::bridge {

using base::Error;
using base::Fail;
using base::Json;
using base::JsonFields;
using base::Result;
using base::Status;
using wda::ActionItem;
using Clock = std::chrono::steady_clock;

namespace {

// The host's local zone as the C library sees it: TZ when it names a zone the database knows (date's own
// current_zone reads only /etc/localtime), else the system's zone; null when neither is known.
const date::time_zone* hostZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    // POSIX allows a leading colon in TZ, as in ":Europe/Paris", but the zone database knows only
    // the bare name.
    if (name.starts_with(':')) name.remove_prefix(1);
    if (!name.empty()) {
      try {
        // locate_zone throws for an unknown name, so a bad TZ falls through to the system's zone
        // instead of failing the command.
        return date::locate_zone(std::string(name));
      } catch (const std::exception&) {
        // not a zone name (a POSIX rule, say): the system's zone below
      }
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    // Null tells deviceTime to fall back to UTC; the exception must not leave a command's task.
    return nullptr;
  }
}

// Params that fail to decode leave zero values and the command still runs.
Json ParamsObject(const std::string& raw) {
  if (raw.empty()) return Json::object();
  auto j = proto::ParseParamsJson(raw);
  // JSON that is valid but not an object, such as a list, is treated like missing params, so the
  // field lookups always work on an object.
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

// Picks the typed reader at compile time from the type of `out`: string, bool, and anything else
// as an integer. Callers set their default first and take no error here, so `out` must be
// initialised before the call.
template <class T>
void Field(const Json& obj, std::string_view key, T& out) {
  JsonFields f(obj);
  if constexpr (std::is_same_v<T, std::string>) f.Str(key, out);
  else if constexpr (std::is_same_v<T, bool>) f.Bool(key, out);
  else f.Int(key, out);
}

}  // namespace

std::optional<std::string> Bridge::dispatchCommand(const QueuedCommand& c) {
  // The limit starts when the command does, however long it waited for a slot.
  auto limit = c.method == "install" ? timing_.install_limit : timing_.command_limit;
  // Not derived from the connection: a command runs to its end even when the connection drops meanwhile.
  auto ctx = base::Context::WithTimeout(tasks_ctx_, limit);
  auto res = runCommand(ctx, c.method, c.params);
  base::Result<std::string> reply = Fail(Error("no reply"));
  if (!res) {
    reply = proto::EncodeErrorReply(c.id, res.error().message());
  } else if (res->raw) {
    reply = proto::EncodeRawResultReply(c.id, *res->raw);
  } else {
    reply = proto::EncodeResultReply(c.id, res->value ? *res->value : Json());
  }
  if (!reply) {
    base::Logf("gateway", "command {}: reply marshal failed: {}", c.method, reply.error());
    return std::nullopt;
  }
  return std::move(*reply);
}

bool Bridge::isCommandMethod(std::string_view method) {
  static constexpr std::string_view kMethods[] = {
      "tap",           "swipe",         "global", "keyboard/key", "keyboard/input", "keyboard/clear",
      "clipboard/get", "clipboard/set", "app",    "app/stop",     "app/uninstall",  "install",
      "packages",      "screenshot",    "state",  "time"};
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

Result<Bridge::CommandResult> Bridge::runCommand(const base::ContextPtr& ctx, const std::string& method,
                                                 const std::string& raw) {
  // The list decides, so a method the list lacks is unsupported here too rather than only when queued.
  if (!isCommandMethod(method)) return Fail(Error(proto::UnsupportedMethodMessage(method)));
  Json p = ParamsObject(raw);
  CommandResult none;
  auto done = [&](Status st) -> Result<CommandResult> {
    if (!st) return Fail(st.error());
    return none;
  };
  if (method == "tap") {
    std::int64_t x = 0, y = 0;
    Field(p, "x", x);
    Field(p, "y", y);
    return done(wda_->PerformActions(ctx, {ActionItem::PointerDown(static_cast<int>(x), static_cast<int>(y)),
                                           ActionItem::Pause(60), ActionItem::PointerUp()}));
  }
  if (method == "swipe") {
    std::int64_t sx = 0, sy = 0, ex = 0, ey = 0, d = 0;
    Field(p, "startX", sx);
    Field(p, "startY", sy);
    Field(p, "endX", ex);
    Field(p, "endY", ey);
    Field(p, "duration", d);
    if (d < 1) d = 300;
    return done(wda_->PerformActions(
        ctx, {ActionItem::PointerDown(static_cast<int>(sx), static_cast<int>(sy)),
              ActionItem::PointerMove(static_cast<int>(ex), static_cast<int>(ey), static_cast<int>(d)),
              ActionItem::PointerUp()}));
  }
  if (method == "global") {
    std::int64_t action = 0;
    Field(p, "action", action);
    return done(globalAction(ctx, action));
  }
  if (method == "keyboard/key") {
    std::int64_t code = 0;
    Field(p, "key_code", code);
    switch (code) {
      case 3: return done(wda_->PressHome(ctx));
      case 4: return done(globalAction(ctx, 1));
      case 66:
      case 160: return done(typeText(ctx, "\n"));
      case 67: return done(typeText(ctx, "\b"));
      case 187: return done(globalAction(ctx, 3));
      default: return Fail(base::Errorf("keyboard/key: keycode {} has no iOS mapping", code));
    }
  }
  if (method == "keyboard/input") {
    std::string b64;
    bool clear = false;
    Field(p, "base64_text", b64);
    Field(p, "clear", clear);
    auto text = wda::Base64Decode(b64);
    if (!text) return Fail(base::Wrapf(text.error(), "keyboard/input: bad base64_text: {}", text.error()));
    if (clear) (void)clearActiveElement(ctx);
    return done(typeText(ctx, *text));
  }
  if (method == "keyboard/clear") {
    (void)clearActiveElement(ctx);
    return none;
  }
  if (method == "clipboard/get") {
    std::string text;
    auto st = withSession(ctx, [&](const std::string& s) -> Status {
      auto r = wda_->GetPasteboard(ctx, s);
      if (!r) return Fail(r.error());
      text = *r;
      return {};
    });
    if (!st) return Fail(st.error());
    return CommandResult{Json(text), std::nullopt};
  }
  if (method == "clipboard/set") {
    std::string text;
    Field(p, "text", text);
    return done(withSession(ctx, [&](const std::string& s) { return wda_->SetPasteboard(ctx, s, text); }));
  }
  if (method == "app" || method == "app/stop") {
    std::string pkg;
    Field(p, "package", pkg);
    if (pkg.empty()) return Fail(base::Errorf("{}: missing package", method));
    bool launch = method == "app";
    return done(withSession(ctx, [&](const std::string& s) {
      return launch ? wda_->LaunchApp(ctx, s, pkg) : wda_->TerminateApp(ctx, s, pkg);
    }));
  }
  if (method == "app/uninstall") {
    std::string pkg;
    Field(p, "package", pkg);
    return done(uninstallApp(ctx, pkg));
  }
  if (method == "install") return done(installApp(ctx, raw));
  if (method == "packages") {
    auto list = listApps(ctx);
    if (!list) return Fail(list.error());
    return CommandResult{*list, std::nullopt};
  }
  if (method == "screenshot") {
    auto shot = wda_->Screenshot(ctx);
    if (!shot) return Fail(shot.error());
    return CommandResult{Json(*shot), std::nullopt};
  }
  if (method == "state") {
    auto st = stateResult(ctx);
    if (!st) return Fail(st.error());
    return CommandResult{std::nullopt, *st};
  }
  if (method == "time") return CommandResult{Json(deviceTime(ctx)), std::nullopt};
  return Fail(Error(proto::UnsupportedMethodMessage(method)));
}

Status Bridge::globalAction(const base::ContextPtr& ctx, std::int64_t action) {
  switch (action) {
    case 1:
    case 3: {
      // Back and recents are pointer gestures built from the screen size, so without a known size
      // neither can be made. Home is a press and needs no size.
      auto b = deviceBounds();
      if (!b) return Fail(b.error());
      return wda_->PerformActions(ctx, action == 1 ? buildBackActions(b->Width, b->Height)
                                                   : buildRecentsActions(b->Width, b->Height));
    }
    case 2: return wda_->PressHome(ctx);
    default: return Fail(base::Errorf("global action {} unsupported on iOS", action));
  }
}

Result<std::string> Bridge::stateResult(const base::ContextPtr& ctx) {
  auto st = wda_->NolvoState(ctx);
  if (!st) return Fail(st.error());
  // The runner's JSON passes through in its own order; the objects built here have sorted keys.
  base::OrderedJson out = base::OrderedJson::object();
  out["a11y_tree"] = st->A11yTree;
  base::OrderedJson ctxobj = base::OrderedJson::object();
  // OrderedJson keeps insertion order, so the sorted keys come from the order of these statements:
  // "filtering_params" before "screen_bounds", "height" before "width". Insert a new key at its
  // alphabetical place.
  ctxobj["filtering_params"] = base::OrderedJson{{"min_element_size", 5}, {"overlay_offset", 0}};
  ctxobj["screen_bounds"] = base::OrderedJson{{"height", st->Height}, {"width", st->Width}};
  out["device_context"] = ctxobj;
  out["phone_state"] = st->PhoneState;
  // Compact output with non-ASCII text left as UTF-8. Invalid UTF-8 from the runner is replaced,
  // where the default handler would throw and lose the whole reply.
  return out.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string Bridge::deviceTime(const base::ContextPtr& ctx) {
  // The zone is chosen in three steps: the device's own, then the host's, then UTC.
  const date::time_zone* zone = nullptr;
  if (auto name = wda_->DeviceTimeZone(ctx); name && !name->empty()) {
    try {
      zone = date::locate_zone(*name);
    } catch (const std::exception&) {
      // A device zone that the host's database lacks counts as unknown, and the host's zone is
      // used.
      zone = nullptr;
    }
  }
  if (zone == nullptr) zone = hostZone();
  // Whole seconds keep %S from printing a fraction.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (zone == nullptr) return date::format("%Y-%m-%dT%H:%M:%S+00:00", now);
  auto zt = date::make_zoned(zone, now);
  auto info = zt.get_info();
  auto off = std::chrono::duration_cast<std::chrono::minutes>(info.offset).count();
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before the value is made positive, so hours and minutes both come out
  // unsigned. An offset of -12600 s is -210 minutes and prints as "-03:30"; 19800 s prints as
  // "+05:30".
  if (off < 0) off = -off;
  return date::format("%Y-%m-%dT%H:%M:%S", zt.get_local_time()) + fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

Status Bridge::typeText(const base::ContextPtr& ctx, const std::string& text) {
  // Empty text counts as done and does not cause a session lookup.
  if (text.empty()) return {};
  return withSession(ctx, [&](const std::string& s) { return wda_->SendKeys(ctx, s, text); });
}

// Runs `fn` with the cached session id and, only when the error says that the session is invalid,
// once more with a freshly discovered one. `fn` may therefore run twice and must tolerate that.
// Other errors return at once, and a second failure is final.
Status Bridge::withSession(const base::ContextPtr& ctx, const std::function<Status(const std::string&)>& fn) {
  auto s = wdaSession(ctx);
  if (!s) return Fail(s.error());
  auto st = fn(*s);
  if (st || !wda::IsInvalidSession(st.error())) return st;
  evictWdaSession(*s);
  auto again = wdaSession(ctx);
  if (!again) return Fail(again.error());
  return fn(*again);
}

Result<std::string> Bridge::wdaSession(const base::ContextPtr& ctx) {
  // The lock is held during discovery, so tasks arriving together wait and share one session id
  // instead of each looking for their own. A failed discovery caches nothing, and the next call
  // tries again.
  std::lock_guard lk(wda_sess_mu_);
  if (!wda_sess_id_.empty()) return wda_sess_id_;
  auto id = wda_->DiscoverSession(ctx);
  if (!id) return Fail(id.error());
  wda_sess_id_ = *id;
  return *id;
}

void Bridge::evictWdaSession(const std::string& id) {
  std::lock_guard lk(wda_sess_mu_);
  // Compare before clearing: another task may already have replaced the dead session, and its
  // newer id must stay.
  if (wda_sess_id_ == id) wda_sess_id_.clear();
}

Status Bridge::clearActiveElement(const base::ContextPtr& ctx) {
  return withSession(ctx, [&](const std::string& s) -> Status {
    auto el = wda_->ActiveElement(ctx, s);
    if (!el) return Fail(el.error());
    // No focused element means nothing to clear, which is success.
    if (el->empty()) return {};
    return wda_->ClearElement(ctx, s, *el);
  });
}

Result<wda::Client::Size> Bridge::deviceBounds() {
  std::lock_guard lk(bounds_mu_);
  // A width of 0 means that no size has been read yet. The lock is held during a refresh as well,
  // so concurrent callers wait for one query and then reuse its answer.
  if (bounds_w_ > 0 && Clock::now() - bounds_at_ < timing_.bounds_ttl) return wda::Client::Size{bounds_w_, bounds_h_};
  // The refresh has a limit of its own, as callers pass no context.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), timing_.bounds_refresh);
  auto b = wda_->ScreenPixelBounds(ctx);
  if (!b) {
    // An outdated size is better than a failed gesture. The timestamp is left alone, so the next
    // call tries to refresh again.
    if (bounds_w_ > 0) return wda::Client::Size{bounds_w_, bounds_h_};
    return Fail(b.error());
  }
  bounds_w_ = b->Width;
  bounds_h_ = b->Height;
  bounds_at_ = Clock::now();
  base::Logf("bridge", "device pixel bounds: {}x{}", bounds_w_, bounds_h_);
  return *b;
}

Status Bridge::installApp(const base::ContextPtr& ctx, const std::string& raw) {
  if (!cfg_.Apps) return Fail(Error("app install is not available on this device"));
  std::vector<std::string> urls;
  if (auto j = base::ParseJson(raw.empty() ? "{}" : raw); j && j->is_object()) {
    if (const Json* u = base::JsonMember(*j, "urls"); u && u->is_array()) {
      for (const auto& v : *u) {
        if (!v.is_string()) {
          // One entry that is not a string voids the whole list, and the request then fails below
          // as having no url.
          urls.clear();
          break;
        }
        urls.push_back(v.get<std::string>());
      }
    }
  }
  if (urls.empty()) return Fail(Error("install: no app url provided"));
  auto start = Clock::now();
  auto elapsed = [&] {
    return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(Clock::now() - start));
  };
  // Only the first url is downloaded. The file has to exist until InstallApp returns, so cleanup
  // runs after it on both the failure and the success path.
  auto dl = downloadToTemp(ctx, urls[0], kInstallDownloadLimit);
  if (!dl) {
    base::Logf("apps " + cfg_.DeviceID, "install download failed after {}: {}", elapsed(), dl.error());
    return Fail(dl.error());
  }
  auto st = cfg_.Apps->InstallApp(ctx, cfg_.DeviceID, dl->path);
  if (!st) {
    base::Logf("apps " + cfg_.DeviceID, "install failed after {}: {}", elapsed(), st.error());
    dl->cleanup();
    return st;
  }
  base::Logf("apps " + cfg_.DeviceID, "install ok in {}", elapsed());
  dl->cleanup();
  return {};
}

Result<Json> Bridge::listApps(const base::ContextPtr& ctx) {
  if (!cfg_.Apps) return Fail(Error("app listing is not available on this device"));
  auto apps = cfg_.Apps->ListApps(ctx, cfg_.DeviceID);
  if (!apps) return Fail(apps.error());
  Json out = Json::array();
  // An empty app list gives an empty JSON array, not null.
  for (const auto& a : *apps) out.push_back(Json{{"label", a.Name}, {"packageName", a.BundleID}});
  return out;
}

Status Bridge::uninstallApp(const base::ContextPtr& ctx, const std::string& bundle_id) {
  if (!cfg_.Apps) return Fail(Error("app uninstall is not available on this device"));
  // The package is checked here because runCommand passes it on unchecked, unlike for "app" and
  // "app/stop".
  if (bundle_id.empty()) return Fail(Error("app/uninstall: missing package"));
  return cfg_.Apps->UninstallApp(ctx, cfg_.DeviceID, bundle_id);
}

}  // namespace nolvo::bridge
