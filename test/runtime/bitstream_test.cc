#include "bitstream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes to_mp4(const Bytes& in) { return annexb_to_mp4(in.data(), in.size()); }

TEST(AnnexB, FindStartCodeReportsLength) {
  const Bytes b = {0xFF, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68};
  int len = 0;
  const uint8_t* p = annexb_find_start_code(b.data(), b.data() + b.size(), &len);
  ASSERT_EQ(p, b.data() + 4);
  EXPECT_EQ(len, 3);
  p = annexb_find_start_code(p, b.data() + b.size(), &len);
  ASSERT_EQ(p, b.data() + 9);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(annexb_find_start_code(p, b.data() + b.size(), &len), nullptr);
}

TEST(AnnexB, FourByteCodeNeedsAllBytesAfterFrom) {
  const Bytes b = {0, 0, 0, 1};
  int len = 0;
  EXPECT_EQ(annexb_find_start_code(b.data() + 1, b.data() + b.size(), &len), b.data() + 4);
  EXPECT_EQ(len, 3);
}

TEST(AnnexB, AdjacentStartCodesGiveEmptyUnit) {
  EXPECT_EQ(to_mp4({0, 0, 1, 0, 0, 1, 0x09}), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0x09}));
}

TEST(AnnexB, TrailingZeroBelongsToNextStartCode) {
  EXPECT_EQ(to_mp4({0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}), (Bytes{0, 0, 0, 1, 0x65, 0, 0, 0, 1, 0x41}));
}

// Thousands of tiny slices behind 3-byte codes: the output grows past input + 1024 bytes and
// must still keep every unit.
TEST(AnnexB, ManyTinyUnitsAreAllKept) {
  Bytes in;
  const int units = 5000;
  for (int i = 0; i < units; ++i)
    in.insert(in.end(), {0, 0, 1, 0x41});
  const Bytes out = to_mp4(in);
  ASSERT_EQ(out.size(), size_t{units} * 5);
  EXPECT_EQ(annexb_to_mp4_size(in.data(), in.size()), out.size());
  for (int i = 0; i < units; ++i)
    EXPECT_EQ(Bytes(out.begin() + i * 5, out.begin() + i * 5 + 5), (Bytes{0, 0, 0, 1, 0x41}));
}

TEST(Mp4, RoundTripRandomAccessUnits) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<Bytes> units(1 + rng() % 20);
    Bytes annexb;
    for (auto& u : units) {
      u.resize(1 + rng() % 300);
      for (auto& b : u)
        b = static_cast<uint8_t>(1 + rng() % 255);  // no emulated start codes
      if (rng() % 2)
        annexb.insert(annexb.end(), {0, 0, 0, 1});
      else
        annexb.insert(annexb.end(), {0, 0, 1});
      annexb.insert(annexb.end(), u.begin(), u.end());
    }
    Bytes mp4 = to_mp4(annexb);
    Bytes expected_mp4;
    Bytes expected_annexb;
    for (const auto& u : units) {
      const uint32_t n = static_cast<uint32_t>(u.size());
      expected_mp4.insert(expected_mp4.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      expected_mp4.insert(expected_mp4.end(), u.begin(), u.end());
      expected_annexb.insert(expected_annexb.end(), {0, 0, 0, 1});
      expected_annexb.insert(expected_annexb.end(), u.begin(), u.end());
    }
    ASSERT_EQ(mp4, expected_mp4);
    ASSERT_EQ(mp4_to_annexb(mp4.data(), mp4.size()), 0);
    ASSERT_EQ(mp4, expected_annexb);
  }
}

TEST(Mp4, LengthPastEndFailsAfterRewritingEarlierUnits) {
  Bytes b = {0, 0, 0, 1, 0xAA, 0, 0, 0, 9, 0xBB};
  EXPECT_EQ(mp4_to_annexb(b.data(), b.size()), 1);
  EXPECT_EQ(mp4_to_annexb(nullptr, 10), 1);
}

}  // namespace
