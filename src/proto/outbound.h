// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// The three shapes of frames the agent writes, with their keys in wire order:
//   signal        {"id":<n>,"method":<m>,"params":<p>}
//   notification  {"method":<m>,"params":<p>}
//   reply         {"id":<command id, byte for byte>,"status":"success","result":<r>}
//                 {"id":<command id, byte for byte>,"status":"error","error":<message>}
// `result` and `error` are always written, also when null or empty. Strings with ill-formed UTF-8 are written
// with U+FFFD in place of the bad bytes rather than failing. None of these throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nolvo::proto {

// `id` is the caller's next outbound signal id (ids start at 1 and only grow).
base::Result<std::string> EncodeSignal(std::uint64_t id, std::string_view method,
                                       const base::OrderedJson& params) noexcept;

base::Result<std::string> EncodeNotification(std::string_view method, const base::OrderedJson& params) noexcept;

// `id` is Inbound::id of the command, copied unchanged; it must be one JSON value. A null `result` (the
// default-constructed Json) is written as null; objects come out with their keys in alphabetical order.
base::Result<std::string> EncodeResultReply(std::string_view id, const base::Json& result) noexcept;

// As above with the result given as JSON text, written with the white space between tokens removed and
// otherwise unchanged (members keep their order); empty text is written as null.
base::Result<std::string> EncodeRawResultReply(std::string_view id, std::string_view result) noexcept;

base::Result<std::string> EncodeErrorReply(std::string_view id, std::string_view message) noexcept;

// The error text for a command method the agent does not serve.
std::string UnsupportedMethodMessage(std::string_view method);

}  // namespace nolvo::proto
