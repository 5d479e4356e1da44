/*
 * Performs blocking HTTP exchanges with libcurl, each ending when the response is complete, the
 * context ends or a limit is hit. HttpDo takes a handle pair from a shared pool, sets its options
 * afresh and drives the transfer, while curl calls back into OnHeader, OnBody and OnProgress.
 * These share one Transfer on HttpDo's stack, and the failures they record there decide which
 * error is returned. A pair goes back to the pool only after its easy handle has left the multi
 * handle and no longer points into that stack frame's error buffer.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/env.h"
#include "base/text.h"

namespace nolvo::base {
namespace {

// Limits the pairs kept for reuse, not the requests running at once.
constexpr std::size_t kMaxIdleConns = 8;
constexpr long kMaxRedirects = 10;
// Longest single wait inside the transfer loop; cancellation wakes it earlier.
constexpr int kPollMs = 1000;

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && ToLower(a) == ToLower(b); }

void GlobalInit() {
  static std::once_flag once;
  // libcurl needs its global set-up before any handle is made, and first requests may start on
  // several threads together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A multi handle with its one easy handle. The multi handle keeps the connection cache, so a pooled pair
// reuses the connections of the requests it served before.
struct Conn {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  ~Conn() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// The pair returned last is handed out first, as its connections are the likeliest to be still
// open. Between Get and Put a pair serves one request, because curl handles must not be driven by
// two threads at once.
class ConnPool {
 public:
  std::shared_ptr<Conn> Get() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    auto c = std::make_shared<Conn>();
    if (c->multi == nullptr || c->easy == nullptr) return nullptr;
    return c;
  }
  void Put(std::shared_ptr<Conn> c) {
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdleConns) idle_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;  // guards idle_
  std::vector<std::shared_ptr<Conn>> idle_;
};

ConnPool& Pool() {
  static auto* pool = new ConnPool;  // never destroyed: requests may still run while the process exits
  return *pool;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string Part(CURLUPart part) const {
    char* out = nullptr;
    // A missing part and an unreadable one both give an empty text. On success the string is
    // curl's allocation, so it is copied and given back with curl_free.
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool IsLoopbackHost(std::string host) {
  host = ToLower(host);
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // zone of a link-local address
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, kLoop6)) return true;
    return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
  }
  return false;
}

std::string EnvAny(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  // A variable set to an empty text counts as missing, so the lower-case name is still tried.
  return v.empty() ? Getenv(lower) : v;
}

// The proxy for url the way Go's default client picks it: by scheme from the environment, none for loopback
// hosts; NO_PROXY is left to curl. Empty: connect directly.
std::string EnvProxyFor(const std::string& url) {
  CurlUrl u;
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string scheme = ToLower(u.Part(CURLUPART_SCHEME));
  if (IsLoopbackHost(u.Part(CURLUPART_HOST))) return {};
  if (scheme == "https") return EnvAny("HTTPS_PROXY", "https_proxy");
  // Under CGI, where REQUEST_METHOD is set, HTTP_PROXY can come from a request's Proxy header, so
  // it is ignored there.
  if (scheme == "http" && Getenv("REQUEST_METHOD").empty()) return EnvAny("HTTP_PROXY", "http_proxy");
  return {};
}

// State of one exchange, shared with curl's callbacks.
struct Transfer {
  Transfer(const HttpRequest& r, const Context& c) : req(r), ctx(c) {}
  const HttpRequest& req;
  const Context& ctx;
  HttpResponse resp;
  // While negative, the body is collected in resp.body.
  int fd = -1;
  bool fd_borrowed = false;       // from req.body_fd: the caller closes it
  std::optional<Error> hook_err;  // req.body_fd refused the response
  bool over_cap = false;          // the server sent more than max_body
  std::optional<Error> sink_err;  // writing the download file failed
  bool head_done = false;         // the final response's head arrived
  int head_status = 0;
  bool head_location = false;
};

// Gets one header line per call, including the blank line that closes a head. Returning anything
// but len makes curl stop with a write error.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (HasPrefix(line, "HTTP/")) {
    // Interim responses and followed redirects bring heads of their own, so each status line drops
    // what the previous head stored.
    t->resp.headers.clear();
    t->head_location = false;
    t->head_status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int status = 0;
      for (char c : code) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : status;
      t->head_status = status;
    }
  } else if (line.empty()) {
    int s = t->head_status;
    // A 302 with a Location is passed over when curl will follow it; a 302 without one has nowhere
    // to go and is final.
    bool followed = t->req.follow_redirects && t->head_location &&
                    (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    if (s >= 200 && !followed) {
      t->head_done = true;
      // The hook sees the final status once. Afterwards fd_borrowed prevents a second call and
      // stops HttpDo from closing a descriptor it does not own.
      if (t->req.body_fd && !t->fd_borrowed) {
        auto fd = t->req.body_fd(s);
        if (!fd) {
          t->hook_err = fd.error();
          return 0;  // stops the exchange before the body
        }
        t->fd = *fd;
        t->fd_borrowed = true;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    if (EqualFold(name, "location")) t->head_location = true;
    t->resp.headers.emplace_back(std::move(name), TrimSpace(line.substr(colon + 1)));
  }
  return len;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  t->head_done = true;
  std::size_t keep = len;
  // A max_body of 0 means no cap. With a cap of 100 and 90 bytes stored, a chunk of 30 keeps 10
  // and ends the transfer, while a body of exactly 100 is not marked as cut.
  if (t->req.max_body != 0 && t->resp.body_bytes + len > t->req.max_body) {
    keep = t->req.max_body - t->resp.body_bytes;
    t->over_cap = true;
  }
  if (t->fd >= 0) {
    std::size_t off = 0;
    while (off < keep) {
      ssize_t w = ::write(t->fd, data + off, keep - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        t->sink_err = Error::FromErrno(errno, "write " + t->req.download_path);
        return 0;
      }
      off += static_cast<std::size_t>(w);
    }
  } else {
    t->resp.body.append(data, keep);
  }
  t->resp.body_bytes += keep;
  return keep == len ? len : 0;  // a short count stops the transfer
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Nonzero makes curl abort, so cancellation also takes effect while curl is busy inside one
  // perform call.
  return static_cast<Transfer*>(ud)->ctx.Done() ? 1 : 0;
}

// Frees a curl_slist on scope exit.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& s) {
    // A failed append returns null and leaves the old list valid, so list is replaced only on
    // success.
    if (auto* l = curl_slist_append(list, s.c_str())) list = l;
  }
};

bool HasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

void SetMethodAndBody(CURL* e, const HttpRequest& req) {
  const std::string& m = req.method;
  if (m == "HEAD") {
    // Tells curl not to wait for a body, which a HEAD response never has. A body given in req is
    // not sent.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.body || m == "POST") {
    // curl reads the caller's bytes in place: they outlive the exchange.
    const char* data = req.body ? req.body->data() : "";
    std::size_t size = req.body ? req.body->size() : 0;
    // With an explicit size the body may contain zero bytes; curl would otherwise measure it with
    // strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    // POSTFIELDS has switched the handle to POST, so a PUT with a body only needs its method name
    // replaced.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    return;
  }
  if (m == "GET") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Of repeated headers the first wins, and a missing header looks the same as an empty one.
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Shapes the method for error texts: "GET" becomes "Get", as in Get "url": cause.
std::string HttpMethodWord(std::string_view method) {
  if (method.empty()) return {};
  std::string out = ToLower(method);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Any HTTP status is a success here, 404 and 500 included, and so is a body cut at max_body, which
// sets truncated.
Result<HttpResponse> HttpDo(const ContextPtr& ctx_in, const HttpRequest& req) {
  GlobalInit();
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  auto fail = [&](const Error& cause) {
    return Fail(Wrapf(cause, "{} {}: {}", HttpMethodWord(req.method.empty() ? "GET" : req.method), Quote(req.url),
                      cause));
  };
  if (auto err = ctx->Err()) return fail(*err);

  std::optional<long> timeout_ms;
  if (auto rem = ctx->Remaining()) {
    // Rounded up so that 0.4 ms left becomes 1 ms; a timeout of 0 would mean no limit to curl.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*rem).count();
    if (ms <= 0) return fail(Error(kDeadlineExceeded));
    timeout_ms = static_cast<long>(ms);
  }

  auto conn = Pool().Get();
  if (!conn) return fail(Error("curl: cannot create a handle"));
  CURL* e = conn->easy;
  // Drops the previous request's options, such as its method and callback pointers, but keeps the
  // open connections.
  curl_easy_reset(e);

  Transfer t(req, *ctx);
  if (!req.download_path.empty()) {
    t.fd = ::open(req.download_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.fd < 0) return Fail(Error::FromErrno(errno, "open " + req.download_path));
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (timeout_ms) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, *timeout_ms);
  SetMethodAndBody(e, req);

  SList headers;
  // In curl's syntax "Name;" sends a header with an empty value, while "Name:" removes it, which
  // the loop below relies on.
  for (const auto& [k, v] : req.headers) headers.Add(v.empty() ? k + ";" : k + ": " + v);
  // Send only what the caller asked for: no Expect round trip, no form content type, no Accept.
  for (const char* h : {"Expect", "Content-Type", "Accept"}) {
    if (!HasHeader(req, h)) headers.Add(std::string(h) + ":");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);

  std::string proxy = req.use_env_proxy ? EnvProxyFor(req.url) : std::string();
  std::string no_proxy = req.use_env_proxy ? EnvAny("NO_PROXY", "no_proxy") : std::string();
  // Set even when empty: that turns proxies off, whereas an unset option would let curl read the
  // environment itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = CURLE_OK;
  curl_multi_add_handle(conn->multi, e);
  {
    // Cancellation (and the deadline, which cancels ctx) wakes the wait below at once.
    CancelHook hook(ctx, [conn] { curl_multi_wakeup(conn->multi); });
    bool finished = false;
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(conn->multi, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(conn->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          rc = msg->data.result;
          finished = true;
        }
      }
      // Tested before the context, so a transfer that finishes in the same round as a cancellation
      // keeps its result.
      if (finished) break;
      if (ctx->Done()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // curl remembers a wake-up sent before the poll starts, so a cancellation just after the
      // check above is not lost.
      curl_multi_poll(conn->multi, nullptr, 0, kPollMs, nullptr);
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(conn->multi, e);
  // errbuf lives on this stack frame, and the pooled handle must not keep a pointer to it.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  // A cancel callback still running holds its own share of the pair, so a late wake-up reaches a
  // live handle and at worst cuts short one poll of the next request.
  Pool().Put(std::move(conn));

  if (t.fd >= 0 && !t.fd_borrowed) ::close(t.fd);
  if (t.hook_err) return Fail(*t.hook_err);
  // Stopping at the cap also shows up as a write error in curl, so the flags tell it apart from a
  // failed file write or a refusal.
  bool capped = rc == CURLE_WRITE_ERROR && t.over_cap && !t.sink_err;
  if (rc == CURLE_OK || capped) {
    t.resp.status = static_cast<int>(status);
    t.resp.truncated = t.over_cap;
    return std::move(t.resp);
  }
  // A partial download is removed; one cut at max_body has already returned above and is kept.
  if (!req.download_path.empty()) ::unlink(req.download_path.c_str());
  if (t.sink_err) return Fail(*t.sink_err);

  Error cause("");
  if (auto err = ctx->Err()) {
    cause = *err;
  } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx->Deadline() &&
             Clock::now() + std::chrono::milliseconds(10) >= *ctx->Deadline()) {
    // curl's timeout and the context's timer run separately, so curl may give up just before ctx
    // is marked done; within 10 ms of the deadline both count as the deadline.
    cause = Error(kDeadlineExceeded);
  } else {
    cause = Error(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  auto out = fail(cause);
  // Marks a failure that came after the final response had begun. The kind goes on the outer error
  // and the cause keeps its own, so Is finds both.
  if (t.head_done) out.error().WithKind(kHttpBodyRead);
  return out;
}

}  // namespace nolvo::base
