// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Reader for the old-style (OpenStep) text property list, the form `simctl listapps` prints:
//   { "com.example.app" = { CFBundleName = Example; Tags = ( a, "b c" ); Blob = <0fbd 7a>; }; }
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nolvo::system {

// Dictionaries become JSON objects (a repeated key keeps its last value), arrays become arrays, quoted and
// unquoted strings become strings, <hex> data becomes a binary value. Comments (// and /* */) are skipped.
// Failure: "openstep plist: <what> at line N".
base::Result<base::Json> ParseOpenStepPlist(std::string_view text);

}  // namespace nolvo::system
