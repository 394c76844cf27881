// Overlay blending and picture placement.
#include "gpu_fixture.h"
#include "gpu_launch.h"

namespace {

class BlendTest : public GpuTest {
 protected:
  struct Overlay {
    CUdeviceptr ptr;
    int pitch;
  };

  // An ow x oh RGBA overlay whose every pixel is `px`.
  Overlay overlay(int ow, int oh, std::array<uint8_t, 4> px) {
    Bytes b;
    for (int i = 0; i < ow * oh; ++i)
      b.insert(b.end(), px.begin(), px.end());
    size_t pitch = 0;
    const CUdeviceptr p = buffer(b, static_cast<size_t>(4 * ow), static_cast<size_t>(oh), &pitch);
    return Overlay{p, static_cast<int>(pitch)};
  }

  int blend(const CuTexture& pic, const Overlay& o, int ow, int oh, int x, int y) {
    return cuda_call_blend_rgba(kernels().blend_kernels, pic.depth == kDepth8 ? 1 : 2, pic, o.ptr, o.pitch, ow, oh, x,
                                y);
  }

  // A picture whose luma is `y` and chroma `c` everywhere.
  const CuTexture& flat(uint32_t w, uint32_t h, uint8_t y, uint8_t c) {
    const CuTexture& t = texture(w, h);
    Bytes b(static_cast<size_t>(w) * h, y);
    b.resize(static_cast<size_t>(w) * t.rows(), c);
    upload(t, b);
    return t;
  }
};

TEST_F(BlendTest, OpaqueOverlayReplacesLumaAndChroma) {
  const CuTexture& pic = flat(8, 4, 50, 60);
  ASSERT_EQ(blend(pic, overlay(4, 2, {255, 0, 0, 255}), 4, 2, 0, 0), 0);
  const Bytes p = download(pic);
  for (uint32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(luma(p, pic, x, 0), 82);
    EXPECT_EQ(luma(p, pic, x, 1), 82);
  }
  EXPECT_EQ(luma(p, pic, 4, 0), 50);
  EXPECT_EQ(luma(p, pic, 0, 2), 50);
  EXPECT_EQ(chroma(p, pic, 0, 0), 90);
  EXPECT_EQ(chroma(p, pic, 1, 0), 240);
  EXPECT_EQ(chroma(p, pic, 3, 0), 240);
  EXPECT_EQ(chroma(p, pic, 4, 0), 60);
  EXPECT_EQ(chroma(p, pic, 0, 1), 60);
}

TEST_F(BlendTest, TransparentOverlayLeavesThePictureBitForBit) {
  const CuTexture& pic = texture(10, 6);
  Bytes before(10 * 9);
  for (size_t i = 0; i < before.size(); ++i)
    before[i] = static_cast<uint8_t>(i * 7);
  upload(pic, before);
  ASSERT_EQ(blend(pic, overlay(10, 6, {200, 30, 90, 0}), 10, 6, 0, 0), 0);
  EXPECT_EQ(download(pic), before);
}

TEST_F(BlendTest, HalfAlphaWhiteOverBlack) {
  const CuTexture& pic = flat(2, 2, 16, 128);
  ASSERT_EQ(blend(pic, overlay(2, 2, {255, 255, 255, 128}), 2, 2, 0, 0), 0);
  EXPECT_EQ(luma(download(pic), pic, 0, 0), 126);
}

TEST_F(BlendTest, OverlayPartlyLeftOfThePictureIsDrawnFromColumnZero) {
  const CuTexture& pic = flat(8, 4, 50, 60);
  ASSERT_EQ(blend(pic, overlay(6, 2, {255, 255, 255, 255}), 6, 2, -4, 0), 0);
  const Bytes p = download(pic);
  EXPECT_EQ(luma(p, pic, 0, 0), 235);
  EXPECT_EQ(luma(p, pic, 1, 1), 235);
  EXPECT_EQ(luma(p, pic, 2, 0), 50);
  EXPECT_EQ(chroma(p, pic, 0, 0), 128);
  EXPECT_EQ(chroma(p, pic, 2, 0), 60);
}

// As written, the luma rows past the bottom landed in the chroma plane and the chroma pair of
// a last odd row or column was written outside the picture.
TEST_F(BlendTest, OverlayPastTheEdgesTouchesNothingOutsideThePicture) {
  for (const auto& [w, h] : {std::pair{8u, 4u}, std::pair{7u, 5u}}) {
    const CuTexture& pic = flat(w, h, 50, 60);
    ASSERT_EQ(blend(pic, overlay(8, 8, {255, 255, 255, 255}), 8, 8, 4, 2), 0);
    const Bytes p = download(pic);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        ASSERT_EQ(luma(p, pic, x, y), x >= 4 && y >= 2 ? 235 : 50) << w << "x" << h << " " << x << "," << y;
    for (uint32_t y = 0; y < h / 2; ++y)
      for (uint32_t x = 0; x < 2 * (w / 2); ++x)
        ASSERT_EQ(chroma(p, pic, x, y), x >= 4 && y >= 1 ? 128 : 60) << w << "x" << h << " " << x << "," << y;
    if (w % 2 == 1) {  // the byte past the last pair of each chroma row is not the picture's
      EXPECT_EQ(chroma(p, pic, w - 1, 0), 60);
    }
  }
}

TEST_F(BlendTest, OddOverlayWidthBlendsTheLastColumnWithATransparentNeighbour) {
  const CuTexture& pic = flat(6, 2, 16, 128);
  ASSERT_EQ(blend(pic, overlay(5, 2, {255, 255, 255, 255}), 5, 2, 0, 0), 0);
  const Bytes p = download(pic);
  EXPECT_EQ(luma(p, pic, 4, 0), 235);
  EXPECT_EQ(luma(p, pic, 5, 0), 16);
  // The block's alpha is the mean of two opaque and two transparent pixels.
  const int ac = (255 + 255 + 0 + 0) >> 2;
  const int uc = (128 + 128 + 145 + 145) >> 2;  // white gives 128, the transparent pixel 145
  EXPECT_EQ(chroma(p, pic, 4, 0), (uc * (ac + 1) + 128 * (256 - ac)) >> 8);
}

TEST_F(BlendTest, OddPositionIsRoundedDownToEven) {
  const CuTexture& pic = flat(8, 4, 50, 60);
  ASSERT_EQ(blend(pic, overlay(2, 2, {255, 255, 255, 255}), 2, 2, 3, 1), 0);
  const Bytes p = download(pic);
  EXPECT_EQ(luma(p, pic, 2, 0), 235);
  EXPECT_EQ(luma(p, pic, 3, 1), 235);
  EXPECT_EQ(luma(p, pic, 4, 1), 50);
  EXPECT_EQ(chroma(p, pic, 2, 0), 128);
  EXPECT_EQ(chroma(p, pic, 3, 0), 128);
}

TEST_F(BlendTest, SixteenBitPicturesBlendTheHighByteAndKeepTheLowByte) {
  const CuTexture& pic = texture(4, 2, kDepth16);
  Bytes b;
  for (int i = 0; i < 4 * 3; ++i)
    b.insert(b.end(), {0x33, static_cast<uint8_t>(i < 8 ? 50 : 60)});
  upload(pic, b);
  ASSERT_EQ(blend(pic, overlay(2, 2, {255, 0, 0, 255}), 2, 2, 0, 0), 0);
  const Bytes p = download(pic);
  EXPECT_EQ(p[1], 82);
  EXPECT_EQ(p[0], 0x33);
  EXPECT_EQ(p[2 * 2 + 1], 50);
  EXPECT_EQ(p[2 * 8 + 1], 90);
  EXPECT_EQ(p[2 * 9 + 1], 240);
  EXPECT_EQ(p[2 * 9], 0x33);
}

class PlaceTest : public BlendTest {
 protected:
  int place(const CuTexture& dst, const CuTexture& src, int x, int y) {
    return cuda_call_blend(kernels().blend_kernels, dst.depth == kDepth8 ? 1 : 2, dst, src, x, y);
  }
};

TEST_F(PlaceTest, LargerSourceCopiesOnlyWhatLandsInside) {
  const CuTexture& dst = flat(6, 4, 1, 2);
  const CuTexture& src = flat(8, 8, 200, 100);
  ASSERT_EQ(place(dst, src, 2, 2), 0);
  const Bytes p = download(dst);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 6; ++x)
      ASSERT_EQ(luma(p, dst, x, y), x >= 2 && y >= 2 ? 200 : 1);
  for (uint32_t x = 0; x < 6; ++x) {
    EXPECT_EQ(chroma(p, dst, x, 0), 2);
    EXPECT_EQ(chroma(p, dst, x, 1), x >= 2 ? 100 : 2);
  }
}

TEST_F(PlaceTest, OddSourceWidthCopiesTheLastLumaColumnButKeepsItsChroma) {
  const CuTexture& dst = flat(8, 4, 1, 2);
  const CuTexture& src = flat(5, 2, 200, 100);
  ASSERT_EQ(place(dst, src, 0, 0), 0);
  const Bytes p = download(dst);
  EXPECT_EQ(luma(p, dst, 4, 0), 200);
  EXPECT_EQ(luma(p, dst, 4, 1), 200);
  EXPECT_EQ(luma(p, dst, 5, 0), 1);
  EXPECT_EQ(chroma(p, dst, 3, 0), 100);
  EXPECT_EQ(chroma(p, dst, 4, 0), 2);
  EXPECT_EQ(chroma(p, dst, 5, 0), 2);
}

TEST_F(PlaceTest, PlacementOnAnOddEdgeStaysInsideTheDestination) {
  const CuTexture& dst = flat(7, 5, 1, 2);
  const CuTexture& src = flat(8, 8, 200, 100);
  ASSERT_EQ(place(dst, src, 3, 3), 0);  // rounded down to (2, 2)
  const Bytes p = download(dst);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 7; ++x)
      ASSERT_EQ(luma(p, dst, x, y), x >= 2 && y >= 2 ? 200 : 1);
  EXPECT_EQ(chroma(p, dst, 6, 1), 2);  // byte past the last pair
  EXPECT_EQ(chroma(p, dst, 2, 1), 100);
}

TEST_F(PlaceTest, SixteenBitPlacementCopiesWholeSamples) {
  const CuTexture& dst = texture(4, 2, kDepth16, 0);
  const CuTexture& src = texture(2, 2, kDepth16, 0xAB);
  ASSERT_EQ(place(dst, src, 2, 0), 0);
  const Bytes p = download(dst);
  EXPECT_EQ(p[2 * 2], 0xAB);
  EXPECT_EQ(p[2 * 2 + 1], 0xAB);
  EXPECT_EQ(p[2 * 1], 0);
  EXPECT_EQ(p[2 * 10], 0xAB);
  EXPECT_EQ(p[2 * 8], 0);
}

}  // namespace
