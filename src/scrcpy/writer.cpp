/*
 * Sends framed packets over a file descriptor, and provides the socket options and the send queue
 * query that go with it. WritePacket checks the payload size, encodes the header on the stack and
 * passes header and payload to writeAll as one gathered write, which repeats until both are out. A
 * failure partway can leave part of a packet on the stream.
 */
#include "scrcpy/writer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <cerrno>

namespace nolvo::scrcpy {

namespace {

// One gathered write of iov[0..n), continued until every byte is out.
base::Status writeAll(int fd, iovec* iov, int n) {
#if defined(MSG_NOSIGNAL)
  bool use_send = true;
#endif
  while (n > 0) {
    ssize_t r;
#if defined(MSG_NOSIGNAL)
    if (use_send) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n);
      // With MSG_NOSIGNAL a closed peer gives EPIPE instead of SIGPIPE, which would end the
      // process by default.
      r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (r < 0 && errno == ENOTSOCK) {  // a pipe: plain gathered writes
        use_send = false;
        continue;
      }
    } else {
      r = ::writev(fd, iov, n);
    }
#else
    r = ::writev(fd, iov, n);
#endif
    if (r < 0) {
      // Only EINTR is retried. An expired SO_SNDTIMEO arrives as EAGAIN and ends the write, even
      // in the middle of a packet.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write"));
    }
    if (r == 0) return base::Fail(base::Error("write: no progress"));
    auto left = static_cast<std::size_t>(r);
    // Drops the entries that went out whole, then trims the next, changing the caller's array.
    // With a 12-byte header and a 100-byte payload, a return of 40 drops the header and moves the
    // payload entry on by 28, leaving 72.
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

base::Status ConfigureWriterSocket(int fd, std::chrono::milliseconds send_timeout) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "setsockopt TCP_NODELAY"));
  }
#if defined(SO_NOSIGPIPE)
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "setsockopt SO_NOSIGPIPE"));
  }
#endif
  // 1500 ms becomes 1 s and 500000 us; zero or less leaves the socket's timeout as it was.
  if (send_timeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(send_timeout.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((send_timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "setsockopt SO_SNDTIMEO"));
    }
  }
  return {};
}

base::Result<std::size_t> UnsentBytes(int fd) {
#if defined(__linux__)
  int n = 0;
  // For TCP this count includes bytes sent but not yet acknowledged.
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return base::Fail(base::Error::FromErrno(errno, "ioctl SIOCOUTQ"));
  return static_cast<std::size_t>(n);
#elif defined(SO_NWRITE)
  int n = 0;
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "getsockopt SO_NWRITE"));
  }
  return static_cast<std::size_t>(n);
#else
  (void)fd;
  return base::Fail(base::Error("send queue size not available on this platform"));
#endif
}

base::Status WritePacket(int fd, std::uint64_t flags, std::uint64_t pts, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return base::Fail(base::Error("scrcpy: refusing to write a packet with an empty payload"));
  if (payload.size() > kMaxPayloadSize) {
    return base::Fail(base::Errorf("scrcpy: payload of {} bytes exceeds the {}-byte limit", payload.size(),
                                   kMaxPayloadSize));
  }
  // The limit checked above fits in 32 bits, so the cast loses nothing.
  std::array<std::uint8_t, kHeaderSize> header = EncodeHeader(flags, pts, static_cast<std::uint32_t>(payload.size()));
  // iovec has no const form, hence the const_cast; the write calls only read the payload.
  iovec iov[2] = {
      {header.data(), header.size()},
      {const_cast<std::uint8_t*>(payload.data()), payload.size()},
  };
  return writeAll(fd, iov, 2);
}

base::Status WritePacket(int fd, const Packet& p) { return WritePacket(fd, p.Flags(), p.PTS, p.Payload.span()); }

}  // namespace nolvo::scrcpy
