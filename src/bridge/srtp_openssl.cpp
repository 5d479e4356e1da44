#include "bridge/srtp_openssl.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace nolvo::bridge {

namespace {

constexpr int kAESKeySize = 16;
constexpr int kSaltSize = 14;
constexpr int kSHA1Size = 20;

// AES in counter mode as SRTP keys it: the 30 key bytes are the AES key and a 14-byte salt, and each packet's
// counter block is the salt (two zero bytes appended) XORed with the 16-byte IV the library computes.
struct ICMCipher {
  srtp_cipher_t base{};
  EVP_CIPHER_CTX* ctx = nullptr;
  std::uint8_t offset[16]{};
};

extern const srtp_cipher_type_t kICMType;

srtp_err_status_t icmAlloc(srtp_cipher_t** cp, int key_len, int /*tag_len*/) {
  if (!cp || key_len != SRTP_AES_ICM_128_KEY_LEN_WSALT) return srtp_err_status_bad_param;
  auto* c = new (std::nothrow) ICMCipher();
  if (!c) return srtp_err_status_alloc_fail;
  c->ctx = EVP_CIPHER_CTX_new();
  if (!c->ctx) {
    delete c;
    return srtp_err_status_alloc_fail;
  }
  c->base.type = &kICMType;
  c->base.state = c;
  c->base.key_len = key_len;
  c->base.algorithm = SRTP_AES_ICM_128;
  *cp = &c->base;
  return srtp_err_status_ok;
}

srtp_err_status_t icmDealloc(srtp_cipher_t* cp) {
  if (!cp) return srtp_err_status_bad_param;
  auto* c = static_cast<ICMCipher*>(cp->state);
  EVP_CIPHER_CTX_free(c->ctx);  // wipes the key schedule
  OPENSSL_cleanse(c->offset, sizeof c->offset);
  delete c;
  return srtp_err_status_ok;
}

srtp_err_status_t icmInit(void* state, const std::uint8_t* key) {
  auto* c = static_cast<ICMCipher*>(state);
  std::memset(c->offset, 0, sizeof c->offset);
  std::memcpy(c->offset, key + kAESKeySize, kSaltSize);
  if (EVP_EncryptInit_ex(c->ctx, EVP_aes_128_ctr(), nullptr, key, nullptr) != 1) return srtp_err_status_init_fail;
  return srtp_err_status_ok;
}

srtp_err_status_t icmSetIV(void* state, std::uint8_t* iv, srtp_cipher_direction_t /*direction*/) {
  auto* c = static_cast<ICMCipher*>(state);
  std::uint8_t counter[16];
  for (int i = 0; i < 16; ++i) counter[i] = std::uint8_t(c->offset[i] ^ iv[i]);
  if (EVP_EncryptInit_ex(c->ctx, nullptr, nullptr, nullptr, counter) != 1) return srtp_err_status_cipher_fail;
  return srtp_err_status_ok;
}

// Decrypting is the same keystream XOR.
srtp_err_status_t icmCrypt(void* state, std::uint8_t* buf, unsigned int* len) {
  auto* c = static_cast<ICMCipher*>(state);
  if (*len > unsigned(INT32_MAX)) return srtp_err_status_bad_param;
  int out = 0;
  if (EVP_EncryptUpdate(c->ctx, buf, &out, buf, int(*len)) != 1 || unsigned(out) != *len) {
    return srtp_err_status_cipher_fail;
  }
  return srtp_err_status_ok;
}

// The library runs these before it takes the type: key and salt of the published AES-CM vector, a zero
// packet index, and its first two keystream blocks.
const std::uint8_t kICMKey[SRTP_AES_ICM_128_KEY_LEN_WSALT] = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c,
    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
std::uint8_t kICMIndex[16] = {};
const std::uint8_t kICMPlain[32] = {};
const std::uint8_t kICMCipherText[32] = {
    0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1, 0x6d, 0xd9, 0x2b, 0x4e, 0xb4,
    0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02, 0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
const srtp_cipher_test_case_t kICMTest = {
    SRTP_AES_ICM_128_KEY_LEN_WSALT, kICMKey, kICMIndex, 32, kICMPlain, 32, kICMCipherText, 0, nullptr, 0, nullptr};

const srtp_cipher_type_t kICMType = {
    icmAlloc, icmDealloc, icmInit, nullptr, icmCrypt, icmCrypt, icmSetIV, nullptr,
    "AES-128 counter mode (OpenSSL)", &kICMTest, SRTP_AES_ICM_128};

// HMAC-SHA1, keyed once per session key; each packet restarts it under that key.
struct SHA1MAC {
  srtp_auth_t base{};
  EVP_MAC_CTX* ctx = nullptr;
};

EVP_MAC* g_hmac = nullptr;  // fetched once, before the type is registered
extern const srtp_auth_type_t kSHA1Type;

srtp_err_status_t macAlloc(srtp_auth_t** ap, int key_len, int out_len) {
  if (!ap || key_len < 0 || key_len > kSHA1Size || out_len < 0 || out_len > kSHA1Size) {
    return srtp_err_status_bad_param;
  }
  auto* a = new (std::nothrow) SHA1MAC();
  if (!a) return srtp_err_status_alloc_fail;
  a->ctx = EVP_MAC_CTX_new(g_hmac);
  if (!a->ctx) {
    delete a;
    return srtp_err_status_alloc_fail;
  }
  a->base.type = &kSHA1Type;
  a->base.state = a;
  a->base.out_len = out_len;
  a->base.key_len = key_len;
  a->base.prefix_len = 0;
  *ap = &a->base;
  return srtp_err_status_ok;
}

srtp_err_status_t macDealloc(srtp_auth_t* ap) {
  if (!ap) return srtp_err_status_bad_param;
  auto* a = static_cast<SHA1MAC*>(ap->state);
  EVP_MAC_CTX_free(a->ctx);  // wipes the key
  delete a;
  return srtp_err_status_ok;
}

srtp_err_status_t macInit(void* state, const std::uint8_t* key, int key_len) {
  auto* a = static_cast<SHA1MAC*>(state);
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(a->ctx, key, std::size_t(key_len), params) != 1) return srtp_err_status_init_fail;
  return srtp_err_status_ok;
}

srtp_err_status_t macStart(void* state) {
  auto* a = static_cast<SHA1MAC*>(state);
  if (EVP_MAC_init(a->ctx, nullptr, 0, nullptr) != 1) return srtp_err_status_auth_fail;
  return srtp_err_status_ok;
}

srtp_err_status_t macUpdate(void* state, const std::uint8_t* buf, int len) {
  auto* a = static_cast<SHA1MAC*>(state);
  if (len < 0 || EVP_MAC_update(a->ctx, buf, std::size_t(len)) != 1) return srtp_err_status_auth_fail;
  return srtp_err_status_ok;
}

srtp_err_status_t macCompute(void* state, const std::uint8_t* buf, int len, int tag_len, std::uint8_t* tag) {
  auto* a = static_cast<SHA1MAC*>(state);
  if (tag_len < 0 || tag_len > kSHA1Size) return srtp_err_status_bad_param;
  if (srtp_err_status_t st = macUpdate(state, buf, len); st != srtp_err_status_ok) return st;
  std::uint8_t full[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (EVP_MAC_final(a->ctx, full, &n, sizeof full) != 1 || n != std::size_t(kSHA1Size)) {
    return srtp_err_status_auth_fail;
  }
  std::memcpy(tag, full, std::size_t(tag_len));
  OPENSSL_cleanse(full, sizeof full);
  return srtp_err_status_ok;
}

// The first HMAC-SHA1 test vector: a 20-byte key of 0x0b and "Hi There".
const std::uint8_t kMACKey[kSHA1Size] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                         0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const std::uint8_t kMACData[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const std::uint8_t kMACTag[kSHA1Size] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                         0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const srtp_auth_test_case_t kMACTest = {kSHA1Size, kMACKey, 8, kMACData, kSHA1Size, kMACTag, nullptr};

const srtp_auth_type_t kSHA1Type = {macAlloc,   macDealloc, macInit,   macCompute,
                                    macUpdate,  macStart,   "HMAC-SHA1 (OpenSSL)", &kMACTest,
                                    SRTP_HMAC_SHA1};

std::string initOnce() {
  // GStreamer's SRTP elements initialise the same library, and a second initialisation reports an error
  // although the library is ready: whether it is shows when the types are replaced.
  (void)srtp_init();
  g_hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!g_hmac) return "SRTP: OpenSSL has no HMAC";
  if (srtp_err_status_t st = srtp_replace_cipher_type(&kICMType, SRTP_AES_ICM_128); st != srtp_err_status_ok) {
    return fmt::format("SRTP: OpenSSL AES counter mode refused: error {}", int(st));
  }
  if (srtp_err_status_t st = srtp_replace_auth_type(&kSHA1Type, SRTP_HMAC_SHA1); st != srtp_err_status_ok) {
    return fmt::format("SRTP: OpenSSL HMAC-SHA1 refused: error {}", int(st));
  }
  return {};
}

}  // namespace

const std::string& InitSRTP() {
  static const std::string result = initOnce();
  return result;
}

}  // namespace nolvo::bridge
