#include "scrcpy/reader.h"

#include <algorithm>
#include <cstring>

namespace nolvo::scrcpy {

Reader::Reader(ByteSource& src, std::size_t buffer_size)
    : src_(src),
      buf_(std::make_unique_for_overwrite<std::uint8_t[]>(std::max(buffer_size, kHeaderSize))),
      cap_(std::max(buffer_size, kHeaderSize)) {}

base::Result<Packet> Reader::ReadPacket() {
  // Header: complete it in the read-ahead buffer.
  if (end_ - pos_ < kHeaderSize) {
    if (pos_ != 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < kHeaderSize) {
      auto n = src_.Read({buf_.get() + end_, cap_ - end_}, {});
      if (!n) return base::Fail(std::move(n.error()));
      if (*n == 0) {
        return base::Fail(end_ == 0 ? base::Error(base::kEndOfStream) : base::Error(base::kUnexpectedEndOfStream));
      }
      end_ += *n;
    }
  }
  const Header h = DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(buf_.get() + pos_, kHeaderSize));
  pos_ += kHeaderSize;

  if (h.length == 0 || h.length > kMaxPayloadSize) {
    return base::Fail(
        base::Errorf("scrcpy: implausible payload size {} (corrupt or misaligned stream)", h.length)
            .WithKind(kCorruptStream));
  }

  // Payload: what is already buffered, then straight from the source into the packet's storage, with the
  // read-ahead buffer as the second half of the same read.
  const std::size_t len = h.length;
  std::uint8_t* out = nullptr;
  Packet p;
  p.Payload = Bytes::Allocate(len, &out);
  std::size_t got = std::min(end_ - pos_, len);
  std::memcpy(out, buf_.get() + pos_, got);
  pos_ += got;
  if (pos_ == end_) pos_ = end_ = 0;
  while (got < len) {
    // The read-ahead buffer is empty here.
    auto n = src_.Read({out + got, len - got}, {buf_.get(), cap_});
    if (!n) return base::Fail(std::move(n.error()));
    if (*n == 0) return base::Fail(base::Error(base::kUnexpectedEndOfStream));
    if (*n <= len - got) {
      got += *n;
    } else {
      end_ = *n - (len - got);
      got = len;
    }
  }

  p.IsConfig = (h.word & kFlagConfig) != 0;
  p.IsKeyFrame = (h.word & kFlagKeyFrame) != 0;
  p.PTS = h.word & kPTSMask;
  return p;
}

}  // namespace nolvo::scrcpy
