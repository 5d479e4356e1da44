/*
 * Exercises HttpDo over real loopback sockets, from body limits and downloads to cancellation,
 * errors, redirects, connection reuse and proxying. A typical test registers routes on a
 * FakeServer, starts it, sends a request under a Context and checks the response or the error.
 * URLs come from the server's port, which is known only after Start, so requests are built after
 * it. Handlers that capture the server by reference rely on its destructor, which releases held
 * handlers before joining the serving thread. Tests that need a failed connection aim at port 1
 * instead.
 */
#include "base/http.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "env_guard.h"
#include "fake_server.h"

using namespace std::chrono_literals;
using nolvo::base::Context;
using nolvo::base::HttpDo;
using nolvo::base::HttpRequest;
using nolvo::testing::FakeServer;
using nolvo::testing::ScopedEnv;

namespace {

// Only the URL is set; tests override single fields and otherwise depend on the HttpRequest
// defaults, such as redirects being followed.
HttpRequest Get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened yields an empty
// string, so a missing download shows up as a content mismatch.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


}  // namespace

TEST(HttpDo, BodyCapKeepsThePrefixAndMarksTruncation) {
  FakeServer srv;
  srv.Get("/k", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(1000, 'k'), "text/plain"); });
  srv.Start();
  // A cap of 0 means no limit. Truncation is reported only when bytes were dropped: against the
  // 1000-byte body, cap 999 keeps 999 and is truncated, while cap 1000 fits exactly and is not.
  struct Case {
    std::size_t cap;
    std::size_t kept;
    bool truncated;
  } cases[] = {{0, 1000, false}, {100, 100, true}, {999, 999, true}, {1000, 1000, false}, {5000, 1000, false}};
  for (const auto& c : cases) {
    auto req = Get(srv.URL("/k"));
    req.max_body = c.cap;
    auto resp = HttpDo(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, std::string(c.kept, 'k')) << "cap " << c.cap;
    // body_bytes counts what was kept, not what the server had: cap 100 gives 100, not 1000.
    EXPECT_EQ(resp->body_bytes, c.kept);
    EXPECT_EQ(resp->truncated, c.truncated) << "cap " << c.cap;
  }
}

TEST(HttpDo, DownloadsIntoAFileWithTheCap) {
  FakeServer srv;
  std::string payload;
  // Narrowing i * 7 to char steps through all 256 byte values, because 7 and 256 share no factor.
  // The payload therefore holds NUL and newline bytes that text handling would damage.
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>(i * 7));
  srv.Get("/blob", [&](const httplib::Request&, httplib::Response& res) { res.set_content(payload, "application/octet-stream"); });
  srv.Start();
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("nolvo-http-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "blob.bin").string();

  auto req = Get(srv.URL("/blob"));
  req.download_path = path;
  auto resp = HttpDo(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  // With download_path set the content goes to the file alone, and body_bytes is the only size the
  // response carries.
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(resp->body_bytes, payload.size());
  EXPECT_EQ(ReadAll(path), payload);

  // The path still holds the full 300000 bytes from the first download, so an exact 1000-byte
  // match also proves that the old file is replaced, not appended to or left with a stale tail.
  req.max_body = 1000;
  resp = HttpDo(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->truncated);
  EXPECT_EQ(ReadAll(path), payload.substr(0, 1000));

  // A failed exchange leaves no partial file behind.
  auto bad = Get("http://127.0.0.1:1/blob");
  bad.download_path = (dir / "never.bin").string();
  EXPECT_FALSE(HttpDo(Context::Background(), bad));
  EXPECT_FALSE(std::filesystem::exists(bad.download_path));
  std::filesystem::remove_all(dir);
}

TEST(HttpDo, CancellationAbortsAHangingExchange) {
  FakeServer srv;
  srv.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    srv.Hold();
    res.set_content("late", "text/plain");
  });
  srv.Start();
  auto ctx = Context::WithCancel(Context::Background());
  // The thread copies ctx, so it shares ownership of the context. The 100 ms pause lets the
  // request reach the held handler, so that the cancel interrupts a wait for the response and not
  // the connect.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = HttpDo(ctx, Get(srv.URL("/hang")));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(nolvo::base::Is(resp.error(), nolvo::base::kCanceled));
  // The handler has sent nothing yet, so the failure must not be classed as a body read; the
  // streaming test below covers the opposite case.
  EXPECT_FALSE(nolvo::base::Is(resp.error(), nolvo::base::kHttpBodyRead));
  EXPECT_EQ(resp.error().message(), "Get \"" + srv.URL("/hang") + "\": context canceled");
  EXPECT_LT(took, 5s);  // far below the 20 s the handler would hold the answer
}

TEST(HttpDo, CancellationWhileTheBodyStreamsIsABodyReadFailure) {
  FakeServer srv;
  srv.svr().Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
    // The chunked provider sends "first" and then blocks, so the client already has the headers
    // and part of the body when its deadline passes.
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      srv.Hold();
      sink.done();
      return true;
    });
  });
  srv.Start();
  auto ctx = Context::WithTimeout(Context::Background(), 1s);
  auto resp = HttpDo(ctx, Get(srv.URL("/drip")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(nolvo::base::Is(resp.error(), nolvo::base::kDeadlineExceeded));
  // One error must match both kinds: why the exchange ended and the stage it had reached. The
  // message text names only the first.
  EXPECT_TRUE(nolvo::base::Is(resp.error(), nolvo::base::kHttpBodyRead));
  EXPECT_EQ(resp.error().message(), "Get \"" + srv.URL("/drip") + "\": context deadline exceeded");
}

TEST(HttpDo, DeadlineAndEndedContexts) {
  FakeServer srv;
  srv.Get("/hang", [&](const httplib::Request&, httplib::Response&) { srv.Hold(); });
  srv.Start();
  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto resp = HttpDo(ctx, Get(srv.URL("/hang")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(nolvo::base::Is(resp.error(), nolvo::base::kDeadlineExceeded));
  EXPECT_EQ(resp.error().message(), "Get \"" + srv.URL("/hang") + "\": context deadline exceeded");

  // An ended context sends nothing.
  auto before = srv.Seen().size();
  auto done = Context::WithCancel(Context::Background());
  done->Cancel();
  // The count is compared with its earlier value because the timed-out request above was already
  // recorded.
  resp = HttpDo(done, Get(srv.URL("/hang")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(nolvo::base::Is(resp.error(), nolvo::base::kCanceled));
  EXPECT_EQ(srv.Seen().size(), before);
}

TEST(HttpDo, TransportFailureNamesTheMethodAndURL) {
  struct Case {
    const char* method;
    // The word is the method with only its first letter in upper case, so "DELETE" is reported as
    // "Delete".
    const char* word;
  } cases[] = {{"GET", "Get"}, {"POST", "Post"}, {"DELETE", "Delete"}, {"PUT", "Put"}};
  for (const auto& c : cases) {
    HttpRequest req = Get("http://127.0.0.1:1/status");
    req.method = c.method;
    auto resp = HttpDo(Context::Background(), req);
    ASSERT_FALSE(resp);
    std::string want = std::string(c.word) + " \"http://127.0.0.1:1/status\": ";
    EXPECT_EQ(resp.error().message().substr(0, want.size()), want) << resp.error().message();
    // The reason after the prefix varies by system, so the test only requires that there is one.
    EXPECT_GT(resp.error().message().size(), want.size());
  }
}

TEST(HttpDo, SendsMethodHeadersAndBodyAsGiven) {
  FakeServer srv;
  srv.Any("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Reply", "yes");
    // Echoing method, token and body in one string lets a single comparison check all three. A
    // request without a body leaves the trailing space, as in "GET t ".
    res.set_content(req.method + " " + req.get_header_value("X-Token") + " " + req.body, "text/plain");
  });
  srv.Start();
  struct Case {
    const char* method;
    std::optional<std::string> body;
    std::string want;
  } cases[] = {{"GET", std::nullopt, "GET t "},
               {"POST", std::string("{\"a\":1}"), "POST t {\"a\":1}"},
               {"PUT", std::string("x"), "PUT t x"},
               {"DELETE", std::nullopt, "DELETE t "}};
  for (const auto& c : cases) {
    HttpRequest req = Get(srv.URL("/echo"));
    req.method = c.method;
    req.body = c.body;
    req.headers = {{"X-Token", "t"}};
    auto resp = HttpDo(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, c.want);
    // The server sets "X-Reply" and the lookup asks for "x-reply", so Header must ignore case.
    EXPECT_EQ(resp->Header("x-reply"), "yes");
  }
  // No content type is invented for a body.
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 4u);
  // Requests go out one after another in table order, so index 1 is the POST with the JSON body.
  EXPECT_EQ(seen[1].content_type, "");
}

TEST(HttpDo, RedirectsFollowedOrReturned) {
  FakeServer srv;
  srv.Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 302); });
  srv.Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  srv.Start();
  auto resp = HttpDo(Context::Background(), Get(srv.URL("/from")));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "arrived");

  auto req = Get(srv.URL("/from"));
  req.follow_redirects = false;
  resp = HttpDo(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  // With following turned off, the 302 itself is the result and Location stays relative as sent,
  // not resolved against the request URL.
  EXPECT_EQ(resp->Header("Location"), "/to");
}

TEST(HttpDo, ReusesTheConnectionForSequentialRequests) {
  FakeServer srv;
  srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  srv.Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(HttpDo(Context::Background(), Get(srv.URL("/ping"))));
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 3u);
  // remote_port is the client's own port for the connection, so equal values mean that the same
  // socket was used. The requests must follow closely, since the server's keep-alive timeout is
  // one second.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

TEST(HttpDo, ConcurrentExchanges) {
  FakeServer srv;
  srv.Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  srv.Start();
  std::atomic<int> ok{0};
  {
    // Leaving this scope joins the threads, so ok is final before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Each request carries a distinct number, such as 205 for thread 2 and step 5, so an
          // answer delivered to the wrong caller counts as a miss.
          std::string want = std::to_string(t * 100 + i);
          auto ctx = Context::WithTimeout(Context::Background(), 10s);
          auto resp = HttpDo(ctx, Get(srv.URL("/n?i=" + want)));
          if (resp && resp->body == want) ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 40);
}

TEST(HttpDo, LoopbackIsNeverProxied) {
  FakeServer proxy;
  proxy.Get(R"(.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("via proxy", "text/plain"); });
  proxy.Start();
  FakeServer srv;
  srv.Get("/direct", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  srv.Start();
  // Both spellings of the variable name the proxy, so the loopback check holds whichever one is
  // read.
  ScopedEnv http_proxy("http_proxy", proxy.URL());
  ScopedEnv http_proxy_upper("HTTP_PROXY", proxy.URL());
  ScopedEnv no_proxy("NO_PROXY", "");

  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto resp = HttpDo(Context::Background(), Get("http://" + host + ":" + std::to_string(srv.port()) + "/direct"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "direct") << host;
  }
  EXPECT_TRUE(proxy.Seen().empty());

  // Other hosts go through the proxy from the environment (the name is never resolved here).
  auto resp = HttpDo(Context::Background(), Get("http://runner.example.invalid/status"));
  ASSERT_TRUE(resp) << resp.error().message();
  // Names under .invalid are reserved and do not resolve, so this answer can only have come
  // through the proxy.
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.Seen().size(), 1u);
}
