#include "system/plist.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <plist/plist.h>

#include "system/openstep_plist.h"

namespace nolvo::system {

using base::Error;
using base::Fail;
using base::Json;

namespace {

constexpr int kMaxDepth = 256;

// Frees the whole tree from its root. The nodes Convert reaches belong to that tree and must not
// be freed one by one.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist 2.3 and later report a failed parse in their return value; earlier releases return nothing and leave
// the root null. A root left behind by a parse that reports failure is not trusted.
template <typename Parse>
bool Succeeded(Parse parse) {
  if constexpr (std::is_void_v<std::invoke_result_t<Parse>>) {
    parse();
    return true;
  } else {
    return static_cast<int>(parse()) == 0;  // PLIST_ERR_SUCCESS
  }
}

std::string_view SkipBlank(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

base::Result<Json> Convert(plist_t node, int depth) {
  if (depth >= kMaxDepth) return Fail(Error("plist: nesting too deep"));
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Json obj = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (it == nullptr) return obj;
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        // A null value marks the end of the iteration. The key is a copy handed to the caller, so
        // it is freed on this path too.
        if (val == nullptr) {
          std::free(key);
          break;
        }
        std::string k = key ? key : "";
        std::free(key);
        auto v = Convert(val, depth + 1);
        if (!v) {
          // The iterator is heap memory owned by this function, so an early return has to release
          // it just as the normal exit does.
          std::free(it);
          return v;
        }
        obj[k] = std::move(*v);
      }
      std::free(it);
      return obj;
    }
    case PLIST_ARRAY: {
      Json arr = Json::array();
      std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) {
        auto v = Convert(plist_array_get_item(node, i), depth + 1);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case PLIST_STRING: {
      // An XML string may hold a raw NUL byte, on which plist_get_string_val asserts (aborts the process); libplist
      // keeps nothing reliable after it, so the value ends there.
      std::uint64_t n = 0;
      const char* s = plist_get_string_ptr(node, &n);
      return Json(s ? std::string(s, ::strnlen(s, n)) : std::string());
    }
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_key_val(node, &s);
      std::string out = s ? s : "";
      std::free(s);
      return Json(std::move(out));
    }
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Json(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // Negative integers come back as their two's complement.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // A node holding 0xFFFFFFFFFFFFFFFF becomes -1 through this cast.
        return Json(static_cast<std::int64_t>(u));
      }
      return Json(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Json(d);
    }
    case PLIST_DATA: {
      char* d = nullptr;
      std::uint64_t n = 0;
      plist_get_data_val(node, &d, &n);
      // With a null d the range has zero length, so nothing is read through it and the result is
      // an empty binary value.
      std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<std::uint8_t*>(d) + (d ? n : 0));
      std::free(d);
      return Json::binary(std::move(bytes));
    }
    case PLIST_UID: {
      std::uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return Json(u);
    }
    // Dates have no case of their own and end here as null.
    default:
      return Json();
  }
}

}  // namespace

PlistFormat DetectPlistFormat(std::string_view data) {
  if (data.starts_with("bplist00")) return PlistFormat::Binary;
  std::string_view s = SkipBlank(data);
  if (s.starts_with("bplist00")) return PlistFormat::Binary;
  if (s.starts_with("<?xml") || s.starts_with("<plist") || s.starts_with("<!DOCTYPE")) return PlistFormat::XML;
  return PlistFormat::OpenStep;
}

base::Result<Json> ParsePlist(std::string_view data) {
  PlistFormat f = DetectPlistFormat(data);
  if (f == PlistFormat::OpenStep) return ParseOpenStepPlist(data);
  if (f == PlistFormat::Binary) data = data.substr(data.find("bplist00"));
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return Fail(Error("plist: input too large"));
  plist_t raw = nullptr;
  const auto len = static_cast<std::uint32_t>(data.size());
  const bool parsed = f == PlistFormat::Binary ? Succeeded([&] { return plist_from_bin(data.data(), len, &raw); })
                                               : Succeeded([&] { return plist_from_xml(data.data(), len, &raw); });
  PlistPtr root(raw);
  if (!parsed || !root) {
    return Fail(Error(f == PlistFormat::Binary ? "plist: invalid binary property list" : "plist: invalid XML property list"));
  }
  return Convert(root.get(), 0);
}

}  // namespace nolvo::system
