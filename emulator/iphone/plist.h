// Small owning wrapper and accessors over libplist nodes.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolvo::emulator::iphone {

struct PlistFree {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Bounds on what ParsePlist hands to libplist, whose readers and writers recurse once per nesting level.
inline constexpr int kMaxPlistNesting = 32;
inline constexpr std::uint64_t kMaxBinaryPlistObjects = 4096;

// Parses an XML property list nested at most kMaxPlistNesting deep, or a binary one of at most
// kMaxBinaryPlistObjects objects; fails on anything else.
base::Result<Plist> ParsePlist(std::string_view data);
std::string ToXml(plist_t node);

// Typed members of a dictionary; nothing when absent or of another type.
std::optional<std::string> DictString(plist_t dict, const char* key);
std::optional<std::uint64_t> DictUint(plist_t dict, const char* key);
std::optional<std::string> DictData(plist_t dict, const char* key);

inline plist_t Str(std::string_view s) { return plist_new_string(std::string(s).c_str()); }
inline plist_t Data(std::string_view s) { return plist_new_data(s.data(), s.size()); }

}  // namespace nolvo::emulator::iphone
