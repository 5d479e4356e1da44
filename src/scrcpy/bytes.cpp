/*
 * Builds the shared buffers that packets carry. CopyOf fills storage obtained from Allocate, while
 * Adopt keeps a moved vector as the owner. In both cases owner_ holds the lifetime and data_ is a
 * plain pointer into what it owns.
 */
#include "scrcpy/bytes.h"

#include <cstring>

namespace nolvo::scrcpy {

Bytes Bytes::Allocate(std::size_t n, std::uint8_t** fill) {
  Bytes b;
  if (n == 0) {
    *fill = nullptr;
    return b;
  }
  // One allocation for the count and the bytes, and no zero-filling of storage that is overwritten anyway.
  std::shared_ptr<std::uint8_t[]> p = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  *fill = p.get();
  b.data_ = p.get();
  b.size_ = n;
  b.owner_ = std::move(p);
  return b;
}

Bytes Bytes::CopyOf(std::span<const std::uint8_t> src) {
  std::uint8_t* fill = nullptr;
  Bytes b = Allocate(src.size(), &fill);
  if (!src.empty()) std::memcpy(fill, src.data(), src.size());
  return b;
}

Bytes Bytes::CopyOf(std::string_view src) {
  return CopyOf(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(src.data()), src.size()));
}

Bytes Bytes::Adopt(std::vector<std::uint8_t>&& v) {
  Bytes b;
  if (v.empty()) return b;
  // The move comes before data() is read, so data_ points at the elements the shared vector now
  // holds.
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(v));
  b.data_ = owner->data();
  b.size_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  if (a.size_ != b.size_) return false;
  // Sizes match here; empty values return before memcmp can see their null pointers.
  if (a.data_ == b.data_ || a.size_ == 0) return true;
  return std::memcmp(a.data_, b.data_, a.size_) == 0;
}

}  // namespace nolvo::scrcpy
