// The configuration file: reading any text, and writing any record so that it reads back the same.
//
// Input: the file text; split at NUL bytes it is also the record's values in the file's key order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolvo::config;
  const std::string_view in = nolvo::fuzz::AsText(data, size);

  // What is read survives a write and a second read unchanged.
  const Config read = Decode(in);
  FUZZ_CHECK(Decode(Encode(read)) == read);

  // Any value at all is written so that it reads back as itself.
  FUZZ_CHECK(DecodeValue(EncodeValue(in)) == in);
  Config values;
  std::string_view rest = in;
  for (const auto& k : yamlKeys()) {
    const auto nul = rest.find('\0');
    values.*(k.field) = std::string(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  FUZZ_CHECK(Decode(Encode(values)) == values);
  return 0;
}
