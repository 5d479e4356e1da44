#include "agent/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "base/net.h"

namespace nolvo::agent {

std::shared_ptr<PortAllocator> NewPortAllocator(int base) { return std::make_shared<PortAllocator>(base); }

base::Result<int> PortAllocator::Acquire() {
  auto probe = Probe ? Probe : std::function<bool(int)>(tcpFree);
  std::lock_guard lk(mu_);
  for (int i = 0; i < kPortWindow; ++i) {
    int port = base_ + i;
    if (used_.contains(port)) continue;
    if (probe(port)) {
      used_.insert(port);
      return port;
    }
  }
  return base::Fail(base::Errorf("port allocator: no free port in [{}, {})", base_, base_ + kPortWindow));
}

void PortAllocator::Release(int port) {
  std::lock_guard lk(mu_);
  used_.erase(port);
}

namespace {

// Listens on addr:port for a moment. Listeners reuse addresses in TIME_WAIT, as the runner's own listener will.
bool canListen(std::uint32_t addr, int port) {
  int fd = base::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool tcpFree(int port) {
  if (port <= 0 || port > 65535) return false;
  // The loopback address first. On macOS that listen succeeds even while another program listens on every
  // address (*:port), where the runner will listen: so every address is tried as well.
  return canListen(INADDR_LOOPBACK, port) && canListen(INADDR_ANY, port);
}

}  // namespace nolvo::agent
