// One HTTP exchange over libcurl, bound to a Context: its deadline limits the whole exchange and cancelling it
// aborts the transfer at once. Connections are kept in a small shared pool, so repeated requests to the same
// peer (the WDA runner's input actions) reuse one connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace nolvo::base {

// Marks a failure that happened after the response head arrived, while the body was being read. The error's
// cause keeps the underlying kind (kCanceled, kDeadlineExceeded) so `Is` still works.
inline const ErrorKind kHttpBodyRead{"http: body read"};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as-is when set
  // 0 = unlimited; else at most max_body bytes are kept, and `truncated` is set when the server sent more
  // (the transfer stops there, which is not an error).
  std::size_t max_body = 0;
  // Non-empty: the body is streamed into this file (created or truncated, mode 0644) instead of `body`;
  // max_body applies too. The file is removed again when the exchange fails.
  std::string download_path;
  // Set: called once the final response's status is known, before any of its body is read. It returns the
  // descriptor the body is written to (max_body applies; the caller keeps and closes it), or an error that ends
  // the exchange there, without reading the body; HttpDo then returns that error as it is.
  std::function<Result<int>(int status)> body_fd;
  bool follow_redirects = true;  // at most 10 redirects; when false a 3xx is returned as it is
  // Proxies from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy, never for loopback hosts
  // (localhost, 127.0.0.0/8, ::1). False: always direct.
  bool use_env_proxy = true;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // empty when the request had a download_path
  bool truncated = false;
  std::uint64_t body_bytes = 0;  // body bytes kept (in `body` or written to the file)
  // The final response's header fields in arrival order, names as the server wrote them.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header field, name matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
};

// Runs one exchange bound to ctx (a null ctx never ends). Any status is a response, not an error.
// Transport failures read like Go's client errors: `Get "http://127.0.0.1:1/status": <cause>` (the method in
// Go's capitalisation), where <cause> is curl's error text, or "context canceled" / "context deadline exceeded",
// which keep kCanceled / kDeadlineExceeded. Failures while the body was being read also carry kHttpBodyRead.
Result<HttpResponse> HttpDo(const ContextPtr& ctx, const HttpRequest& req);

// "GET" -> "Get", "DELETE" -> "Delete": the operation word of the error texts.
std::string HttpMethodWord(std::string_view method);

}  // namespace nolvo::base
