/*
 * Opens TCP connections under a time limit and a cancellable context. DialTCP resolves the host
 * and hands each address in turn to connectOne, which connects a non-blocking socket from
 * OpenSocket and polls until it is ready, refused, cancelled or out of time. One deadline spans
 * all the attempts, and the last failure is the one reported.
 */
#include "base/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace nolvo::base {

std::string JoinHostPort(const std::string& host, int port) {
  // A colon marks an IPv6 literal, bracketed to set the port apart: "::1" and 8100 give
  // "[::1]:8100".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

int OpenSocket(int family, int type, int protocol, bool nonblocking) {
  int fd = ::socket(family, type, protocol);
  if (fd < 0) return -1;
  bool ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
  if (ok && nonblocking) {
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    int fl = ::fcntl(fd, F_GETFL);
    ok = fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
  }
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0;
#endif
  if (!ok) {
    // close may overwrite errno, and the caller needs the reason for the first failure.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

namespace {

// One attempt on one resolved address.
Status connectOne(const ContextPtr& ctx, const addrinfo* ai, Clock::time_point deadline, int* out) {
  int fd = OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol, true);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success skips the
    // wait altogether.
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "connect"));
    }
    // Short poll slices so a cancelled context ends the wait promptly.
    for (;;) {
      // Cancellation is tested before the time left, so it wins when both apply.
      if (auto err = ctx->Err()) {
        ::close(fd);
        return Fail(*err);
      }
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        ::close(fd);
        return Fail(Error(kDeadlineExceeded, "i/o timeout"));
      }
      // With 120 ms left the waits are 50, 50 and 20 ms. Rounding up below turns a remainder of
      // 0.3 ms into 1, where 0 would make the loop spin.
      auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(50));
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (n < 0 && errno != EINTR) {
        int e = errno;
        ::close(fd);
        return Fail(Error::FromErrno(e, "poll"));
      }
      if (n > 0) break;
    }
    // Poll also returns when the connection failed, so the socket's pending error tells a refusal
    // from success.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return Fail(Error::FromErrno(soerr, "connect"));
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Small writes go out at once instead of waiting to be merged with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = fd;
  return {};
}

}  // namespace

Result<int> DialTCP(const ContextPtr& ctx, const std::string& host, int port, Clock::duration limit) {
  std::string addr = JoinHostPort(host, port);
  auto wrap = [&](const Error& e) { return Wrap(e, "dial tcp " + addr); };
  Clock::time_point deadline = Clock::now() + limit;
  // The earlier of the two ends applies. It is fixed before the lookup, so time spent resolving
  // shortens what is left for connecting.
  if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are accepted and tried in the resolver's order.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Fail(wrap(Error(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)))));
  }
  Error last("no addresses");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = -1;
    auto st = connectOne(ctx, ai, deadline, &fd);
    if (st) {
      ::freeaddrinfo(res);
      return fd;
    }
    last = st.error();
    // Further addresses share the same context and deadline, so they would fail the same way.
    if (ctx->Err() || Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  return Fail(wrap(last));
}

}  // namespace nolvo::base
