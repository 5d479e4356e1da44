/*
 * Drives WsConn over real loopback sockets and compares what the peer saw with what the connection
 * returned. Tests mostly start a TestGateway, dial its URL and wait for the accept before looking
 * at recorded headers or frames. Two situations need a peer with special behaviour: TlsGateway
 * presents a self-signed certificate, and a hand-written thread pings without reading. Reads
 * expected to block get a deadline first, so a broken connection fails the test instead of hanging
 * it. Error texts are compared whole or by prefix, so changing their wording in WsConn breaks
 * these tests.
 */
#include "bridge/wsconn.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "test_gateway.h"

using namespace std::chrono_literals;
using nolvo::bridge::DialOptions;
using nolvo::bridge::WsConn;
using nolvo::base::Context;
using nolvo::testing::TestGateway;

TEST(WsConn, DialSendsHeadersAndCarriesFramesBothWays) {
  TestGateway gw;
  DialOptions opts;
  // The empty X-Device-ID is deliberate: a header with no value must still go out on the wire.
  opts.headers = {{"Authorization", "Bearer nlv_k"}, {"X-Device-ID", ""}};
  auto conn = WsConn::Dial(Context::Background(), gw.URL(), opts);
  ASSERT_TRUE(conn) << conn.error().error.message();
  // AttemptHeaders().at(0) needs a recorded attempt, so the accept is awaited first.
  ASSERT_TRUE(gw.WaitAccepted(1, 5s));
  auto h = gw.AttemptHeaders().at(0);
  EXPECT_EQ(h["authorization"], "Bearer nlv_k");
  // Presence is asserted separately because indexing a missing key would also give an empty string
  // and hide a dropped header.
  ASSERT_TRUE(h.count("x-device-id"));
  EXPECT_EQ(h["x-device-id"], "");
  EXPECT_EQ(h[":target"], "/v1/providers/personal/join");

  ASSERT_TRUE((*conn)->WriteText("{\"hello\":1}", WsConn::Clock::now() + 5s));
  EXPECT_EQ(gw.NextFrame(5s), "{\"hello\":1}");
  gw.Send("from-gateway");
  (*conn)->SetReadDeadline(WsConn::Clock::now() + 5s);
  auto msg = (*conn)->Read();
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(*msg, "from-gateway");
}

TEST(WsConn, PingsReachTheHandlerAndArePongedWhileWritesGoOn) {
  TestGateway gw;
  auto conn = WsConn::Dial(Context::Background(), gw.URL(), {});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(gw.WaitAccepted(1, 5s));
  // Atomic because the handler may run on another thread than the one that checks the count.
  std::atomic<int> pings{0};
  (*conn)->SetPingHandler([&](std::string_view payload) {
    if (payload == "p1") pings++;
  });
  // No text message is ever sent here, so this Read stays blocked while the ping is handled. It
  // ends through Close, or at its 10 s deadline if an assertion leaves the test early; the jthread
  // then joins before conn is destroyed.
  std::jthread reader([&] {
    (*conn)->SetReadDeadline(WsConn::Clock::now() + 10s);
    (void)(*conn)->Read();
  });
  std::jthread writer([&] {
    // 200 messages of 1000 bytes keep the write side busy while the pong has to go out. Their
    // results are ignored, since the pong is what is under test.
    for (int i = 0; i < 200; ++i) (void)(*conn)->WriteText(std::string(1000, 'x'), WsConn::Clock::now() + 5s);
  });
  gw.Ping("p1");
  // Polls for at most 500 x 10 ms, about 5 s, and stops as soon as a pong is recorded.
  for (int i = 0; i < 500 && gw.Pongs().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(gw.Pongs().size(), 1u);
  EXPECT_EQ(gw.Pongs()[0], "p1");
  EXPECT_EQ(pings.load(), 1);
  // The writer finishes before Close, so its messages are not cut off; Close then releases the
  // reader, which is joined at the end of the scope.
  writer.join();
  (*conn)->Close();
}

// A message up to the bound is read whole; a larger one fails the read instead of being held.
TEST(WsConn, MessagesAreBoundedInSize) {
  TestGateway gw;
  auto conn = WsConn::Dial(Context::Background(), gw.URL(), {});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(gw.WaitAccepted(1, 5s));
  // 8u << 20 is 8388608 bytes, exactly the bound, so this one must still pass.
  gw.Send(std::string(8u << 20, 'a'));
  (*conn)->SetReadDeadline(WsConn::Clock::now() + 20s);
  auto big = (*conn)->Read();
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), 8u << 20);
  // One byte more, 8388609, crosses the bound. The 20 s read deadline set above still covers this
  // second read.
  gw.Send(std::string((8u << 20) + 1, 'b'));
  auto over = (*conn)->Read();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read: message too big (over 8388608 bytes)");
}

TEST(WsConn, RefusedUpgradeCarriesTheStatus) {
  TestGateway gw;
  // The same gateway is told a new status on each pass, so a status kept from an earlier dial
  // would show up as a mismatch.
  for (int status : {401, 403, 500}) {
    gw.RefuseWith(status);
    auto conn = WsConn::Dial(Context::Background(), gw.URL(), {});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().error.message(), "websocket: bad handshake");
    // The caller gets the number apart from the text, which is the same for all three refusals.
    EXPECT_EQ(conn.error().http_status, status);
  }
}

TEST(WsConn, DeadlinesAndCancellationEndBlockedCalls) {
  TestGateway gw;
  // The upgrade request gets no answer from here on, so a dial can end only by its own limit or
  // its context.
  gw.HangUpgrades(true);
  DialOptions quick;
  quick.handshake_timeout = 200ms;
  auto hung = WsConn::Dial(Context::Background(), gw.URL(), quick);
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().error.message().find("i/o timeout"), std::string::npos) << hung.error().error.message();
  // No HTTP response arrived, so the status stays 0; that tells a timeout from a refused upgrade.
  EXPECT_EQ(hung.error().http_status, 0);

  // The options are left at their defaults here, so it is the 200 ms context that ends the dial.
  // The error must then match kDeadlineExceeded, not merely read as a timeout.
  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto cancelled = WsConn::Dial(ctx, gw.URL(), {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(nolvo::base::Is(cancelled.error().error, nolvo::base::kDeadlineExceeded));

  gw.HangUpgrades(false);
  auto conn = WsConn::Dial(Context::Background(), gw.URL(), {});
  ASSERT_TRUE(conn);
  (*conn)->SetReadDeadline(WsConn::Clock::now() + 200ms);
  // The gateway sends nothing, so this read can end only at its 200 ms deadline.
  auto r = (*conn)->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read: i/o timeout");

  auto conn2 = WsConn::Dial(Context::Background(), gw.URL(), {});
  ASSERT_TRUE(conn2);
  // Close comes from another thread after 100 ms while Read is blocked. The read deadline is 30 s
  // away, so the expected error can come from Close alone.
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*conn2)->Close();
  });
  (*conn2)->SetReadDeadline(WsConn::Clock::now() + 30s);
  auto r2 = (*conn2)->Read();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "use of closed network connection");
  // Close ends writing as well: a later write must report failure even though its own deadline has
  // not passed.
  EXPECT_FALSE((*conn2)->WriteText("late", WsConn::Clock::now() + 1s));

  // The URL has the http scheme rather than ws or wss. Just the failure is checked, not its text.
  auto bad = WsConn::Dial(Context::Background(), "http://127.0.0.1:1/x", {});
  ASSERT_FALSE(bad);
}

namespace {

// A wss gateway on 127.0.0.1 whose certificate is self-signed for "localhost"; it accepts WebSocket upgrades
// until it is destroyed.
class TlsGateway {
 public:
  // Builds the certificate in memory, writes it out as a PEM file for clients to trust, then
  // starts listening. The accept thread starts last, when the TLS context, the listening socket
  // and port_ are ready for it.
  TlsGateway() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from 60 s before now until 3600 s after it, so a check made in the same second cannot
    // find the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate its own root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    // v3 starts uninitialised: this clears its configuration database, and the next call names
    // cert as both issuer and subject for the extensions.
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so the original still has to be freed here. The -1 appends it.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after all the fields and extensions are in place, because the signature covers
    // them.
    X509_sign(cert, key, EVP_sha256());
    // The context takes its own references to the certificate and the key, so both can be freed
    // below.
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    char tmpl[] = "/tmp/nolvo-tls-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // mkstemp has replaced the X characters in tmpl by now; copied any earlier, the name would be
    // wrong.
    ca_file_ = tmpl;
    FILE* f = ::fdopen(fd, "w");
    PEM_write_X509(f, cert);
    // Closing flushes the PEM text and closes fd too, so the file is complete before a client
    // opens it.
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);

    acceptor_.open(tcp::v4());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    // Port 0 lets the system pick a free port, which is read back after listen.
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Serves one connection at a time with blocking calls. ws is destroyed at the end of each
    // pass, which closes that socket. A client that rejects the certificate just leaves ec set,
    // and the loop goes on to the next one.
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        // stop_ is looked at after accept returns, so a blocked accept needs a connection to
        // notice it; the destructor makes one.
        if (ec || stop_) return;
        boost::beast::websocket::stream<boost::asio::ssl::stream<tcp::socket>> ws(std::move(s), tls_);
        ws.next_layer().handshake(boost::asio::ssl::stream_base::server, ec);
        if (!ec) ws.accept(ec);
        if (!ec) accepted_++;
      }
    });
  }
  // stop_ must be set before the connection that wakes accept, or the thread could take it for a
  // client. Joining here, before the members go, keeps the thread from using a destroyed socket or
  // context.
  ~TlsGateway() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    std::remove(ca_file_.c_str());
  }
  // The caller picks the host so that the same listener can be dialled by a name the certificate
  // has or lacks.
  std::string URL(const std::string& host) const { return "wss://" + host + ":" + std::to_string(port_) + "/join"; }
  const std::string& CAFile() const { return ca_file_; }
  int Accepted() const { return accepted_; }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::string ca_file_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace

// The gateway's certificate is checked against the trusted roots and the host name; a refusal says so.
TEST(WsConn, SecureGatewayCertificateIsVerifiedAndARefusalReadsAsACertificateError) {
  TlsGateway gw;
  auto untrusted = WsConn::Dial(Context::Background(), gw.URL("localhost"), {});
  ASSERT_FALSE(untrusted);
  // rfind with position 0 matches only at the start, so a result of 0 means the message begins
  // with this prefix; the detail after it is left open.
  EXPECT_EQ(untrusted.error().error.message().rfind("tls handshake: certificate verify failed: ", 0), 0u)
      << untrusted.error().error.message();

  // With the certificate among the trusted roots (a bundle, as SSL_CERT_FILE names one), the same gateway is joined.
  ::setenv("SSL_CERT_FILE", gw.CAFile().c_str(), 1);
  // Both dials run while the variable is set, and it is unset before the assertions, so a failing
  // ASSERT cannot leave it behind for later tests.
  auto trusted = WsConn::Dial(Context::Background(), gw.URL("localhost"), {});
  auto misnamed = WsConn::Dial(Context::Background(), gw.URL("127.0.0.1"), {});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted) << trusted.error().error.message();
  (*trusted)->Close();
  // The root was trusted for this dial as well, so the refusal must come from the host name.
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().error.message().rfind("tls handshake: certificate verify failed: ", 0), 0u)
      << misnamed.error().error.message();
}

// A gateway that pings but reads nothing: the agent's write fills the socket, a pong cannot leave, and the
// connection ends 5 s after that ping instead of at the (much later) read or write deadline.
TEST(WsConn, APongThatCannotLeaveEndsTheConnection) {
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context ioc;
  // This constructor opens the socket without binding it, which leaves room to set the buffer size
  // before listen.
  tcp::acceptor acceptor(ioc, tcp::v4());
  // A small receive buffer (inherited by the accepted socket) keeps what the agent can hand over well under 16 MiB.
  acceptor.set_option(boost::asio::socket_base::receive_buffer_size(64 << 10));
  acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  const auto port = acceptor.local_endpoint().port();
  // Keeps the gateway's socket open until Read has been checked, so the connection cannot end
  // because the peer closed it.
  std::promise<void> test_done;
  std::thread gateway([&] {
    boost::system::error_code ec;
    tcp::socket s(ioc);
    acceptor.accept(s, ec);
    if (ec) return;
    boost::beast::websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept(ec);
    if (ec) return;
    // Ping every second: pongs leave between the fragments of the agent's message while the socket has room;
    // once it is full, the next pong cannot.
    for (int i = 0; i < 30 && !ec; ++i) {
      // An error, such as the agent having dropped the connection, ends the loop early.
      ws.ping("stuck", ec);
      std::this_thread::sleep_for(1s);
    }
    test_done.get_future().wait();
  });
  auto conn = WsConn::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/join", {});
  ASSERT_TRUE(conn) << conn.error().error.message();
  std::atomic<bool> pinged{false};
  (*conn)->SetPingHandler([&](std::string_view) { pinged = true; });
  // One message of 16777216 bytes, sent from its own thread because it blocks while Read below
  // handles the pings.
  std::thread writer([&] { (void)(*conn)->WriteText(std::string(16u << 20, 'w'), WsConn::Clock::now() + 40s); });
  (*conn)->SetReadDeadline(WsConn::Clock::now() + 90s);
  auto r = (*conn)->Read();
  ASSERT_FALSE(r);
  // The text names the pong, so an end caused by the 40 s write or 90 s read deadline would not
  // match.
  EXPECT_EQ(r.error().message(), "write pong: i/o timeout");
  EXPECT_TRUE(pinged.load());
  writer.join();
  // Releasing the gateway must come before joining it, because its thread waits on this promise.
  test_done.set_value();
  gateway.join();
}

// The name lookup counts against the dial's limit and its cancellation; a late answer dials nothing.
TEST(WsConn, NameLookupIsBoundedAndCancellable) {
  TestGateway gw;
  const std::string port = std::to_string(gw.Port());
  std::string url = gw.URL();
  url.replace(url.find("127.0.0.1"), 9, "gateway.test");
  std::promise<void> release;
  // Shared, because two lookups wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> lookups_done{0};
  DialOptions stuck;
  stuck.lookup = [&, released](const std::string& host) -> nolvo::base::Result<std::vector<std::string>> {
    EXPECT_EQ(host, "gateway.test");
    // Ends by itself after 30 s, so a lookup cannot stay stuck for good if the test never releases
    // it.
    released.wait_for(30s);
    lookups_done++;
    return std::vector<std::string>{"127.0.0.1"};
  };
  stuck.handshake_timeout = 200ms;
  auto timed_out = WsConn::Dial(Context::Background(), url, stuck);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().error.message(), "dial tcp gateway.test:" + port + ": i/o timeout");

  // Raised well above the 100 ms of the canceller, so cancellation and not the timeout ends this
  // dial.
  stuck.handshake_timeout = 15s;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto cancelled = WsConn::Dial(ctx, url, stuck);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(nolvo::base::Is(cancelled.error().error, nolvo::base::kCanceled)) << cancelled.error().error.message();
  EXPECT_EQ(lookups_done.load(), 0);  // both dials ended while their lookups were still under way

  // Both abandoned lookups now return. The test waits until it has counted them, because they hold
  // references to its local variables.
  release.set_value();
  while (lookups_done.load() < 2) std::this_thread::sleep_for(10ms);
  // Gives a dial wrongly started by a late answer 300 ms to reach the gateway before attempts are
  // counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gw.Attempts(), 0);

  // A lookup that answers is dialled (the Host header keeps the name); one that fails says why.
  DialOptions named;
  named.lookup = [](const std::string&) -> nolvo::base::Result<std::vector<std::string>> {
    // The first entry cannot be parsed as an address, so the dial has to move on to the second.
    return std::vector<std::string>{"not-an-address", "127.0.0.1"};
  };
  auto ok = WsConn::Dial(Context::Background(), url, named);
  ASSERT_TRUE(ok) << ok.error().error.message();
  ASSERT_TRUE(gw.WaitAccepted(1, 5s));
  EXPECT_EQ(gw.AttemptHeaders().at(0)["host"], "gateway.test:" + port);
  DialOptions unknown;
  unknown.lookup = [](const std::string& host) -> nolvo::base::Result<std::vector<std::string>> {
    // The lookup's own message must appear after the "dial tcp host:port: " prefix.
    return std::unexpected(nolvo::base::Errorf("lookup {}: no such host", host));
  };
  auto failed = WsConn::Dial(Context::Background(), url, unknown);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.message(),
            "dial tcp gateway.test:" + port + ": lookup gateway.test: no such host");
}
