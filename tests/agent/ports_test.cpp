// PortAllocator over real loopback listeners and over a scripted probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/ports.h"

namespace nolvo::agent {
namespace {

// A listener on addr:port (loopback unless told) held by "another program"; port 0 picks one.
struct Listener {
  explicit Listener(int want, std::uint32_t addr = INADDR_LOOPBACK) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(want));
    a.sin_addr.s_addr = htonl(addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
  bool ok = false;
};

// A base whose window starts with `held` ports taken by real listeners and the next two free; retries
// elsewhere when some other program already uses part of it.
struct HeldWindow {
  explicit HeldWindow(int held) {
    for (int base = 20000; base < 60000 && listeners.empty(); base += 997) {
      std::vector<std::unique_ptr<Listener>> got;
      bool good = true;
      for (int i = 0; i < held && good; ++i) {
        got.push_back(std::make_unique<Listener>(base + i));
        good = got.back()->ok;
      }
      good = good && tcpFree(base + held) && tcpFree(base + held + 1);
      if (good) {
        this->base = base;
        listeners = std::move(got);
      }
    }
  }
  int base = 0;
  std::vector<std::unique_ptr<Listener>> listeners;
};

// Busy while another program listens on the loopback address or on every address; free afterwards, and a free
// port can then really be listened on by the runner, on either.
TEST(TcpFree, SeesLoopbackAndWildcardListenersAndFreePortsCanBeBound) {
  for (std::uint32_t addr : {INADDR_LOOPBACK, INADDR_ANY}) {
    int port = 0;
    {
      Listener l(0, addr);
      ASSERT_TRUE(l.ok);
      port = l.port;
      EXPECT_FALSE(tcpFree(port)) << "listener on " << (addr == INADDR_ANY ? "*" : "127.0.0.1");
    }
    ASSERT_TRUE(tcpFree(port));
    for (std::uint32_t runner : {INADDR_ANY, INADDR_LOOPBACK}) {
      Listener r(port, runner);
      EXPECT_TRUE(r.ok) << "port " << port << " handed out as free cannot be bound";
    }
  }
}

TEST(PortAllocator, SkipsPortsHeldByOtherProgramsAndReusesTheLowestReleased) {
  HeldWindow w(2);
  ASSERT_NE(w.base, 0) << "no window with two free ports after two held ones";
  auto a = NewPortAllocator(w.base);
  auto first = a->Acquire();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, w.base + 2);
  auto second = a->Acquire();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, w.base + 3);
  a->Release(*first);
  EXPECT_EQ(a->Acquire().value_or(-1), w.base + 2);
  // Releasing twice or releasing what was never handed out changes nothing.
  a->Release(*second);
  a->Release(*second);
  a->Release(w.base + 100);
  EXPECT_EQ(a->Acquire().value_or(-1), w.base + 3);
}

TEST(PortAllocator, FullWindowNamesItsBounds) {
  struct Case {
    int base;
    std::set<int> busy;  // offsets the probe reports busy; -1 means all
    int want;            // expected port, or 0 for the exhaustion error
  } cases[] = {
      {8100, {0, 1}, 8102},
      {8100, {-1}, 0},
      {59999, {-1}, 0},
      {8100, {}, 8100},
  };
  for (const auto& c : cases) {
    auto a = NewPortAllocator(c.base);
    std::vector<int> probed;
    a->Probe = [&](int port) {
      probed.push_back(port);
      return !c.busy.contains(-1) && !c.busy.contains(port - c.base);
    };
    auto got = a->Acquire();
    if (c.want != 0) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "port allocator: no free port in [" + std::to_string(c.base) + ", " + std::to_string(c.base + 512) + ")");
      ASSERT_EQ(probed.size(), 512u);
      EXPECT_EQ(probed.front(), c.base);
      EXPECT_EQ(probed.back(), c.base + 511);
    }
  }
}

TEST(PortAllocator, ConcurrentAcquisitionsNeverShareAPort) {
  auto a = NewPortAllocator(8100);
  a->Probe = [](int) { return true; };
  std::vector<std::vector<int>> got(4);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          auto p = a->Acquire();
          if (p) got[t].push_back(*p);
          if (i % 3 == 0 && p) a->Release(*p), got[t].pop_back();
        }
      });
    }
  }
  std::set<int> all;
  std::size_t n = 0;
  for (auto& g : got) {
    all.insert(g.begin(), g.end());
    n += g.size();
  }
  EXPECT_EQ(all.size(), n);
}

}  // namespace
}  // namespace nolvo::agent
