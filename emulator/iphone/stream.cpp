/*
 * Moves bytes over a connected socket, plain or through TLS, and frames property lists on top of
 * it. ReadFull and WriteAll choose the path by whether ssl_ is set, so callers use the same calls
 * before, during and after a TLS session. StartTLS sets ssl_ and StopTLS clears it again.
 * ReadPlistMessage and WritePlistMessage build on the two transfer calls and therefore work in
 * both modes.
 */
#include "emulator/iphone/stream.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nolvo::emulator::iphone {
namespace {

// Empties OpenSSL's per-thread error queue into one line, so that old entries do not colour a
// later SSL_get_error.
std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no detail" : out;
}

}  // namespace

// The descriptor is not closed here: it belongs to whoever created the Stream.
Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Loops until exactly n bytes have arrived. Whether `got` is still 0 when the peer ends decides
// between a clean end and a truncated read: 0 of 4 bytes is kEndOfStream, 2 of 4 is
// kUnexpectedEndOfStream.
base::Status Stream::ReadFull(void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    if (ssl_) {
      // SSL_read takes an int length, so one call is capped at 1 << 30 and the loop fetches the
      // rest.
      int r = SSL_read(ssl_, p + got, static_cast<int>(std::min<std::size_t>(n - got, 1 << 30)));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
          return base::Fail(base::Error(got ? base::kUnexpectedEndOfStream : base::kEndOfStream));
        }
        return base::Fail(base::Errorf("TLS read failed (SSL error {})", e));
      }
      got += static_cast<std::size_t>(r);
    } else {
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::Error::FromErrno(errno, "read"));
      if (r == 0) return base::Fail(base::Error(got ? base::kUnexpectedEndOfStream : base::kEndOfStream));
      got += static_cast<std::size_t>(r);
    }
  }
  return {};
}

base::Status Stream::WriteAll(const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  std::size_t sent = 0;
  while (sent < n) {
    if (ssl_) {
      int r = SSL_write(ssl_, p + sent, static_cast<int>(std::min<std::size_t>(n - sent, 1 << 30)));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        return base::Fail(base::Errorf("TLS write failed (SSL error {})", e));
      }
      sent += static_cast<std::size_t>(r);
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
      // which by default would end the process.
      ssize_t r = ::send(fd_, p + sent, n - sent, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::Fail(base::Error::FromErrno(errno, "write"));
      sent += static_cast<std::size_t>(r);
    }
  }
  return {};
}

base::Status Stream::StartTLS(const std::string& cert_pem, const std::string& key_pem,
                              const std::vector<std::string>& client_certs_pem) {
  if (ssl_) return base::Fail(base::Error("TLS already on"));
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) return base::Fail(base::Errorf("TLS: {}", SslErrors()));
  // libimobiledevice pins old devices to TLS 1.0 and does not check certificates: take whatever it offers.
  SSL_CTX_set_security_level(ctx_, 0);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
  SSL_CTX_set_cipher_list(ctx_, "ALL:@SECLEVEL=0");
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The parse results are checked here together, since a bad PEM yields null. The context takes
  // its own references, so both objects are freed right after, whatever the outcome.
  bool ok = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1 &&
            SSL_CTX_check_private_key(ctx_) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return base::Fail(base::Errorf("TLS: device certificate or key unusable: {}", SslErrors()));
  std::vector<X509*> expected;
  auto free_expected = [&] {
    for (X509* x : expected) X509_free(x);
    expected.clear();
  };
  for (const auto& pem : client_certs_pem) {
    BIO* eb = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(eb, nullptr, nullptr, nullptr);
    BIO_free(eb);
    if (!x) {
      free_expected();
      return base::Fail(base::Errorf("TLS: a certificate of the pairing record is unusable"));
    }
    expected.push_back(x);
  }
  // A TLS server asks for a client certificate only when told to verify the peer; without this,
  // the comparison after the handshake would find none.
  if (!expected.empty()) {
    // The pairing record's certificates chain to its own root, which no store knows: which certificate the peer
    // presented is checked below, after the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  int r = SSL_accept(ssl_);
  if (r != 1) {
    // SSL_get_error looks at the error queue and needs the live ssl_, so it comes before SslErrors
    // drains the queue and before SSL_free.
    int e = SSL_get_error(ssl_, r);
    std::string detail = SslErrors();
    SSL_free(ssl_);
    ssl_ = nullptr;
    free_expected();
    return base::Fail(base::Errorf("TLS handshake failed (SSL error {}): {}", e, detail));
  }
  if (!expected.empty()) {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    bool same = false;
    // A byte-identical match with one of the expected certificates is enough; a null peer matches
    // none.
    for (X509* x : expected) same = same || (peer && X509_cmp(peer, x) == 0);
    X509_free(peer);
    free_expected();
    if (!same) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return base::Fail(base::Error("TLS: the host presented a certificate that is not of its pairing record"));
    }
  }
  return {};
}

base::Status Stream::StopTLS() {
  if (!ssl_) return {};
  // The peer's close_notify is the last TLS record; read_ahead is off, so nothing after it is consumed.
  char c;
  int r = SSL_read(ssl_, &c, 1);
  int e = r <= 0 ? SSL_get_error(ssl_, r) : SSL_ERROR_NONE;
  ERR_clear_error();
  // Both objects are released before the result is judged, so the stream is back to plain text
  // even when an error is returned, and StartTLS can be called again.
  SSL_free(ssl_);
  ssl_ = nullptr;
  SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  if (e != SSL_ERROR_ZERO_RETURN) return base::Fail(base::Errorf("TLS: no close_notify after StopSession (SSL error {})", e));
  return {};
}

base::Result<Plist> ReadPlistMessage(Stream& s) {
  uint32_t be = 0;
  if (auto st = s.ReadFull(&be, sizeof be); !st) return base::Fail(st.error());
  uint32_t len = ntohl(be);
  // Checked before the buffer is allocated. The bytes 00 00 01 2C announce 300 bytes; 0 and
  // anything above 1048576 are refused.
  if (len == 0 || len > kMaxMessage) return base::Fail(base::Errorf("message of {} bytes refused", len));
  std::string body(len, '\0');
  if (auto st = s.ReadFull(body.data(), len); !st) return base::Fail(st.error());
  auto pl = ParsePlist(body);
  if (!pl) return base::Fail(pl.error());
  // Handlers look up keys straight away, so anything but a dictionary is turned down here.
  if (plist_get_node_type(pl->get()) != PLIST_DICT) return base::Fail(base::Error("message is not a dictionary"));
  return pl;
}

base::Status WritePlistMessage(Stream& s, plist_t msg) {
  std::string xml = ToXml(msg);
  uint32_t be = htonl(static_cast<uint32_t>(xml.size()));
  // Length and body are joined into one buffer and go out with a single WriteAll.
  std::string out(reinterpret_cast<const char*>(&be), sizeof be);
  out += xml;
  return s.WriteAll(out.data(), out.size());
}

}  // namespace nolvo::emulator::iphone
