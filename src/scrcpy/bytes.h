// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// Immutable, reference-counted bytes: copying a Bytes shares the storage, so one encoded picture can be
// handed to every viewer and kept as the cached key frame without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace nolvo::scrcpy {

class Bytes {
 public:
  Bytes() = default;

  // A copy of src in fresh storage (empty src gives empty Bytes).
  static Bytes CopyOf(std::span<const std::uint8_t> src);
  static Bytes CopyOf(std::string_view src);
  // Takes over a vector without copying its bytes.
  static Bytes Adopt(std::vector<std::uint8_t>&& v);
  // Fresh, uninitialised storage of n bytes in one allocation; the producer fills it through `*fill`
  // before the Bytes is handed on. Nobody writes to the storage after that.
  static Bytes Allocate(std::size_t n, std::uint8_t** fill);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT(google-explicit-constructor)

  // True when both refer to the same storage, i.e. one was passed on from the other without a copy.
  bool SharesStorageWith(const Bytes& other) const noexcept { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace nolvo::scrcpy
