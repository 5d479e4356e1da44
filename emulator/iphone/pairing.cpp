/*
 * Keeps the pairing material of the emulated phones as files in the pairrecords directory of the
 * emulator home, and builds it with OpenSSL. PairPhone has WritePairRecord load or make the device
 * key, create new root and host keys, and sign the host and device certificates with the root;
 * then it marks the phone paired in the store. The device key and the SystemBUID are made once and
 * kept, through CreateOnce, while a pairing record is replaced whole by WriteFileAtomic. Both
 * routes fill a temporary file first, so a half-written file never appears under the final name.
 */
#include "emulator/iphone/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "emulator/iphone/plist.h"
#include "emulator/state/store.h"

namespace nolvo::emulator::iphone {
namespace {

// These deleters tie OpenSSL objects to unique_ptr, so the many early returns below free what was
// made so far.
struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Reports the oldest entry of OpenSSL's per-thread error queue, then empties the queue so that
// leftovers are not blamed for a later failure.
base::Error SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("pairing: {}: {}", what, buf);
}

std::string Dir(const std::string& home) { return home + "/pairrecords"; }

base::Status EnsureDir(const std::string& home) {
  // The home comes first because mkdir creates one level at a time. Mode 0700 keeps the private
  // keys in the directory to their owner.
  for (const std::string& d : {home, Dir(home)}) {
    if (::mkdir(d.c_str(), 0700) < 0 && errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, "pairing: mkdir " + d));
  }
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that exists but cannot be opened gives kNotExist too. Callers that then try to create
  // it go through CreateOnce, which does not overwrite.
  if (!in) return base::Fail(base::Error(base::kNotExist, "pairing: no file " + path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary name stays in the target's directory because rename and link work only within one
// filesystem. The process id and six random bytes keep concurrent writers apart: x.plist in
// process 42 gives x.plist.tmp.42. and twelve hex digits.
std::string TempName(const std::string& path) {
  unsigned char r[6];
  RAND_bytes(r, sizeof r);
  return fmt::format("{}.tmp.{}.{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", path, ::getpid(), r[0], r[1], r[2], r[3], r[4], r[5]);
}

base::Status WriteTemp(const std::string& tmp, const std::string& data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "pairing: create " + tmp));
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off; an interrupted call is
  // simply repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::Error::FromErrno(err, "pairing: write " + tmp));
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// Replaces path atomically.
base::Status WriteFileAtomic(const std::string& path, const std::string& data) {
  std::string tmp = TempName(path);
  if (auto st = WriteTemp(tmp, data); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(err, "pairing: replace " + path));
  }
  return {};
}

// Creates path with data unless it exists; either way returns what the file then holds, so racing creators
// agree on one content.
base::Result<std::string> CreateOnce(const std::string& path, const std::string& data) {
  std::string tmp = TempName(path);
  if (auto st = WriteTemp(tmp, data); !st) return base::Fail(st.error());
  // link fails with EEXIST when path is already there, where rename would replace it. The loser of
  // a race thus drops its own data and reads the winner's file below.
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc < 0 && err != EEXIST) return base::Fail(base::Error::FromErrno(err, "pairing: create " + path));
  return ReadFile(path);
}

// selection decides whether the private key or just the public one is written. For RSA,
// "type-specific" means the PKCS#1 form. With data null on entry, OpenSSL allocates the buffer,
// which must go back through OPENSSL_free.
base::Result<std::string> Encode(EVP_PKEY* key, int selection) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
  if (!ctx) return base::Fail(SslError("encoder"));
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return base::Fail(SslError("encode key"));
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

base::Result<Key> NewKey() {
  Key k(EVP_RSA_gen(2048));
  if (!k) return base::Fail(SslError("generate RSA key"));
  return k;
}

base::Result<Key> KeyFromPem(const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem must stay alive and unchanged while b is
  // in use.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) return base::Fail(SslError("read key"));
  return k;
}

base::Result<std::string> CertPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(b.get(), c)) return base::Fail(SslError("write certificate"));
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  // p points into memory owned by the BIO, so the text is copied out before b is freed.
  return std::string(p, static_cast<std::size_t>(n));
}

// The "hash" key identifier is computed from the certificate's public key, so the key must be set
// before this is called. X509_add_ext stores a copy, which is why ext is freed on success as well.
base::Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return base::Fail(SslError("certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return base::Fail(SslError("certificate extension"));
  return {};
}

// A certificate for `subject_key` signed by `signer` (issuer nullptr: self-signed), ten years valid.
base::Result<Cert> MakeCert(EVP_PKEY* subject_key, EVP_PKEY* signer, X509* issuer, bool ca) {
  Cert c(X509_new());
  if (!c) return base::Fail(SslError("new certificate"));
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 0);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
  // This is 315,360,000 seconds, or ten times 365 days; leap days make it end slightly before the
  // tenth anniversary.
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 60L * 60 * 24 * 365 * 10);
  X509_set_pubkey(c.get(), subject_key);
  X509* iss = issuer ? issuer : c.get();
  if (auto st = AddExt(c.get(), iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"); !st) {
    return base::Fail(st.error());
  }
  if (auto st = AddExt(c.get(), iss, NID_subject_key_identifier, "hash"); !st) return base::Fail(st.error());
  if (!ca) {
    if (auto st = AddExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment"); !st) {
      return base::Fail(st.error());
    }
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!X509_sign(c.get(), signer, EVP_sha256())) return base::Fail(SslError("sign certificate"));
  return c;
}

std::string RandomMAC() {
  unsigned char m[6];
  RAND_bytes(m, sizeof m);
  // Clears the multicast bit and sets the local one: 0xff becomes 0xfe, and 0x01 becomes 0x02.
  m[0] = static_cast<unsigned char>((m[0] & 0xfe) | 0x02);  // unicast, locally administered
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace

// The UDID becomes part of file names, so only hex digits and hyphens pass, 1 to 64 of them; a
// slash or a dot could otherwise lead out of the directory.
bool ValidUDID(const std::string& udid) {
  if (udid.empty() || udid.size() > 64) return false;
  for (char c : udid) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

std::string PairRecordPath(const std::string& home, const std::string& udid) { return Dir(home) + "/" + udid + ".plist"; }
std::string DeviceKeyPath(const std::string& home, const std::string& udid) {
  return Dir(home) + "/" + udid + ".device-key.pem";
}

base::Result<std::string> SystemBUID(const std::string& home) {
  if (auto st = EnsureDir(home); !st) return base::Fail(st.error());
  std::string path = Dir(home) + "/SystemConfiguration.plist";
  auto text = ReadFile(path);
  if (!text) {
    Plist d(plist_new_dict());
    plist_dict_set_item(d.get(), "SystemBUID", Str(NewUDID()));
    // Another process may have created the file since the read, so the text parsed below is what
    // CreateOnce found there, not necessarily the id generated here.
    text = CreateOnce(path, ToXml(d.get()));
    if (!text) return base::Fail(text.error());
  }
  auto pl = ParsePlist(*text);
  if (!pl) return base::Fail(base::Wrap(pl.error(), "pairing: " + path));
  auto buid = DictString(pl->get(), "SystemBUID");
  if (!buid) return base::Fail(base::Errorf("pairing: {} holds no SystemBUID", path));
  return *buid;
}

base::Result<std::string> DevicePrivateKeyPem(const std::string& home, const std::string& udid) {
  if (!ValidUDID(udid)) return base::Fail(base::Errorf("pairing: bad UDID \"{}\"", udid));
  // An existing file is returned without checking that it holds a key; KeyFromPem finds that out
  // later. Two racing first calls may both generate a key, but CreateOnce gives both the same one.
  if (auto pem = ReadFile(DeviceKeyPath(home, udid))) return pem;
  if (auto st = EnsureDir(home); !st) return base::Fail(st.error());
  auto key = NewKey();
  if (!key) return base::Fail(key.error());
  auto pem = Encode(key->get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
  if (!pem) return base::Fail(pem.error());
  return CreateOnce(DeviceKeyPath(home, udid), *pem);
}

// Derived from the private key on each call, so there is no second file to fall out of step. The
// first call for a phone also creates its private key.
base::Result<std::string> DevicePublicKeyPem(const std::string& home, const std::string& udid) {
  auto pem = DevicePrivateKeyPem(home, udid);
  if (!pem) return base::Fail(pem.error());
  auto key = KeyFromPem(*pem);
  if (!key) return base::Fail(key.error());
  return Encode(key->get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
}

// Each call makes new root and host keys and a new HostID, so a host still using the previous
// record is answered with InvalidHostID. The device key stays the same. The UDID check is the one
// in DevicePrivateKeyPem, so that call must stay ahead of the final write.
base::Status WritePairRecord(const std::string& home, const std::string& udid) {
  auto device_pem = DevicePrivateKeyPem(home, udid);
  if (!device_pem) return base::Fail(device_pem.error());
  auto device_key = KeyFromPem(*device_pem);
  if (!device_key) return base::Fail(device_key.error());
  auto buid = SystemBUID(home);
  if (!buid) return base::Fail(buid.error());
  auto root_key = NewKey();
  if (!root_key) return base::Fail(root_key.error());
  auto host_key = NewKey();
  if (!host_key) return base::Fail(host_key.error());
  auto root = MakeCert(root_key->get(), root_key->get(), nullptr, true);
  if (!root) return base::Fail(root.error());
  auto host = MakeCert(host_key->get(), root_key->get(), root->get(), false);
  if (!host) return base::Fail(host.error());
  auto device = MakeCert(device_key->get(), root_key->get(), root->get(), false);
  if (!device) return base::Fail(device.error());

  auto root_pem = CertPem(root->get());
  auto host_pem = CertPem(host->get());
  auto device_cert_pem = CertPem(device->get());
  auto root_key_pem = Encode(root_key->get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
  auto host_key_pem = Encode(host_key->get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
  // The five results are checked together here, before any of them is dereferenced for the record.
  for (const auto* r : {&root_pem, &host_pem, &device_cert_pem, &root_key_pem, &host_key_pem}) {
    if (!*r) return base::Fail(r->error());
  }
  unsigned char escrow[32];
  RAND_bytes(escrow, sizeof escrow);

  Plist rec(plist_new_dict());
  plist_dict_set_item(rec.get(), "DeviceCertificate", Data(*device_cert_pem));
  plist_dict_set_item(rec.get(), "EscrowBag", Data(std::string_view(reinterpret_cast<char*>(escrow), sizeof escrow)));
  plist_dict_set_item(rec.get(), "HostCertificate", Data(*host_pem));
  plist_dict_set_item(rec.get(), "HostID", Str(NewUDID()));
  plist_dict_set_item(rec.get(), "HostPrivateKey", Data(*host_key_pem));
  plist_dict_set_item(rec.get(), "RootCertificate", Data(*root_pem));
  plist_dict_set_item(rec.get(), "RootPrivateKey", Data(*root_key_pem));
  plist_dict_set_item(rec.get(), "SystemBUID", Str(*buid));
  plist_dict_set_item(rec.get(), "WiFiMACAddress", Str(RandomMAC()));
  return WriteFileAtomic(PairRecordPath(home, udid), ToXml(rec.get()));
}

// The data is stored as given, without parsing; a record that is not a valid property list shows
// up only when it is read.
base::Status SavePairRecordData(const std::string& home, const std::string& udid, const std::string& data) {
  if (!ValidUDID(udid)) return base::Fail(base::Errorf("pairing: bad UDID \"{}\"", udid));
  if (auto st = EnsureDir(home); !st) return st;
  return WriteFileAtomic(PairRecordPath(home, udid), data);
}

base::Result<std::string> ReadPairRecordData(const std::string& home, const std::string& udid) {
  if (!ValidUDID(udid)) return base::Fail(base::Errorf("pairing: bad UDID \"{}\"", udid));
  return ReadFile(PairRecordPath(home, udid));
}

base::Status RemovePairRecord(const std::string& home, const std::string& udid) {
  if (!ValidUDID(udid)) return base::Fail(base::Errorf("pairing: bad UDID \"{}\"", udid));
  std::string path = PairRecordPath(home, udid);
  // A missing record counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "pairing: remove " + path));
  return {};
}

base::Status PairPhone(const std::string& home, const std::string& udid) {
  Store store(home);
  // Looked up first so that an unknown UDID leaves no key or record files behind.
  if (auto p = FindPhone(store, udid); !p) return base::Fail(p.error());
  // The record is written before the flag is set; if writing fails, the phone's state is unchanged
  // and it is not newly marked paired without a record.
  if (auto st = WritePairRecord(home, udid); !st) return st;
  return UpdatePhone(store, udid, [](EmuPhone& p) -> base::Status {
    p.paired = true;
    p.revoked = false;
    return {};
  });
}

base::Status UnpairPhone(const std::string& home, const std::string& udid) {
  Store store(home);
  // The opposite order to PairPhone: once the flag is cleared, lockdown stops accepting the
  // HostID, even if removing the file then fails.
  auto st = UpdatePhone(store, udid, [](EmuPhone& p) -> base::Status {
    p.paired = false;
    return {};
  });
  if (!st) return st;
  return RemovePairRecord(home, udid);
}

}  // namespace nolvo::emulator::iphone
