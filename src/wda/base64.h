// Standard base64 (RFC 4648 alphabet, padded), the form the runner uses for pasteboard contents.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvo::wda {

std::string Base64Encode(std::string_view data);
// Strict about the alphabet and the padding; CR and LF are skipped.
// Errors: "illegal base64 data at input byte N".
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace nolvo::wda
