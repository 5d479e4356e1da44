/*
 * Turns message bytes into owned libplist trees and back, and reads typed dictionary members.
 * ParsePlist is the entry for incoming data: it checks size and nesting before libplist sees the
 * bytes, then wraps the tree in a Plist that frees it. The Dict accessors borrow the node they are
 * given and return copies, so results outlive the tree.
 */
#include "emulator/iphone/plist.h"

#include <cstdlib>

namespace nolvo::emulator::iphone {

namespace {

// libplist builds, copies and frees nested containers recursively: nesting is bounded before it parses, so a
// hostile message cannot exhaust a connection thread's stack. Counts <array ...> and <dict ...> tags that are not
// self-closing, as its XML reader does.
bool XmlNestingWithin(std::string_view xml, int limit) {
  int depth = 0;
  for (std::size_t i = xml.find('<'); i != std::string_view::npos; i = xml.find('<', i + 1)) {
    std::string_view rest = xml.substr(i + 1);
    const bool closing = rest.starts_with('/');
    if (closing) rest.remove_prefix(1);
    if (!rest.starts_with("array") && !rest.starts_with("dict")) continue;
    if (closing) {
      --depth;
      continue;
    }
    std::size_t end = rest.find('>');
    // An empty element such as <array/> opens no level and has no closing tag to bring depth back
    // down.
    if (end != std::string_view::npos && end > 0 && rest[end - 1] == '/') continue;
    // With a limit of 32, the 32nd open container passes and the 33rd is refused.
    if (++depth > limit) return false;
  }
  return true;
}

}  // namespace

base::Result<Plist> ParsePlist(std::string_view data) {
  plist_t out = nullptr;
  // The upper bound protects the cast to uint32_t below, which would otherwise truncate the
  // length.
  if (data.size() < 8 || data.size() > UINT32_MAX) return base::Fail(base::Error("not a property list"));
  if (data.starts_with("bplist")) {
    // Nesting cannot exceed the object count, which the 32-byte trailer states (big-endian at offset 8).
    if (data.size() < 40) return base::Fail(base::Error("not a property list"));
    std::uint64_t objects = 0;
    // Size - 32 + 8 gives size - 24: in a 100-byte message, bytes 76 to 83. If they end in 0x10
    // 0x02 after zeros, the count is 4098 and the message is refused.
    for (std::size_t i = data.size() - 24; i < data.size() - 16; ++i) objects = objects << 8 | static_cast<unsigned char>(data[i]);
    if (objects > kMaxBinaryPlistObjects) return base::Fail(base::Errorf("binary property list of {} objects refused", objects));
  } else if (!XmlNestingWithin(data, kMaxPlistNesting)) {
    return base::Fail(base::Error("property list nested too deeply"));
  }
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &out);
  if (!out) return base::Fail(base::Error("not a property list"));
  return Plist(out);
}

// Returns an empty string when libplist produces no XML. The node stays the caller's.
std::string ToXml(plist_t node) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  std::string out(xml ? xml : "", xml ? len : 0);
  if (xml) plist_to_xml_free(xml);
  return out;
}

// A present but empty string gives "", while nullopt means absent, of another type, or no
// dictionary at all. A null dict is accepted, so callers can pass an optional member straight in.
std::optional<std::string> DictString(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t n = plist_dict_get_item(dict, key);
  if (!n || plist_get_node_type(n) != PLIST_STRING) return std::nullopt;
  char* v = nullptr;
  plist_get_string_val(n, &v);
  std::string out(v ? v : "");
  std::free(v);
  return out;
}

std::optional<std::uint64_t> DictUint(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t n = plist_dict_get_item(dict, key);
  if (!n || plist_get_node_type(n) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(n, &v);
  return v;
}

std::optional<std::string> DictData(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t n = plist_dict_get_item(dict, key);
  if (!n || plist_get_node_type(n) != PLIST_DATA) return std::nullopt;
  char* v = nullptr;
  uint64_t len = 0;
  plist_get_data_val(n, &v, &len);
  // Built with its length, since data may contain zero bytes.
  std::string out(v ? v : "", v ? len : 0);
  std::free(v);
  return out;
}

}  // namespace nolvo::emulator::iphone
