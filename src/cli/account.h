// Account helpers: the key hint, the gateway's HTTP base and the key check against it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace nolvo::cli {

// The rejection that verifyOrgKey wraps for HTTP 401 and 403.
inline const base::ErrorKind kKeyRejected{"the gateway rejected the org key"};

std::string keyHint(std::string_view key);
// (base URL, host)
base::Result<std::pair<std::string, std::string>> gatewayAPIBase(std::string_view gateway_url);
// The number of devices the gateway reports, -1 when it gave none.
base::Result<long long> verifyOrgKey(const std::string& base_url, const std::string& key);
base::Result<std::string> promptSecret(const std::string& prompt);

}  // namespace nolvo::cli
