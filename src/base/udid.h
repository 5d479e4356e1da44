// The short form of a UDID used in log tags and file names.
#pragma once

#include <string>
#include <string_view>

namespace nolvo::base {

// The first 8 characters of a UDID (all of it when shorter).
inline std::string ShortUDID(std::string_view udid) { return std::string(udid.substr(0, 8)); }

}  // namespace nolvo::base
