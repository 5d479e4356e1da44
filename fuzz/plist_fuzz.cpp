// Property lists in all three forms as the simulator tools print them (XML and binary through libplist, the
// old-style text through our reader), and the app listing read from them.
//
// Input: the property list's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "system/plist.h"
#include "system/simctl.h"

namespace {

int depth(const nolvo::base::Json& v) {
  int d = 0;
  if (v.is_structured()) {
    for (const auto& e : v) d = std::max(d, depth(e));
    return d + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolvo::system;
  const std::string_view in = nolvo::fuzz::AsText(data, size);
  if (auto v = ParsePlist(in)) {
    // Nesting is bounded, whichever reader took the input.
    FUZZ_CHECK(depth(*v) <= 256);
  }
  if (auto apps = decodeListApps(in)) {
    FUZZ_CHECK(std::is_sorted(apps->begin(), apps->end(),
                              [](const InstalledApp& a, const InstalledApp& b) { return a.BundleID < b.BundleID; }));
    for (const auto& a : *apps) FUZZ_CHECK(!a.Name.empty() || a.BundleID.empty());
  }
  return 0;
}
