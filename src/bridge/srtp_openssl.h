// libsrtp's process-wide set-up, with its AES-ICM-128 and HMAC-SHA1 on OpenSSL whatever crypto the library was
// built on. Debian builds it on NSS, where a dozen viewers protecting at once spent a fifth of the agent's time in
// NSS and a quarter waiting on each other's locks; the cost of each extra viewer grew with their number.
#pragma once

#include <string>

namespace nolvo::bridge {

// Initialises the library and registers the OpenSSL ciphers, once per process; later calls return the first
// call's result. Run it before any SRTP session exists, GStreamer's included: the library's table of cipher
// types has no lock. Empty on success, else what failed (the library's own ciphers then stay in use).
const std::string& InitSRTP();

}  // namespace nolvo::bridge
