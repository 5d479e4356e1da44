// Writer and reader over real sockets: socket pairs and TCP loopback connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "scrcpy/reader.h"
#include "scrcpy/writer.h"
#include "test_util.h"

namespace nolvo::scrcpy {
namespace {

using namespace std::chrono_literals;
using testing::ByteVec;

// Owns one descriptor, with -1 for none. Declaring the move operations removes the copying ones,
// and a move leaves -1 behind, so two objects do not close the same descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  // Can be called early to close one end, as the write error test does; the destructor then finds
  // -1 and does nothing.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pair {
  Fd writer, reader;
};

Pair unixPair() {
  int sv[2];
  // A fatal gtest assertion needs a function returning void, so a failed setup in these helpers
  // aborts instead.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  return {Fd(sv[0]), Fd(sv[1])};
}

// A loopback TCP connection: the accepted end writes, the dialled end reads, as with a capture port.
Pair tcpPair() {
  Fd lst(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at zero, so the kernel picks a free one at bind. getsockname then writes it
  // back into addr, where the connect below finds it.
  if (lst.fd < 0 || ::bind(lst.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lst.fd, 1) != 0 || ::getsockname(lst.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  // One thread can connect before it accepts, because the kernel completes the handshake for a
  // listening socket and queues the connection.
  Fd dial(::socket(AF_INET, SOCK_STREAM, 0));
  if (dial.fd < 0 || ::connect(dial.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  Fd acc(::accept(lst.fd, nullptr, nullptr));
  if (acc.fd < 0) std::abort();
  // The listening socket closes on return; the accepted connection does not depend on it.
  return {std::move(acc), std::move(dial)};
}

// One packet as handed to the writer, kept so that what the reader returns can be compared with
// it.
struct Sent {
  std::uint64_t flags, pts;
  ByteVec payload;
};

std::vector<Sent> sampleStream() {
  std::vector<Sent> out;
  out.push_back({kFlagConfig, 0, testing::Hex({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE})});
  out.push_back({kFlagKeyFrame, 1000, testing::RandomBytes(150 * 1024, 1)});
  // Payload sizes climb from 1 to 1 + 49 * 997 = 48854 bytes, and the time stamps keep rising,
  // staying below the 9000000 used next.
  for (std::uint32_t i = 0; i < 50; ++i) out.push_back({0, 2000 + 33333u * i, testing::RandomBytes(1 + i * 997, i)});
  out.push_back({kFlagKeyFrame, 9000000, testing::RandomBytes(kMaxPayloadSize, 99)});  // the largest allowed
  // One small packet after the largest shows that the reader is still aligned with the packet
  // boundaries.
  out.push_back({0, 9033333, testing::RandomBytes(1, 7)});
  return out;
}

// Reads exactly the packets that were sent and leaves the end of the stream for the caller to
// check. A fatal assertion in here leaves only this helper, not the calling test.
void expectStream(Reader& r, const std::vector<Sent>& sent) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto p = r.ReadPacket();
    ASSERT_TRUE(p.has_value()) << i << ": " << p.error().message();
    EXPECT_EQ(p->Flags(), sent[i].flags) << i;
    EXPECT_EQ(p->PTS, sent[i].pts) << i;
    ASSERT_EQ(p->Payload.size(), sent[i].payload.size()) << i;
    ASSERT_TRUE(std::equal(p->Payload.begin(), p->Payload.end(), sent[i].payload.begin())) << i;
  }
}

TEST(SocketTest, RoundTrip) {
  const std::vector<Sent> sent = sampleStream();
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    Pair p = tcp ? tcpPair() : unixPair();
    if (tcp) {
      ASSERT_TRUE(ConfigureWriterSocket(p.writer.fd, 1000ms).has_value());
    }
    // Writing needs its own thread: the stream can outgrow the socket buffers, and a write with
    // nobody reading would then block. The thread is declared after the pair, so it is joined
    // before the descriptors close.
    std::jthread writer([&] {
      for (const Sent& s : sent) {
        auto st = WritePacket(p.writer.fd, s.flags, s.pts, s.payload);
        EXPECT_TRUE(st.has_value()) << st.error().message();
      }
      ::shutdown(p.writer.fd, SHUT_WR);  // a clean end between packets
    });
    FdSource src(p.reader.fd);
    Reader r(src);
    expectStream(r, sent);
    auto end = r.ReadPacket();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(base::Is(end.error(), base::kEndOfStream));
  }
}

TEST(SocketTest, WriterSocketOptions) {
  Pair p = tcpPair();
  ASSERT_TRUE(ConfigureWriterSocket(p.writer.fd, 1500ms).has_value());
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(p.writer.fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  timeval tv{};
  len = sizeof tv;
  ASSERT_EQ(::getsockopt(p.writer.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  // 1500 ms has to be split into 1 second and 500000 microseconds; dropping the remainder would
  // shorten the timeout.
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);

  auto idle = UnsentBytes(p.writer.fd);
  ASSERT_TRUE(idle.has_value()) << idle.error().message();
  EXPECT_EQ(*idle, 0u);

  // A peer that stops reading: once its receive window is full, what is written stays queued on our side.
  ASSERT_EQ(::fcntl(p.writer.fd, F_SETFL, ::fcntl(p.writer.fd, F_GETFL) | O_NONBLOCK), 0);
  ByteVec chunk(256 * 1024, 0x5A);
  std::size_t written = 0;
  for (;;) {
    // The socket no longer blocks, so once the buffers on both sides are full this returns -1
    // rather than waiting. A send may take only part of the chunk, hence the count of accepted
    // bytes.
    ssize_t n = ::send(p.writer.fd, chunk.data(), chunk.size(), 0);
    if (n < 0) break;
    written += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);
  auto queued = UnsentBytes(p.writer.fd);
  ASSERT_TRUE(queued.has_value());
  EXPECT_GT(*queued, 0u);
  // Part of what was written already sits in the peer's receive buffer, so the total is only an
  // upper bound.
  EXPECT_LE(*queued, written);
}

// Count of SIGUSR1 deliveries; the handler does nothing else, so blocked writes return early.
std::atomic<int> gSignals{0};
// Runs in the writer thread, possibly in the middle of a packet write, so it touches nothing but
// this counter.
extern "C" void onSignal(int) { gSignals.fetch_add(1, std::memory_order_relaxed); }

// A reader that takes at most 1500 bytes per read and now and then pauses, so the writer keeps blocking.
class SlowSource : public ByteSource {
 public:
  explicit SlowSource(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> a, std::span<std::uint8_t> b) override {
    if (++reads_ % 32 == 0) std::this_thread::sleep_for(200us);
    // The limit covers both spans together. If the first has room, the second is emptied: spans of
    // 5000 and 4096 bytes become 1500 and none. The second is used, and cut to 1500, only when the
    // first is empty.
    if (a.size() > 1500) a = a.first(1500);
    if (!a.empty()) b = {};
    else if (b.size() > 1500) b = b.first(1500);
    return fd_.Read(a, b);
  }

 private:
  FdSource fd_;
  unsigned reads_ = 0;
};

TEST(SocketTest, PartialWritesAndSignals) {
  struct sigaction sa {}, old{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted writes return EINTR or a partial count
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  Pair p = tcpPair();
  ASSERT_TRUE(ConfigureWriterSocket(p.writer.fd).has_value());
  // Each payload is over 700 KiB, more than twenty times the buffer size asked for, so a packet
  // cannot go out in a single write.
  int small = 32 * 1024;
  ::setsockopt(p.writer.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(p.reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  std::vector<Sent> sent;
  for (std::uint32_t i = 0; i < 6; ++i) sent.push_back({i == 0 ? kFlagKeyFrame : 0, i, testing::RandomBytes(700 * 1024 + i, i)});

  std::atomic<bool> done{false};
  std::atomic<pthread_t> writerThread{};
  std::atomic<bool> writerReady{false};
  gSignals = 0;
  std::jthread writer([&] {
    // The handle is stored before the ready flag is set; the signalling thread waits for that flag
    // and so never uses an empty handle.
    writerThread = pthread_self();
    writerReady = true;
    for (const Sent& s : sent) {
      auto st = WritePacket(p.writer.fd, s.flags, s.pts, s.payload);
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
    done = true;
    ::shutdown(p.writer.fd, SHUT_WR);
  });
  std::jthread kicker([&] {
    while (!writerReady) std::this_thread::yield();
    while (!done) {
      pthread_kill(writerThread.load(), SIGUSR1);
      std::this_thread::sleep_for(300us);
    }
  });

  SlowSource src(p.reader.fd);
  Reader r(src, 4096);
  expectStream(r, sent);
  auto end = r.ReadPacket();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), base::kEndOfStream));
  writer.join();
  // Both threads have ended before the old signal action returns. Under the default action, a late
  // SIGUSR1 would end the process.
  kicker.join();
  // Without a single delivery the test would have shown nothing about interrupted writes.
  EXPECT_GT(gSignals.load(), 0);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(SocketTest, ShutdownInterruptsBlockedReader) {
  struct Case {
    const char* name;
    ByteVec before;  // what the peer wrote before going silent
    const base::ErrorKind* kind;
  };
  // The packet is 12 + 1000 bytes. Its first 7 bytes stop inside the header; its first 500 hold
  // the header and 488 payload bytes.
  const ByteVec full = testing::Frame(0, 5, testing::RandomBytes(1000, 3));
  const Case cases[] = {
      {"between packets", {}, &base::kEndOfStream},
      {"inside a header", ByteVec(full.begin(), full.begin() + 7), &base::kUnexpectedEndOfStream},
      {"inside a payload", ByteVec(full.begin(), full.begin() + 500), &base::kUnexpectedEndOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = tcpPair();
    if (!c.before.empty()) {
      ASSERT_EQ(::write(p.writer.fd, c.before.data(), c.before.size()), ssize_t(c.before.size()));
    }
    // Lives outside the reading thread because the main thread shuts it down while that thread may
    // be blocked in a read.
    FdSource src(p.reader.fd);
    std::atomic<bool> returned{false};
    // Holds a placeholder error until the thread stores its result. It is read only after the
    // join, so the two threads do not touch it at once.
    base::Result<Packet> got = base::Fail(base::Error("not read"));
    std::jthread reading([&] {
      Reader r(src);
      got = r.ReadPacket();
      returned = true;
    });
    std::this_thread::sleep_for(50ms);  // let it block; the outcome is the same if it has not yet
    // The peer is silent but still connected, so a read that had already returned would have
    // mistaken missing data for an end.
    EXPECT_FALSE(returned.load());
    src.Shutdown();  // from another thread, as the capture stream's stop does
    reading.join();
    ASSERT_FALSE(got.has_value());
    // A shutdown looks like an end of the stream at that point, so the bytes received before it
    // decide whether the end is clean or unexpected.
    EXPECT_TRUE(base::Is(got.error(), *c.kind)) << got.error().message();
  }
}

TEST(SocketTest, WriteErrors) {
  // The default action of SIGPIPE would end this process if a write raised it.
  auto oldPipe = std::signal(SIGPIPE, SIG_DFL);
  {
    Pair p = tcpPair();
    ASSERT_TRUE(ConfigureWriterSocket(p.writer.fd).has_value());

    auto empty = WritePacket(p.writer.fd, 0, 1, {});
    ASSERT_FALSE(empty.has_value());
    ByteVec big(kMaxPayloadSize + 1);
    auto tooBig = WritePacket(p.writer.fd, 0, 1, big);
    ASSERT_FALSE(tooBig.has_value());
    // Neither wrote a byte: the peer sees a clean end right away.
    ::shutdown(p.writer.fd, SHUT_WR);
    FdSource src(p.reader.fd);
    Reader r(src);
    // A header left behind by either refused write would turn this clean end into a packet or a
    // different error.
    auto end = r.ReadPacket();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(base::Is(end.error(), base::kEndOfStream));
  }
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    Pair p = tcp ? tcpPair() : unixPair();
    p.reader.reset();  // the peer is gone
    ByteVec payload = testing::RandomBytes(256 * 1024, 4);
    base::Status st;
    // The first writes can succeed, because the kernel accepts data before it learns that the peer
    // is gone. The loop therefore allows up to 50 packets, 12.5 MiB of payload, for the error to
    // show.
    for (int i = 0; i < 50 && st.has_value(); ++i) st = WritePacket(p.writer.fd, 0, 1, payload);
    ASSERT_FALSE(st.has_value());
    // Which of the two errors comes back depends on whether the write meets the peer's reset or a
    // connection already closed.
    EXPECT_TRUE(base::IsErrno(st.error(), EPIPE) || base::IsErrno(st.error(), ECONNRESET)) << st.error().message();
  }
  std::signal(SIGPIPE, oldPipe);
}

}  // namespace
}  // namespace nolvo::scrcpy
