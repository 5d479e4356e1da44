#include "scrcpy/nal.h"

#include <cstring>

namespace nolvo::scrcpy {

namespace {

constexpr int kSPSTypeH264 = 7;
constexpr int kSPSTypeH265 = 33;

int nalType(Codec codec, std::uint8_t b) { return codec == CodecH265 ? (b >> 1) & 0x3F : b & 0x1F; }

int firstType(Codec codec, std::span<const std::uint8_t> data) {
  auto pos = FindStartCode(data, 0);
  if (!pos || *pos >= data.size()) return -1;
  return nalType(codec, data[*pos]);
}

}  // namespace

// Equivalent to trying, at each i from `from`, 00 00 01 (needs i + 3 < n) and then 00 00 00 01: both put the
// header right after the first 00 00 01 found at some j >= from, and the code counts when a header byte
// follows (j + 3 < n) or when it is the tail of a 4-byte code starting at or after `from`. memchr finds the
// candidate 01 bytes, which are rare in coded picture data.
std::optional<std::size_t> FindStartCode(std::span<const std::uint8_t> data, std::size_t from) {
  const std::size_t n = data.size();
  if (from >= n || n - from < 4) return std::nullopt;
  const std::uint8_t* d = data.data();
  std::size_t k = from + 2;  // position of the 01 byte
  while (k < n) {
    const void* hit = std::memchr(d + k, 1, n - k);
    if (hit == nullptr) return std::nullopt;
    k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
    if (d[k - 1] == 0 && d[k - 2] == 0) {
      const std::size_t j = k - 2;
      const bool four = j > from && d[j - 1] == 0;
      if (four || j + 3 < n) return j + 3;
      return std::nullopt;  // a 3-byte code ending the data: nothing can follow it
    }
    ++k;
  }
  return std::nullopt;
}

int NALUnitType(Codec codec, std::span<const std::uint8_t> data) { return firstType(codec, data); }

int FirstNALType(std::span<const std::uint8_t> data) { return firstType(CodecH264, data); }

bool ContainsParameterSet(Codec codec, std::span<const std::uint8_t> data) {
  const int sps = codec == CodecH265 ? kSPSTypeH265 : kSPSTypeH264;
  for (auto pos = FindStartCode(data, 0); pos; pos = FindStartCode(data, *pos + 1)) {
    if (*pos < data.size() && nalType(codec, data[*pos]) == sps) return true;
  }
  return false;
}

Bytes buildAU(Codec codec, const Bytes& config, const Packet& packet) {
  if (!packet.IsKeyFrame || config.empty() || ContainsParameterSet(codec, packet.Payload)) return packet.Payload;
  std::uint8_t* out = nullptr;
  Bytes au = Bytes::Allocate(config.size() + packet.Payload.size(), &out);
  std::memcpy(out, config.data(), config.size());
  if (!packet.Payload.empty()) std::memcpy(out + config.size(), packet.Payload.data(), packet.Payload.size());
  return au;
}

}  // namespace nolvo::scrcpy
