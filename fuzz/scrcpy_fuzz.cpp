// libFuzzer target: the capture packet reader over arbitrary bytes, and the NAL helpers and access-unit
// assembly over every payload it yields.
//
// Input: byte 0 picks how the stream trickles in (bytes per read, 0 = all at once), byte 1 the read-ahead
// buffer size and the codec; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "scrcpy/nal.h"
#include "scrcpy/reader.h"

namespace {

using namespace nolvo::scrcpy;

void check(bool ok) {
  if (!ok) std::abort();
}

// The start-code scan exactly as it is defined, to hold the fast one to it.
std::optional<std::size_t> referenceFind(std::span<const std::uint8_t> d, std::size_t from) {
  for (std::size_t i = from; i + 3 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i + 3;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return i + 4;
  }
  return std::nullopt;
}

void checkNAL(Codec codec, std::span<const std::uint8_t> d) {
  for (std::size_t from = 0; from < d.size() && from < 64; ++from) check(FindStartCode(d, from) == referenceFind(d, from));
  const int t = NALUnitType(codec, d);
  check(t >= -1 && t <= 63);
  const int f = FirstNALType(d);
  check(f >= -1 && f <= 31);
  check((t == -1) == (f == -1));
  const bool sps = ContainsParameterSet(codec, d);
  if (t == (codec == CodecH265 ? 33 : 7)) check(sps);
}

}  // namespace

// A header may announce up to 32 MiB, which the reader allocates before it finds the stream cut short; with
// the default 256 MB quarantine every such buffer cycles through fresh mappings and fuzzing crawls.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0] % 17;
  const std::size_t buffer = 12 + (data[1] >> 1) * 97;
  const Codec codec = (data[1] & 1) ? CodecH265 : CodecH264;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  checkNAL(codec, stream);

  MemorySource src(stream, chunk);
  Reader reader(src, buffer);
  Bytes config;
  std::size_t consumed = 0;
  for (;;) {
    auto p = reader.ReadPacket();
    if (!p) {
      const auto& e = p.error();
      const bool eof = nolvo::base::Is(e, nolvo::base::kEndOfStream);
      const bool short_ = nolvo::base::Is(e, nolvo::base::kUnexpectedEndOfStream);
      const bool corrupt = nolvo::base::Is(e, kCorruptStream);
      check(eof + short_ + corrupt == 1);
      const std::size_t left = stream.size() - consumed;
      if (eof) check(left == 0);
      if (short_) check(left > 0 && src.remaining() == 0);
      if (corrupt) check(left >= kHeaderSize);
      break;
    }
    // The packet is exactly the bytes it came from.
    check(p->PTS <= kPTSMask);
    check(!p->Payload.empty() && p->Payload.size() <= kMaxPayloadSize);
    auto h = EncodeHeader(p->Flags(), p->PTS, static_cast<std::uint32_t>(p->Payload.size()));
    check(consumed + kHeaderSize + p->Payload.size() <= stream.size());
    check(std::memcmp(h.data(), stream.data() + consumed, kHeaderSize) == 0);
    check(std::memcmp(p->Payload.data(), stream.data() + consumed + kHeaderSize, p->Payload.size()) == 0);
    consumed += kHeaderSize + p->Payload.size();

    checkNAL(codec, p->Payload);
    if (p->IsConfig) {
      config = p->Payload;
      continue;
    }
    Bytes au = buildAU(codec, config, *p);
    const bool prepend = p->IsKeyFrame && !config.empty() && !ContainsParameterSet(codec, p->Payload);
    if (prepend) {
      check(au.size() == config.size() + p->Payload.size());
      check(std::memcmp(au.data(), config.data(), config.size()) == 0);
      check(std::memcmp(au.data() + config.size(), p->Payload.data(), p->Payload.size()) == 0);
    } else {
      check(au.SharesStorageWith(p->Payload) && au.size() == p->Payload.size());
    }
  }
  return 0;
}
