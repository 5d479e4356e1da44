// A connected socket as the phone's side sees it: plain, or TLS (server side) after lockdown's StartSession, and
// the 4-byte big-endian length + property list framing of lockdown and the services.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "emulator/iphone/plist.h"

namespace nolvo::emulator::iphone {

// Largest property list accepted from a peer, so a bad client cannot make the daemon allocate without bound.
inline constexpr std::size_t kMaxMessage = 1 << 20;

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }

  // kEndOfStream when the peer closed before the first byte, kUnexpectedEndOfStream in the middle.
  base::Status ReadFull(void* buf, std::size_t n);
  base::Status WriteAll(const void* buf, std::size_t n);

  // TLS server handshake with this certificate and key (PEM).
  // Serves TLS with the device's certificate and key. With client certificates given, the peer must present one
  // of them (lockdown asks the host for a certificate of its pairing: the host's or the root's), or the
  // handshake fails.
  base::Status StartTLS(const std::string& cert_pem, const std::string& key_pem,
                        const std::vector<std::string>& client_certs_pem = {});
  // Ends TLS as libimobiledevice does after StopSession: it sends its close_notify and talks plain text again.
  base::Status StopTLS();

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

base::Result<Plist> ReadPlistMessage(Stream& s);
base::Status WritePlistMessage(Stream& s, plist_t msg);

}  // namespace nolvo::emulator::iphone
