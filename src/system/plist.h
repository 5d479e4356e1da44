// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Property-list reading in all three forms, told apart by their first non-blank bytes: "bplist00" is the
// binary form, "<?xml", "<!DOCTYPE" or "<plist" the XML form (both read through libplist), anything else
// the old-style text form (our own reader).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nolvo::system {

enum class PlistFormat { Binary, XML, OpenStep };

PlistFormat DetectPlistFormat(std::string_view data);

// Dictionaries become objects, arrays arrays, strings strings, data binary values, integers, reals and
// booleans numbers and booleans; dates are not needed by any reader here and become null.
base::Result<base::Json> ParsePlist(std::string_view data);

}  // namespace nolvo::system
