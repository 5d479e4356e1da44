/*
 * Checks codec naming and parsing, the start code scan and the NAL unit helpers, the building of
 * access units, and the sharing rules of the byte buffer that carries payloads. The scan is tested
 * twice: on edge cases worked out by hand, and against a plain stepwise scan over seeded random
 * data. Positions are offsets into the whole input, not relative to where the scan began. The
 * buffer's storage check is also what lets the access unit test tell a payload passed through from
 * one that was rebuilt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "scrcpy/codec.h"
#include "scrcpy/nal.h"
#include "test_util.h"

namespace nolvo::scrcpy {
namespace {

using testing::ByteVec;
using testing::Concat;
using testing::Hex;

TEST(CodecTest, NamesAndParsing) {
  EXPECT_EQ(String(CodecH264), "h264");
  EXPECT_EQ(String(CodecH265), "h265");
  // A value outside the two codecs still gets a name and falls back to h264.
  EXPECT_EQ(String(static_cast<Codec>(7)), "h264");
  EXPECT_EQ(fmt::format("codec={}", CodecH265), "codec=h265");

  // H.265 is chosen only when the whole string is h265 or hevc, in either case. Everything else
  // gives H.264: the empty string, a leading space, one extra character.
  const std::pair<const char*, Codec> cases[] = {
      {"h265", CodecH265}, {"H265", CodecH265}, {"hevc", CodecH265}, {"HEVC", CodecH265}, {"HeVc", CodecH265},
      {"", CodecH264},     {"avc", CodecH264},  {"h264", CodecH264}, {"H264", CodecH264}, {" h265", CodecH264},
      {"h2655", CodecH264}};
  for (auto [name, want] : cases) EXPECT_EQ(ParseCodec(name), want) << '"' << name << '"';
}

// The scan as it is defined, step by step, to compare the fast one against.
std::optional<std::size_t> referenceFind(const ByteVec& d, std::size_t from) {
  const std::size_t n = d.size();
  // At least four bytes must be left, even for a 3-byte code. So {0, 0, 1} is not found, while {0,
  // 0, 0, 1} gives 4, which equals n: the result can lie one past the last byte, and a caller must
  // check it before reading a header there.
  for (std::size_t i = from; i + 3 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i + 3;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) return i + 4;
  }
  return std::nullopt;
}

TEST(NALTest, FindStartCodeEdges) {
  struct Case {
    ByteVec data;
    std::size_t from;
    std::optional<std::size_t> want;
  };
  // The scan looks only at or after the given offset. In the nine-byte rows, offset 5 still finds
  // the second code and gives 8, but at offset 6 the bound 6 + 3 < 9 already fails, so nothing is
  // found.
  const Case cases[] = {
      {{}, 0, std::nullopt},
      {Hex({0, 0, 1}), 0, std::nullopt},              // 3-byte code ending the data
      {Hex({0, 0, 1, 0x67}), 0, 3},
      {Hex({0, 0, 0, 1}), 0, 4},                      // 4-byte code ending the data: found, header at n
      {Hex({0, 0, 0, 1, 0x67}), 0, 4},
      {Hex({0, 0, 0, 1}), 1, std::nullopt},           // from inside it, only its 3-byte tail is left
      {Hex({0, 0, 0, 0, 1, 0x41}), 0, 5},
      {Hex({0xFF, 0, 0, 1, 0x41, 0, 0, 1, 0x65}), 4, 8},
      {Hex({0xFF, 0, 0, 1, 0x41, 0, 0, 1, 0x65}), 5, 8},
      {Hex({0xFF, 0, 0, 1, 0x41, 0, 0, 1, 0x65}), 6, std::nullopt},
      {Hex({0xFF, 0, 0, 1, 0x41, 0, 0, 0, 1}), 4, 9},
      {Hex({1, 1, 1, 0, 1, 0, 0, 2, 0, 0, 1, 9}), 0, 11},
      {Hex({0, 0, 1, 0x67}), 9, std::nullopt},        // from beyond the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.data) + " from " + std::to_string(c.from));
    // The reference is held to the same table, so the random comparison below rests on a scan that
    // has been checked itself.
    EXPECT_EQ(referenceFind(c.data, c.from), c.want);
    EXPECT_EQ(FindStartCode(c.data, c.from), c.want);
  }
}

TEST(NALTest, FindStartCodeMatchesStepwiseScan) {
  // Bytes drawn from {0, 1, 2, 0x65} make start codes and near misses frequent.
  std::mt19937 rng(1234);
  const std::uint8_t alphabet[] = {0, 0, 0, 1, 2, 0x65};
  for (int iter = 0; iter < 20000; ++iter) {
    // Lengths run from 0 to 23, so inputs too short for a start code come up as well.
    ByteVec d(rng() % 24);
    for (auto& b : d) b = alphabet[rng() % sizeof alphabet];
    // Goes one past the size, so that starting at the end and beyond it are both covered.
    for (std::size_t from = 0; from <= d.size() + 1; ++from) {
      ASSERT_EQ(FindStartCode(d, from), referenceFind(d, from)) << ::testing::PrintToString(d) << " from " << from;
    }
  }
}

TEST(NALTest, UnitTypes) {
  struct Case {
    const char* name;
    ByteVec data;
    int h264, h265, first;
  };
  // H.264 keeps the type in the low five bits of the header byte, H.265 in the six bits above the
  // lowest one. For 0x67 that gives 0x67 & 0x1F = 7 and (0x67 >> 1) & 0x3F = 51. The result is -1
  // when no header byte follows a start code, and the codec-free reading agrees with the H.264 one
  // in each row.
  const Case cases[] = {
      {"H.264 SPS", Hex({0, 0, 1, 0x67, 0x42}), 7, 51, 7},
      {"H.265 VPS", Hex({0, 0, 0, 1, 0x40, 0x01}), 0, 32, 0},
      {"H.265 SPS", Hex({0, 0, 0, 1, 0x42, 0x01}), 2, 33, 2},
      {"start code alone", Hex({0, 0, 0, 1}), -1, -1, -1},
      {"empty", {}, -1, -1, -1},
      {"3-byte code alone", Hex({0, 0, 1}), -1, -1, -1},
      {"no start code", Hex({0x67, 0x42, 0, 0x1F, 0xAA}), -1, -1, -1},
      {"leading garbage", Hex({9, 9, 0, 0, 1, 0x65, 0x88}), 5, 50, 5},
      {"ends in 4-byte code", Hex({0x11, 0x22, 0x33, 0, 0, 0, 1}), -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NALUnitType(CodecH264, c.data), c.h264);
    EXPECT_EQ(NALUnitType(CodecH265, c.data), c.h265);
    EXPECT_EQ(FirstNALType(c.data), c.first);
  }
}

TEST(NALTest, ContainsParameterSet) {
  // The byte after each start code fixes the type: 0x67, 0x68 and 0x65 are H.264 types 7, 8 and 5;
  // 0x40, 0x42, 0x44 and 0x26 are H.265 types 32, 33, 34 and 19.
  const ByteVec sps264 = Hex({0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F});
  const ByteVec pps264 = Hex({0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
  const ByteVec idr264 = Hex({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00});
  const ByteVec vps265 = Hex({0, 0, 0, 1, 0x40, 0x01, 0x0C});
  const ByteVec sps265 = Hex({0, 0, 0, 1, 0x42, 0x01, 0x01});
  const ByteVec pps265 = Hex({0, 0, 0, 1, 0x44, 0x01, 0xC1});
  const ByteVec idr265 = Hex({0, 0, 0, 1, 0x26, 0x01, 0xAF});
  struct Case {
    const char* name;
    Codec codec;
    ByteVec data;
    bool want;
  };
  // Only an SPS counts, type 7 or 33, wherever it stands in the data; a VPS or PPS does not. Read
  // with the wrong codec the types do not match: 0x40, 0x42 and 0x44 become 0, 2 and 4 in H.264,
  // and 0x67 becomes 51 in H.265. A start code at the very end has no header to read.
  const Case cases[] = {
      {"H.264 PPS and IDR", CodecH264, Concat({pps264, idr264}), false},
      {"H.264 SPS, PPS and IDR", CodecH264, Concat({sps264, pps264, idr264}), true},
      {"H.264 SPS after the picture", CodecH264, Concat({idr264, pps264, sps264}), true},
      {"H.264 SPS behind a 3-byte code", CodecH264, Hex({0xAA, 0, 0, 1, 0x67, 0x42}), true},
      {"H.264 reading of H.265 sets", CodecH264, Concat({vps265, sps265, pps265}), false},
      {"H.265 VPS only", CodecH265, vps265, false},
      {"H.265 VPS, PPS and IDR", CodecH265, Concat({vps265, pps265, idr265}), false},
      {"H.265 VPS, SPS, PPS", CodecH265, Concat({vps265, sps265, pps265}), true},
      {"H.265 reading of an H.264 SPS", CodecH265, Concat({sps264, idr264}), false},
      {"trailing 4-byte code", CodecH264, Concat({idr264, Hex({0, 0, 0, 1})}), false},
      {"no start code", CodecH264, Hex({0x67, 0x67, 0x67}), false},
      {"empty", CodecH265, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsParameterSet(c.codec, c.data), c.want) << c.name;
}

TEST(NALTest, BuildAccessUnit) {
  const Bytes config = Bytes::CopyOf(Hex({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}));
  const Bytes idr = Bytes::CopyOf(Hex({0, 0, 0, 1, 0x65, 0x88, 0x84}));
  const Bytes idrWithSPS = Bytes::CopyOf(Hex({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}));
  const Bytes slice = Bytes::CopyOf(Hex({0, 0, 0, 1, 0x41, 0x9A}));
  auto pkt = [](bool key, const Bytes& payload) { return Packet{false, key, 33, payload}; };

  struct Case {
    const char* name;
    Bytes config;
    Packet packet;
    bool prepends;
  };
  // The configuration goes in front only if three things hold together: the packet is a key frame,
  // a configuration is cached, and the payload has no SPS of its own.
  const Case cases[] = {
      {"key frame without cached configuration", Bytes{}, pkt(true, idr), false},
      {"key frame lacking an SPS", config, pkt(true, idr), true},
      {"key frame carrying its own SPS", config, pkt(true, idrWithSPS), false},
      {"other frame with configuration cached", config, pkt(false, slice), false},
      {"other frame without configuration", Bytes{}, pkt(false, slice), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes au = buildAU(CodecH264, c.config, c.packet);
    if (!c.prepends) {
      EXPECT_TRUE(au.SharesStorageWith(c.packet.Payload));  // passed on, not copied
      continue;
    }
    EXPECT_FALSE(au.SharesStorageWith(c.packet.Payload));
    ByteVec want(c.config.begin(), c.config.end());
    want.insert(want.end(), c.packet.Payload.begin(), c.packet.Payload.end());
    EXPECT_EQ(ByteVec(au.begin(), au.end()), want);
    EXPECT_TRUE(ContainsParameterSet(CodecH264, au));
    // The first unit is now the SPS from the configuration, which shows that it went before the
    // picture and not after it.
    EXPECT_EQ(NALUnitType(CodecH264, au), 7);
  }

  // H.265: the VPS alone does not count as carrying the parameter sets.
  const Bytes config265 = Bytes::CopyOf(Hex({0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1}));
  const Bytes idrWithVPS = Bytes::CopyOf(Hex({0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x26, 1}));
  // The payload holds types 32 and 19 but no 33, so the whole configuration is still prepended: 18
  // + 12 = 30 bytes, with the VPS present twice.
  Bytes au = buildAU(CodecH265, config265, pkt(true, idrWithVPS));
  EXPECT_EQ(au.size(), config265.size() + idrWithVPS.size());
  EXPECT_EQ(NALUnitType(CodecH265, au), 32);
}

TEST(BytesTest, SharingAndEquality) {
  Bytes a = Bytes::CopyOf(std::string_view("abc"));
  Bytes b = a;
  Bytes c = Bytes::CopyOf(std::string_view("abc"));
  EXPECT_TRUE(a.SharesStorageWith(b));
  EXPECT_FALSE(a.SharesStorageWith(c));
  // Equality goes by content, so separate copies of the same bytes are equal.
  EXPECT_EQ(a, c);
  EXPECT_NE(a, Bytes::CopyOf(std::string_view("abd")));
  EXPECT_EQ(Bytes{}, Bytes::CopyOf(std::string_view("")));
  // Two empty buffers compare equal, yet they have no storage to share.
  EXPECT_FALSE(Bytes{}.SharesStorageWith(Bytes{}));

  std::vector<std::uint8_t> v = {1, 2, 3};
  // Must be taken before the move, since the vector no longer owns these bytes afterwards.
  const std::uint8_t* raw = v.data();
  Bytes adopted = Bytes::Adopt(std::move(v));
  EXPECT_EQ(adopted.data(), raw);  // taken over, not copied
  EXPECT_EQ(adopted.size(), 3u);
}

}  // namespace
}  // namespace nolvo::scrcpy
