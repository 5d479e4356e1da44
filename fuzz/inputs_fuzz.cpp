// Parsers of outside input that are not the capture framing: gateway frames and their params, the configuration
// file, and the property-list readers. The first byte picks the parser so one corpus covers all of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "proto/inbound.h"
#include "proto/params.h"
#include "system/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto frame = nolvo::proto::DecodeInbound(in);
      if (frame && frame->HasParams()) {
        (void)nolvo::proto::DecodeParams<nolvo::proto::ConnectParams>(frame->params);
        (void)nolvo::proto::DecodeParams<nolvo::proto::ICEParams>(frame->params);
        (void)nolvo::proto::DecodeParams<nolvo::proto::OfferParams>(frame->params);
      }
      break;
    }
    case 1: {
      // What is read must survive a write and a second read unchanged.
      auto c = nolvo::config::Decode(in);
      if (nolvo::config::Decode(nolvo::config::Encode(c)) != c) __builtin_trap();
      break;
    }
    default:
      (void)nolvo::system::ParsePlist(in);
      break;
  }
  return 0;
}
