/*
 * Feeds the packet reader from memory and from a failing source, to pin down how headers and
 * payloads are decoded and how the end of a stream is reported. The header table compares literal
 * bytes with the decoder and the encoder in both directions, and the other tests build their
 * streams with that encoder. A clean end between packets, a cut inside a packet, an implausible
 * length and a failure of the source must each stay a distinct error.
 */
#include <gtest/gtest.h>

#include <string>

#include "scrcpy/reader.h"
#include "test_util.h"

namespace nolvo::scrcpy {
namespace {

using testing::ByteVec;
using testing::Concat;
using testing::Frame;
using testing::Hex;

// Every reading case runs with the stream arriving whole and trickling in, and with a tiny read-ahead buffer.
struct Feed {
  // The most bytes the source hands over in one read; 0 sets no limit, so the stream arrives
  // whole.
  std::size_t chunk;
  // Size of the reader's read-ahead buffer. The smallest used here is 12, exactly one header.
  std::size_t buffer;
};
// With {5, 12} a header needs at least three reads (5 + 5 + 2). With {13, 13} one read can bring a
// header and the first payload byte together.
const Feed kFeeds[] = {{0, Reader::kDefaultBufferSize}, {1, Reader::kDefaultBufferSize}, {5, 12},
                       {13, 13}, {7, 100}, {0, 12}};

std::string FeedName(const Feed& f) { return "chunk=" + std::to_string(f.chunk) + " buffer=" + std::to_string(f.buffer); }

TEST(ReaderTest, DecodesHeaderTable) {
  struct Case {
    ByteVec header;
    bool config, key;
    std::uint64_t pts;
    std::size_t length;
  };
  // A header is 12 bytes, big-endian: an 8-byte word with the configuration flag in the top bit,
  // the key frame flag in the next and the time stamp in the other 62, then a 4-byte payload
  // length. In the second row 0x40 is the key frame flag, 0x0F4240 is 1000000 and 0x1000 is 4096.
  const Case cases[] = {
      {Hex({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x19}), true, false, 0, 25},
      {Hex({0x40, 0, 0, 0, 0, 0x0F, 0x42, 0x40, 0, 0, 0x10, 0}), false, true, 1000000, 4096},
      {Hex({0xC0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3}), true, true, 1, 3},
      {Hex({0x00, 0, 0, 0, 0, 0, 0x30, 0x39, 0, 0, 0, 1}), false, false, 12345, 1},
      // The largest time stamp: all 62 bits, no flags.
      {Hex({0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}), false, false, (1ull << 62) - 1, 2},
  };
  for (const Feed& feed : kFeeds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(FeedName(feed) + " length=" + std::to_string(c.length));
      ByteVec payload = testing::RandomBytes(c.length, static_cast<std::uint32_t>(c.length));
      ByteVec stream = Concat({c.header, payload});
      MemorySource src(stream, feed.chunk);
      Reader r(src, feed.buffer);
      auto p = r.ReadPacket();
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(p->IsConfig, c.config);
      EXPECT_EQ(p->IsKeyFrame, c.key);
      EXPECT_EQ(p->PTS, c.pts);
      EXPECT_EQ(p->Payload, Bytes::CopyOf(payload));
      // Re-encoding gives back the same header.
      auto again = EncodeHeader(p->Flags(), p->PTS, static_cast<std::uint32_t>(p->Payload.size()));
      EXPECT_EQ(ByteVec(again.begin(), again.end()), c.header);
      // The stream held exactly one packet, so anything but a clean end here means the reader took
      // too few or too many bytes.
      auto end = r.ReadPacket();
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(base::Is(end.error(), base::kEndOfStream));
    }
  }
}

TEST(ReaderTest, EncodeHeaderMasksTimeStampToSixtyTwoBits) {
  // A time stamp with the flag bits set never leaks into the flags.
  auto h = EncodeHeader(0, ~std::uint64_t{0}, 7);
  EXPECT_EQ(ByteVec(h.begin(), h.end()), Hex({0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 7}));
  // The time stamp carries the key frame bit, but the encoder drops it: the first byte is 0x80,
  // from the flags argument alone, and not 0xC0.
  h = EncodeHeader(kFlagConfig, kFlagKeyFrame | 5, 0x01020304);
  EXPECT_EQ(ByteVec(h.begin(), h.end()), Hex({0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4}));
}

TEST(ReaderTest, ReadsPacketsBackToBack) {
  std::vector<ByteVec> payloads;
  ByteVec stream;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // Sizes around the buffer boundaries: 1 byte up to several read-ahead buffers.
    std::size_t n = (i * 7919u) % 3000 + 1;
    // Five of the 40 packets (0, 9, 18, 27 and 36) exceed 200 KiB. The others stay between 1 and
    // 3000 bytes; packet 1, for example, has 7919 % 3000 + 1 = 1920.
    if (i % 9 == 0) n = 200 * 1024 + i;
    payloads.push_back(testing::RandomBytes(n, i));
    ByteVec f = Frame(i % 5 == 0 ? kFlagKeyFrame : 0, 1000 * i, payloads.back());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (const Feed& feed : kFeeds) {
    SCOPED_TRACE(FeedName(feed));
    MemorySource src(stream, feed.chunk);
    Reader r(src, feed.buffer);
    for (std::uint32_t i = 0; i < payloads.size(); ++i) {
      auto p = r.ReadPacket();
      ASSERT_TRUE(p.has_value()) << i << ": " << p.error().message();
      EXPECT_EQ(p->IsKeyFrame, i % 5 == 0);
      EXPECT_EQ(p->PTS, 1000u * i);
      ASSERT_EQ(p->Payload, Bytes::CopyOf(payloads[i])) << i;
    }
    auto end = r.ReadPacket();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(base::Is(end.error(), base::kEndOfStream));
    EXPECT_EQ(end.error().message(), "EOF");
  }
}

TEST(ReaderTest, TruncatedStreams) {
  const ByteVec full = Frame(kFlagKeyFrame, 42, testing::RandomBytes(100, 1));
  struct Case {
    const char* name;
    ByteVec stream;
    // Held as a pointer because the check below picks the opposite kind by comparing addresses.
    const base::ErrorKind* kind;
    const char* text;
  };
  // The full packet is 12 + 100 = 112 bytes. Only an end before the first header byte is clean. A
  // complete header with nothing after it counts as truncated, since it promises 100 bytes that
  // never come.
  const Case cases[] = {
      {"empty stream", {}, &base::kEndOfStream, "EOF"},
      {"5 header bytes", ByteVec(full.begin(), full.begin() + 5), &base::kUnexpectedEndOfStream, "unexpected EOF"},
      {"11 header bytes", ByteVec(full.begin(), full.begin() + 11), &base::kUnexpectedEndOfStream, "unexpected EOF"},
      {"header only", ByteVec(full.begin(), full.begin() + 12), &base::kUnexpectedEndOfStream, "unexpected EOF"},
      {"payload cut short", ByteVec(full.begin(), full.end() - 1), &base::kUnexpectedEndOfStream, "unexpected EOF"},
      {"second packet cut in its header", Concat({full, ByteVec(full.begin(), full.begin() + 3)}),
       &base::kUnexpectedEndOfStream, "unexpected EOF"},
  };
  for (const Feed& feed : kFeeds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(FeedName(feed) + " " + c.name);
      MemorySource src(c.stream, feed.chunk);
      Reader r(src, feed.buffer);
      auto p = r.ReadPacket();
      // True only for the last case, 115 bytes long: its first packet is complete and has to be
      // read before the cut is reached.
      if (c.stream.size() > full.size()) {
        ASSERT_TRUE(p.has_value());
        p = r.ReadPacket();
      }
      ASSERT_FALSE(p.has_value());
      EXPECT_TRUE(base::Is(p.error(), *c.kind));
      EXPECT_EQ(p.error().message(), c.text);
      // A clean end and a truncation are never confused.
      const base::ErrorKind& other =
          c.kind == &base::kEndOfStream ? base::kUnexpectedEndOfStream : base::kEndOfStream;
      EXPECT_FALSE(base::Is(p.error(), other));
    }
  }
}

TEST(ReaderTest, PlausibleLengths) {
  struct Case {
    std::uint32_t length;
    bool ok;
  };
  // Zero is refused just like a length over the limit. The rows take both sides of the limit and
  // the largest value that the four length bytes can hold.
  const Case cases[] = {{0, false}, {1, true}, {kMaxPayloadSize, true}, {kMaxPayloadSize + 1, false},
                        {0xFFFFFFFFu, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto h = EncodeHeader(0, 9, c.length);
    ByteVec stream(h.begin(), h.end());
    if (c.ok) {
      ByteVec payload = testing::RandomBytes(c.length, 3);
      stream.insert(stream.end(), payload.begin(), payload.end());
    } else {
      stream.resize(stream.size() + 64, 0xAB);  // whatever follows is never read
    }
    MemorySource src(stream);
    Reader r(src);
    auto p = r.ReadPacket();
    if (c.ok) {
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(p->Payload.size(), c.length);
      EXPECT_TRUE(std::equal(p->Payload.begin(), p->Payload.end(), stream.begin() + kHeaderSize));
      continue;
    }
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(),
              "scrcpy: implausible payload size " + std::to_string(c.length) + " (corrupt or misaligned stream)");
    // A bad length has its own error kind, so a caller can tell a corrupt stream from one that has
    // ended.
    EXPECT_TRUE(base::Is(p.error(), kCorruptStream));
    EXPECT_FALSE(base::Is(p.error(), base::kEndOfStream));
  }
}

// A source that fails: its error must come back unchanged, whether in a header or in a payload.
class FailingSource : public ByteSource {
 public:
  // The memory source is built from the member, not from the parameter that was just moved from.
  // Members are initialised in the order of their declaration, so data_ has to stay declared
  // before mem_.
  FailingSource(ByteVec prefix, int err) : data_(std::move(prefix)), mem_(data_), err_(err) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> a, std::span<std::uint8_t> b) override {
    // Hands out the whole prefix first. After that each read fails, and the end of the stream is
    // never reported.
    if (mem_.remaining() > 0) return mem_.Read(a, b);
    return base::Fail(base::Error::FromErrno(err_, "read tcp 127.0.0.1:5000"));
  }

 private:
  ByteVec data_;
  MemorySource mem_;
  int err_;
};

TEST(ReaderTest, SourceErrorsPassUnchanged) {
  const ByteVec full = Frame(0, 1, testing::RandomBytes(50, 2));
  // The packet has 62 bytes. The cuts fall before the header, inside it, right after it, and 18
  // bytes into the payload.
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{12}, std::size_t{30}}) {
    SCOPED_TRACE(cut);
    FailingSource src(ByteVec(full.begin(), full.begin() + static_cast<long>(cut)), ECONNRESET);
    Reader r(src);
    auto p = r.ReadPacket();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "read tcp 127.0.0.1:5000: connection reset by peer");
    EXPECT_TRUE(base::IsErrno(p.error(), ECONNRESET));
    EXPECT_FALSE(base::Is(p.error(), base::kEndOfStream));
    // Even in the middle of a packet, a failing source must not be turned into a truncation error.
    EXPECT_FALSE(base::Is(p.error(), base::kUnexpectedEndOfStream));
  }
}

TEST(ReaderTest, PayloadsAreIndependentBuffers) {
  const ByteVec a = testing::RandomBytes(10, 5), b = testing::RandomBytes(10, 6);
  ByteVec stream = Concat({Frame(0, 1, a), Frame(0, 2, b)});
  MemorySource src(stream);
  Reader r(src);
  auto p1 = r.ReadPacket();
  auto p2 = r.ReadPacket();
  // Both results are checked only after the second read, so the first payload is still held while
  // the second is being read.
  ASSERT_TRUE(p1 && p2);
  // The first payload is not overwritten by reading the second through the same reader.
  EXPECT_EQ(p1->Payload, Bytes::CopyOf(a));
  EXPECT_EQ(p2->Payload, Bytes::CopyOf(b));
  EXPECT_FALSE(p1->Payload.SharesStorageWith(p2->Payload));
}

}  // namespace
}  // namespace nolvo::scrcpy
