#include "bridge/wsconn.h"

#include <thread>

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
  opts.headers = {{"Authorization", "Bearer nlv_k"}, {"X-Device-ID", ""}};
  auto conn = WsConn::Dial(Context::Background(), gw.URL(), opts);
  ASSERT_TRUE(conn) << conn.error().error.message();
  ASSERT_TRUE(gw.WaitAccepted(1, 5s));
  auto h = gw.AttemptHeaders().at(0);
  EXPECT_EQ(h["authorization"], "Bearer nlv_k");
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
  std::atomic<int> pings{0};
  (*conn)->SetPingHandler([&](std::string_view payload) {
    if (payload == "p1") pings++;
  });
  std::jthread reader([&] {
    (*conn)->SetReadDeadline(WsConn::Clock::now() + 10s);
    (void)(*conn)->Read();
  });
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i) (void)(*conn)->WriteText(std::string(1000, 'x'), WsConn::Clock::now() + 5s);
  });
  gw.Ping("p1");
  for (int i = 0; i < 500 && gw.Pongs().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(gw.Pongs().size(), 1u);
  EXPECT_EQ(gw.Pongs()[0], "p1");
  EXPECT_EQ(pings.load(), 1);
  writer.join();
  (*conn)->Close();
}

TEST(WsConn, RefusedUpgradeCarriesTheStatus) {
  TestGateway gw;
  for (int status : {401, 403, 500}) {
    gw.RefuseWith(status);
    auto conn = WsConn::Dial(Context::Background(), gw.URL(), {});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().error.message(), "websocket: bad handshake");
    EXPECT_EQ(conn.error().http_status, status);
  }
}

TEST(WsConn, DeadlinesAndCancellationEndBlockedCalls) {
  TestGateway gw;
  gw.HangUpgrades(true);
  DialOptions quick;
  quick.handshake_timeout = 200ms;
  auto hung = WsConn::Dial(Context::Background(), gw.URL(), quick);
  ASSERT_FALSE(hung);
  EXPECT_NE(hung.error().error.message().find("i/o timeout"), std::string::npos) << hung.error().error.message();
  EXPECT_EQ(hung.error().http_status, 0);

  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto cancelled = WsConn::Dial(ctx, gw.URL(), {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(nolvo::base::Is(cancelled.error().error, nolvo::base::kDeadlineExceeded));

  gw.HangUpgrades(false);
  auto conn = WsConn::Dial(Context::Background(), gw.URL(), {});
  ASSERT_TRUE(conn);
  (*conn)->SetReadDeadline(WsConn::Clock::now() + 200ms);
  auto r = (*conn)->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read: i/o timeout");

  auto conn2 = WsConn::Dial(Context::Background(), gw.URL(), {});
  ASSERT_TRUE(conn2);
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*conn2)->Close();
  });
  (*conn2)->SetReadDeadline(WsConn::Clock::now() + 30s);
  auto r2 = (*conn2)->Read();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "use of closed network connection");
  EXPECT_FALSE((*conn2)->WriteText("late", WsConn::Clock::now() + 1s));

  auto bad = WsConn::Dial(Context::Background(), "http://127.0.0.1:1/x", {});
  ASSERT_FALSE(bad);
}
