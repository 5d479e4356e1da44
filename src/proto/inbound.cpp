/*
 * Splits one frame into its top-level members and copies out the three that make up the envelope.
 * The copies let the result outlive the frame, since member values are only views into it.
 */
#include "proto/inbound.h"

#include <exception>

#include "proto/json_text.h"

namespace nolvo::proto {

base::Result<Inbound> DecodeInbound(std::string_view frame) noexcept {
  try {
    auto members = ObjectMembersText(frame);
    if (!members) return base::Fail(members.error());
    Inbound in;
    if (const auto* m = FindMemberText(*members, "id")) in.id = m->value;
    if (const auto* m = FindMemberText(*members, "params")) in.params = m->value;
    if (const auto* m = FindMemberText(*members, "method")) {
      // The scanner never yields an empty value, so front() is defined, and its first byte settles
      // the type.
      if (m->value.front() == '"') {
        in.method = UnquoteJsonString(m->value);
      } else if (m->value != "null") {
        return base::Fail(base::Errorf("json: cannot unmarshal {} into field method of type string",
                                       JsonTextTypeName(m->value)));
      }
    }
    return in;
  } catch (const std::exception& e) {  // allocation failure on a hostile frame
    return base::Fail(base::Errorf("decode frame: {}", e.what()));
  }
}

}  // namespace nolvo::proto
