// TCP dialling bound to a context.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nolvo::base {

// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(const std::string& host, int port);

// Connects to host:port within `limit` and the context's own end. Returns a blocking socket with TCP_NODELAY set;
// the caller owns it. Errors read "dial tcp ADDR: ..." (refused, timed out, canceled).
Result<int> DialTCP(const ContextPtr& ctx, const std::string& host, int port, Clock::duration limit);

}  // namespace nolvo::base
