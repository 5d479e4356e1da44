// TCP dialling bound to a context.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nolvo::base {

// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(const std::string& host, int port);

// socket(2) with close-on-exec set, and O_NONBLOCK when asked (flags set after the call: not every system takes
// them in the type). Where the system has SO_NOSIGPIPE, a write to a closed peer fails with EPIPE instead of
// raising SIGPIPE. -1 with errno on failure.
int OpenSocket(int family, int type, int protocol, bool nonblocking = false);

// Connects to host:port within `limit` and the context's own end. Returns a blocking socket with TCP_NODELAY set;
// the caller owns it. Errors read "dial tcp ADDR: ..." (refused, timed out, canceled).
Result<int> DialTCP(const ContextPtr& ctx, const std::string& host, int port, Clock::duration limit);

}  // namespace nolvo::base
