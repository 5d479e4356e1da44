/*
 * Turns a host:port text into a running Prometheus exposer, or an error that says what is wrong
 * with it. The text is split, its port and host are checked, and a host that is not loopback is
 * refused unless the caller allows it. Only then is the server bound and the process's metrics
 * registry attached, and the returned object keeps it alive.
 */
#include "cli/metrics_endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <exception>

#include <prometheus/exposer.h>
#include <prometheus/registry.h>

#include "base/metrics.h"
#include "base/text.h"

namespace nolvo::cli {

using base::Error;
using base::Fail;

namespace {

class Endpoint : public MetricsEndpoint {
 public:
  Endpoint(std::unique_ptr<prometheus::Exposer> e, std::string host) : exposer_(std::move(e)), host_(std::move(host)) {
    exposer_->RegisterCollectable(base::metrics::Registry());
  }
  // Asks the server, so a requested port 0 comes back as the port it really took; 0 means nothing
  // is listening.
  int Port() const override {
    auto ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
  }
  std::string Address() const override { return host_ + ":" + std::to_string(Port()); }

 private:
  std::unique_ptr<prometheus::Exposer> exposer_;
  const std::string host_;  // as civetweb binds it (an IPv6 address in brackets)
};

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loop.s6_addr));
  }
  return false;
}

base::Result<std::unique_ptr<MetricsEndpoint>> StartMetrics(const std::string& raw, bool allow_remote) {
  const std::string addr = base::TrimSpace(raw);
  // The last colon splits, so "[::1]:9464" gives host "[::1]" and port "9464".
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return Fail(base::Errorf("metrics: address {} is not host:port (e.g. 127.0.0.1:9464)", base::Quote(addr)));
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return Fail(base::Errorf("metrics: address {} has no port from 0 to 65535", base::Quote(addr)));
  // Without brackets "::1:9464" would split into "::1" and 9464 by luck of the last colon, so it
  // is refused.
  if (!bracketed && host.find(':') != std::string::npos)
    return Fail(base::Errorf("metrics: write an IPv6 address in brackets ([::1]:9464), not {}", base::Quote(addr)));
  if (!allow_remote && !IsLoopbackHost(host))
    return Fail(base::Errorf("metrics: {} is not a loopback address; pass --metrics-allow-remote to serve the "
                             "figures beyond this machine",
                             base::Quote(host)));
  // civetweb takes an IPv6 address in brackets and a name only as an address.
  const std::string bind_host = host == "localhost" ? std::string("127.0.0.1") : bracketed ? "[" + host + "]" : host;
  const std::string bind = bind_host + ":" + std::to_string(port);
  // The exposer reports a failed bind, such as a port in use, by throwing; here it becomes an
  // ordinary error.
  try {
    return std::unique_ptr<MetricsEndpoint>(
        std::make_unique<Endpoint>(std::make_unique<prometheus::Exposer>(bind, 1), bind_host));
  } catch (const std::exception& e) {
    return Fail(base::Errorf("metrics: serve {}: {}", bind, e.what()));
  }
}

}  // namespace nolvo::cli
