// Client of the WebDriverAgent runner on a device: health, WDA sessions, screen capture, touch actions,
// accessibility state, screenshots, pasteboard, text entry, apps and device information.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "wda/actions.h"
#include "wda/capture.h"
#include "wda/capture_controller.h"

namespace nolvo::wda {

// Response bodies are read up to this size; longer ones are cut without error.
inline constexpr std::size_t kMaxResponseBody = 4 << 20;
// Time allowed for creating a WDA session, whatever the caller's context says.
inline constexpr std::chrono::seconds kSessionCreateTimeout{60};

// True when the error's text, lower-cased, contains "http 404" or "invalid session": the cached WDA session id
// should be dropped and the call retried once.
bool IsInvalidSession(const base::Error& err);

// What NolvoState reads from GET /nolvo/state.
struct NolvoStateResult {
  base::OrderedJson A11yTree;   // the runner's "a11y_tree" as it came (null when absent)
  base::OrderedJson PhoneState;  // the runner's "phone_state" as it came (null when absent)
  int Width = 0;                // a11y_tree.boundsInScreen.right, 0 when missing
  int Height = 0;               // a11y_tree.boundsInScreen.bottom, 0 when missing
};

// Stateless apart from the base URL; safe for use from several threads at once. Every time limit comes from the
// caller's context; without a deadline a request can wait for ever. Nothing is retried here.
class Client : public CaptureController {
 public:
  // Decodes a JSON value into a caller's result.
  using Decoder = std::function<base::Status(const base::OrderedJson&)>;

  // Trailing "/" characters are stripped; only http and https are accepted.
  // Errors: "wda: bad base URL %q: %w", "wda: base URL must be http(s), got %q" (the scheme).
  static base::Result<std::shared_ptr<Client>> New(std::string_view base_url);

  // The base URL every path is appended to (without trailing "/").
  const std::string& BaseURL() const { return base_; }
  // The base URL's host without port (IPv6 without brackets).
  std::string Host() const override { return host_; }

  // GET /status; success only.
  base::Status Status(const base::ContextPtr& ctx);

  // CaptureController.
  base::Result<CaptureSession> StartCapture(const base::ContextPtr& ctx, const CaptureConfig& cfg) override;
  // An id the runner no longer knows counts as stopped.
  base::Status StopCapture(const base::ContextPtr& ctx, std::int64_t id) override;
  base::Status ForceKeyframe(const base::ContextPtr& ctx, std::int64_t id) override;
  base::Status SetBitrate(const base::ContextPtr& ctx, std::int64_t id, int bitrate) override;

  base::Status PerformActions(const base::ContextPtr& ctx, const std::vector<ActionItem>& items);
  base::Status PressHome(const base::ContextPtr& ctx);
  base::Status PressAppSwitcher(const base::ContextPtr& ctx);
  base::Status SendKeys(const base::ContextPtr& ctx, std::string_view session, std::string_view text);
  base::Status LaunchApp(const base::ContextPtr& ctx, std::string_view session, std::string_view bundle_id);
  base::Status TerminateApp(const base::ContextPtr& ctx, std::string_view session, std::string_view bundle_id);

  struct Size {
    int Width = 0;
    int Height = 0;
  };
  // The accessibility root's right and bottom; both must be positive.
  base::Result<Size> ScreenPixelBounds(const base::ContextPtr& ctx);
  // The accessibility tree and phone state as they came, with the root's right and bottom (0 when missing).
  base::Result<NolvoStateResult> NolvoState(const base::ContextPtr& ctx);
  // Base64 PNG as the runner sends it.
  base::Result<std::string> Screenshot(const base::ContextPtr& ctx);
  // The pasteboard's text (empty when the pasteboard is empty).
  base::Result<std::string> GetPasteboard(const base::ContextPtr& ctx, std::string_view session);
  base::Status SetPasteboard(const base::ContextPtr& ctx, std::string_view session, std::string_view text);
  // The focused element's id; may be empty.
  base::Result<std::string> ActiveElement(const base::ContextPtr& ctx, std::string_view session);
  base::Status ClearElement(const base::ContextPtr& ctx, std::string_view session, std::string_view element);
  // The device's time zone name (such as an IANA name).
  base::Result<std::string> DeviceTimeZone(const base::ContextPtr& ctx);
  // The runner's current WDA session id, or a newly created one.
  base::Result<std::string> DiscoverSession(const base::ContextPtr& ctx);

  // The request layer, public for callers that need an endpoint of their own.
  // Sends one request and returns the (at most 4 MiB of) response bytes of a 2xx answer. POST bodies are JSON,
  // a missing one is sent as {}; a GET never has a body.
  base::Result<std::string> Roundtrip(const base::ContextPtr& ctx, std::string_view method, std::string_view path,
                                      const std::optional<base::OrderedJson>& body);
  // Roundtrip, then decodes the envelope's non-null "value" into target, or the whole body when there is none.
  base::Status Do(const base::ContextPtr& ctx, std::string_view method, std::string_view path,
                  const std::optional<base::OrderedJson>& body, const Decoder& target);
  // Roundtrip, then decodes the whole body into target.
  base::Status DoRaw(const base::ContextPtr& ctx, std::string_view method, std::string_view path,
                     const std::optional<base::OrderedJson>& body, const Decoder& target);

 private:
  Client(std::string base, std::string host) : base_(std::move(base)), host_(std::move(host)) {}

  base::Result<std::string> StatusSessionID(const base::ContextPtr& ctx);
  base::Result<std::string> CreateSession(const base::ContextPtr& ctx);
  base::Result<NolvoStateResult> ReadState(const base::ContextPtr& ctx);

  const std::string base_;
  const std::string host_;
};

}  // namespace nolvo::wda
