// Standard base64 (padded) for screenshots and the pasteboard.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nolvo::emulator {

std::string Base64Encode(std::string_view data);
// nullopt for anything but well-formed, padded standard base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace nolvo::emulator
