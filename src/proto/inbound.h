// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// The envelope of every frame the gateway sends. `id` and `params` are kept as the exact bytes of the frame:
// a command's id goes back in its reply unchanged (1.0 stays 1.0, 1e3 stays 1e3), and params are decoded
// only once the method is known.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvo::proto {

struct Inbound {
  // Raw JSON text of the `id` member; empty when the frame has none. "null" when the gateway sent null.
  std::string id;
  // `method`; empty when absent or null.
  std::string method;
  // Raw JSON text of the `params` member; empty when the frame has none ("null" when it is null).
  std::string params;

  // A frame with an id that is not null is a command and must be answered, whatever its method.
  bool IsCommand() const { return !id.empty() && id != "null"; }
  bool HasParams() const { return !params.empty(); }
};

// Decodes one message (text or binary payload). Keys match without regard to letter case (an exact match
// wins over a folded one), unknown keys are ignored. Fails when the message is not valid JSON, is not an
// object, or has a `method` that is neither a string nor null. Never throws: safe to feed arbitrary bytes.
base::Result<Inbound> DecodeInbound(std::string_view frame) noexcept;

}  // namespace nolvo::proto
