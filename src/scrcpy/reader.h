// Contributors: read CONTRIBUTING.md at the repository root before changing or using this module.
// The packet reader of one capture connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "scrcpy/packet.h"
#include "scrcpy/source.h"

namespace nolvo::scrcpy {

// Kind of the implausible-length error: the stream is corrupt or the reader lost its alignment.
inline const base::ErrorKind kCorruptStream{"scrcpy: corrupt stream"};

// Reads packets from one byte stream (not owned). One Reader serves one connection and one reading thread.
//
// Reads are buffered: a read that completes a payload also takes whatever follows (the next headers and
// small packets) into a read-ahead buffer, and the bulk of a large payload is read straight into the packet's
// own storage. Bytes that land in the read-ahead buffer are copied once more into their payload, so the
// buffer is kept small: enough to batch runs of small packets, little to copy twice behind a large one.
class Reader {
 public:
  static constexpr std::size_t kDefaultBufferSize = 16 * 1024;

  explicit Reader(ByteSource& src, std::size_t buffer_size = kDefaultBufferSize);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Blocks until one whole packet is read or the stream fails. Errors:
  //  - the stream ended cleanly between packets: base::kEndOfStream ("EOF");
  //  - it ended inside a header or a payload: base::kUnexpectedEndOfStream ("unexpected EOF");
  //  - length 0 or above 32 MiB: "scrcpy: implausible payload size N (corrupt or misaligned stream)"
  //    (kind kCorruptStream); nothing further is read and there is no resynchronisation;
  //  - any error of the source, unchanged.
  // After any error the connection is to be treated as broken.
  base::Result<Packet> ReadPacket();

 private:
  ByteSource& src_;
  std::unique_ptr<std::uint8_t[]> buf_;  // read-ahead; bytes [pos_, end_) are not consumed yet
  std::size_t cap_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace nolvo::scrcpy
