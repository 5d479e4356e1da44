// Loopback TCP helpers for the backend's tests: an echo server standing in for a service on the device, and a
// plain client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace nolvo::iosbackend {

// A TCP server that echoes everything back and closes its side after the client's end of input.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t n = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &n);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        std::thread([c] {
          char buf[4096];
          ssize_t r;
          while ((r = ::read(c, buf, sizeof buf)) > 0) {
            if (::write(c, buf, static_cast<size_t>(r)) != r) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port = 0;
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::thread thread_;
};

inline int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  return out;
}

// Sends text through 127.0.0.1:port, ends its side, and returns what comes back ("" when refused or closed).
inline std::string roundTrip(int port, const std::string& text) {
  int fd = dial(port);
  if (fd < 0) return "";
  std::string out;
  if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    ::shutdown(fd, SHUT_WR);
    out = readAll(fd);
  }
  ::close(fd);
  return out;
}

}  // namespace nolvo::iosbackend
