// The conversion, bit-depth, crop and scaling kernels through their launchers.
#include "gpu_fixture.h"
#include "gpu_launch.h"

namespace {

class KernelTest : public GpuTest {};

constexpr uint8_t kUntouched = 0xEE;

// A 5 x 3 picture converts its 4 x 2 top-left pixels and leaves column 4 and row 2 alone.
void expect_odd_edges_untouched(const Bytes& p, const CuTexture& t) {
  for (uint32_t y = 0; y < 3; ++y)
    EXPECT_EQ(luma(p, t, 4, y), kUntouched) << "row " << y;
  for (uint32_t x = 0; x < 5; ++x)
    EXPECT_EQ(luma(p, t, x, 2), kUntouched) << "column " << x;
  EXPECT_EQ(chroma(p, t, 4, 0), kUntouched);
}

TEST_F(KernelTest, UyvyConvertsWholeTwoByTwoBlocksOnly) {
  // Row 0: U Y V Y per pixel pair; row 1 the same with other values.
  const Bytes uyvy = {10, 20, 30, 21, 50, 22, 70, 23, 90, 24,  // row 0 (5 pixels, 10 bytes)
                      12, 40, 32, 41, 52, 42, 72, 43, 92, 44,  // row 1
                      0,  0,  0,  0,  0,  0,  0,  0,  0,  0};  // row 2
  size_t pitch = 0;
  const CUdeviceptr src = buffer(uyvy, 10, 3, &pitch);
  const CuTexture& dst = texture(5, 3);
  ASSERT_EQ(cuda_call_uyvy2yv12(kernels().uyvy_kernel.function, src, static_cast<int>(pitch), dst.dptr,
                                static_cast<int>(dst.pitch), 5, 3),
            0);
  const Bytes p = download(dst);
  EXPECT_EQ(luma(p, dst, 0, 0), 20);
  EXPECT_EQ(luma(p, dst, 1, 0), 21);
  EXPECT_EQ(luma(p, dst, 2, 0), 22);
  EXPECT_EQ(luma(p, dst, 3, 1), 43);
  EXPECT_EQ(chroma(p, dst, 0, 0), (10 + 12) / 2);
  EXPECT_EQ(chroma(p, dst, 1, 0), (30 + 32) / 2);
  EXPECT_EQ(chroma(p, dst, 2, 0), (50 + 52) / 2);
  EXPECT_EQ(chroma(p, dst, 3, 0), (70 + 72) / 2);
  expect_odd_edges_untouched(p, dst);
}

struct ArgbCase {
  uint8_t r, g, b;
  uint8_t y, u, v;
};

TEST_F(KernelTest, ArgbConvertsWithLimitedRangeAndIgnoresAlpha) {
  for (const ArgbCase c : {ArgbCase{255, 255, 255, 235, 128, 128}, ArgbCase{0, 0, 0, 16, 128, 128},
                           ArgbCase{255, 0, 0, 82, 90, 240}}) {
    Bytes argb;
    for (int i = 0; i < 15; ++i)
      argb.insert(argb.end(), {static_cast<uint8_t>(i * 17), c.r, c.g, c.b});
    size_t pitch = 0;
    const CUdeviceptr src = buffer(argb, 20, 3, &pitch);
    const CuTexture& dst = texture(5, 3);
    ASSERT_EQ(cuda_call_uyvy2yv12(kernels().argb_kernel.function, src, static_cast<int>(pitch), dst.dptr,
                                  static_cast<int>(dst.pitch), 5, 3),
              0);
    const Bytes p = download(dst);
    for (uint32_t x = 0; x < 4; ++x)
      EXPECT_EQ(luma(p, dst, x, 1), c.y);
    EXPECT_EQ(chroma(p, dst, 2, 0), c.u);
    EXPECT_EQ(chroma(p, dst, 3, 0), c.v);
    expect_odd_edges_untouched(p, dst);
  }
}

// One v210 row of `width` pixels: every 10-bit sample `code`, except that pixel 0's luma is `y0`.
Bytes v210_row(int width, uint32_t code, uint32_t y0) {
  const int groups = (width + 47) / 48 * 8;
  Bytes row;
  for (int g = 0; g < groups; ++g) {
    for (int w = 0; w < 4; ++w) {
      uint32_t word = code | (code << 10) | (code << 20);
      if (g == 0 && w == 0)
        word = code | (y0 << 10) | (code << 20);
      for (int b = 0; b < 4; ++b)
        row.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
  }
  return row;
}

TEST_F(KernelTest, V210ReadsWholeGroupRowsAndSaturatesTopCodes) {
  constexpr int kWidth = 1280;
  Bytes src_bytes;
  for (int y = 0; y < 2; ++y) {
    const Bytes row = v210_row(kWidth, 1021, y == 0 ? 1022 : 1023);
    ASSERT_EQ(row.size(), 3456u);  // (1280 + 47) / 48 * 128
    src_bytes.insert(src_bytes.end(), row.begin(), row.end());
  }
  size_t pitch = 0;
  const CUdeviceptr src = buffer(src_bytes, 3456, 2, &pitch);
  const CuTexture& dst = texture(kWidth, 2);
  ASSERT_EQ(cuda_call_v210_nv12(kernels().v210_kernel.function, src, static_cast<int>(pitch), dst.dptr,
                                static_cast<int>(dst.pitch), kWidth, 2),
            0);
  const Bytes p = download(dst);
  // 1021 rounds to 255; 1022 and 1023 saturate to 255 instead of wrapping to black.
  for (uint32_t x = 0; x < kWidth; ++x) {
    ASSERT_EQ(luma(p, dst, x, 0), 255) << x;
    ASSERT_EQ(luma(p, dst, x, 1), 255) << x;
    ASSERT_EQ(chroma(p, dst, x, 0), 255) << x;
  }
}

TEST_F(KernelTest, V210RoundsCodesAndAveragesChromaOfTheTwoRows) {
  Bytes src_bytes = v210_row(6, 400, 401);  // 401 -> (401 + 2) >> 2 = 100
  const Bytes row1 = v210_row(6, 600, 600);
  src_bytes.insert(src_bytes.end(), row1.begin(), row1.end());
  size_t pitch = 0;
  const CUdeviceptr src = buffer(src_bytes, 128, 2, &pitch);
  const CuTexture& dst = texture(6, 2);
  ASSERT_EQ(cuda_call_v210_nv12(kernels().v210_kernel.function, src, static_cast<int>(pitch), dst.dptr,
                                static_cast<int>(dst.pitch), 6, 2),
            0);
  const Bytes p = download(dst);
  EXPECT_EQ(luma(p, dst, 0, 0), 100);
  EXPECT_EQ(luma(p, dst, 1, 0), 100);  // 400 -> 100
  EXPECT_EQ(luma(p, dst, 5, 1), 150);
  for (uint32_t x = 0; x < 6; ++x)
    EXPECT_EQ(chroma(p, dst, x, 0), (100 + 150) >> 1);
}

TEST_F(KernelTest, InterleaveChromaWritesEveryPairOfEveryRow) {
  for (const uint32_t width : {16u, 20u, 6u}) {
    // Staging: U plane at the start, V plane a quarter of the staging texture further, rows
    // half the staging pitch apart.
    const CuTexture& staging = texture(width, 4);
    const size_t half = staging.pitch / 2;
    Bytes planes(staging.pitch * staging.rows(), 0);
    const size_t v_offset = staging.pitch * staging.height / 4;
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t i = 0; i < width / 2; ++i) {
        planes[r * half + i] = static_cast<uint8_t>(10 * r + i);
        planes[v_offset + r * half + i] = static_cast<uint8_t>(100 + 10 * r + i);
      }
    ASSERT_EQ(cuda_copy(planes.data(), 0, staging.pitch, nullptr, staging.dptr, staging.pitch, staging.pitch,
                        staging.rows(), MemoryType::kHost, MemoryType::kDevice),
              0);
    const CuTexture& dst = texture(width, 4);
    ASSERT_EQ(cuda_call_interleavechroma(kernels().interleave_kernel.function, staging.dptr, staging.dptr + v_offset,
                                         dst.chroma(), static_cast<int>(width), 4, static_cast<int>(staging.pitch),
                                         static_cast<int>(dst.pitch)),
              0);
    const Bytes p = download(dst);
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t i = 0; i < width / 2; ++i) {
        ASSERT_EQ(chroma(p, dst, 2 * i, r), 10 * r + i) << "width " << width << " row " << r << " pair " << i;
        ASSERT_EQ(chroma(p, dst, 2 * i + 1, r), 100 + 10 * r + i) << "width " << width;
      }
  }
}

TEST_F(KernelTest, BitDepthRoundTripKeepsEveryByte) {
  const CuTexture& src = texture(7, 4);
  Bytes pattern(7 * 6);
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<uint8_t>(37 * i + 1);
  upload(src, pattern);
  const CuTexture& wide = texture(7, 4, kDepth16);
  const CuTexture& back = texture(7, 4);
  ASSERT_EQ(cuda_call_bitdepth(kernels().to16_kernel.function, src.dptr, wide.dptr, static_cast<int>(src.pitch),
                               static_cast<int>(wide.pitch), 7, 6),
            0);
  const Bytes w = download(wide);
  for (size_t i = 0; i < pattern.size(); ++i) {
    ASSERT_EQ(w[2 * i], 0);
    ASSERT_EQ(w[2 * i + 1], pattern[i]);
  }
  ASSERT_EQ(cuda_call_bitdepth(kernels().to8_kernel.function, wide.dptr, back.dptr, static_cast<int>(wide.pitch),
                               static_cast<int>(back.pitch), 7, 6),
            0);
  EXPECT_EQ(download(back), pattern);
}

// Source sample values: luma (x, y) = 10 y + x, chroma byte (x, row) = 100 + 10 row + x.
Bytes numbered_picture(uint32_t w, uint32_t h) {
  Bytes p;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p.push_back(static_cast<uint8_t>(10 * y + x));
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w; ++x)
      p.push_back(static_cast<uint8_t>(100 + 10 * y + x));
  return p;
}

struct CropCase {
  int left, top;                  // asked for
  uint32_t expect_left, expect_top;  // used
};

TEST_F(KernelTest, CropCutsTheRectangleOnEvenCoordinatesInsideTheSource) {
  for (const CropCase c : {CropCase{2, 2, 2, 2}, CropCase{3, 1, 2, 0}, CropCase{7, 9, 4, 4}, CropCase{-5, -1, 0, 0}}) {
    const CuTexture& src = texture(8, 8);
    upload(src, numbered_picture(8, 8));
    const CuTexture& dst = texture(4, 4);
    ASSERT_EQ(cuda_call_crop(kernels(), dst, src, c.left, c.top), 0);
    const Bytes p = download(dst);
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x)
        ASSERT_EQ(luma(p, dst, x, y), 10 * (y + c.expect_top) + x + c.expect_left) << c.left << "," << c.top;
    for (uint32_t y = 0; y < 2; ++y)
      for (uint32_t x = 0; x < 4; ++x)
        ASSERT_EQ(chroma(p, dst, x, y), 100 + 10 * (y + c.expect_top / 2) + x + c.expect_left);
  }
}

TEST_F(KernelTest, CropRefusesARectangleLargerThanTheSourceOrOfAnotherDepth) {
  const CuTexture& src = texture(8, 8);
  EXPECT_EQ(cuda_call_crop(kernels(), texture(10, 4), src, 0, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuda_call_crop(kernels(), texture(4, 10), src, 0, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuda_call_crop(kernels(), texture(4, 4, kDepth16), src, 0, 0), kStatusBadDepth);
}

TEST_F(KernelTest, CropOf16BitPicturesMovesWholeSamples) {
  const CuTexture& src = texture(8, 4, kDepth16);
  Bytes wide;
  for (uint8_t b : numbered_picture(8, 4))
    wide.insert(wide.end(), {static_cast<uint8_t>(b ^ 0x5a), b});
  upload(src, wide);
  const CuTexture& dst = texture(4, 2, kDepth16);
  ASSERT_EQ(cuda_call_crop(kernels(), dst, src, 2, 2), 0);
  const Bytes p = download(dst);
  for (uint32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(p[2 * (4 + x) + 1], 10 * 3 + x + 2);  // luma row 1
    EXPECT_EQ(p[2 * (4 + x)], (10 * 3 + x + 2) ^ 0x5a);
    EXPECT_EQ(p[2 * (8 + x) + 1], 100 + 10 + x + 2);  // chroma row 0 from source chroma row 1
  }
}

// Runs one Subsample_Bilinear kernel over a whole plane of a texture.
int resize_plane(CUfunction k, int channels, const CuTexture& src, const CuTexture& dst, bool chroma_plane) {
  const int es = static_cast<int>(src.sample_bytes());
  const int div = chroma_plane ? 2 : 1;
  return call_resize_kernel(k, channels, chroma_plane ? src.chroma() : src.dptr, static_cast<int>(src.width) / div,
                            static_cast<int>(src.height) / div, static_cast<int>(src.pitch) / es,
                            chroma_plane ? dst.chroma() : dst.dptr, static_cast<int>(dst.width) / div,
                            static_cast<int>(dst.height) / div, static_cast<int>(dst.pitch) / (es * channels), es);
}

TEST_F(KernelTest, ResizeAtEqualSizeReproducesTheSource) {
  const CuTexture& src = texture(12, 8);
  const Bytes pic = numbered_picture(12, 8);
  upload(src, pic);
  const CuTexture& dst = texture(12, 8);
  ASSERT_EQ(resize_plane(kernels().resize_kernels.uchar, 1, src, dst, false), 0);
  ASSERT_EQ(resize_plane(kernels().resize_kernels.uchar2, 2, src, dst, true), 0);
  EXPECT_EQ(download(dst), pic);
  EXPECT_EQ(cuda_standin::stats().textures_live, 0);  // each launch destroys its texture object
}

TEST_F(KernelTest, ResizeHalvingAveragesTwoByTwoAndDoublingRepeats) {
  const CuTexture& src = texture(4, 4);
  upload(src, numbered_picture(4, 4));
  const CuTexture& half = texture(2, 2);
  ASSERT_EQ(resize_plane(kernels().resize_kernels.uchar, 1, src, half, false), 0);
  const Bytes h = download(half);
  // hs = 2: reads at x +- 0.5 around centres 1 and 3, i.e. samples 0,1 and 2,3.
  EXPECT_EQ(luma(h, half, 0, 0), (0 + 1 + 10 + 11 + 2) / 4);
  EXPECT_EQ(luma(h, half, 1, 1), (22 + 23 + 32 + 33 + 2) / 4);

  const CuTexture& twice = texture(8, 8);
  ASSERT_EQ(resize_plane(kernels().resize_kernels.uchar, 1, src, twice, false), 0);
  const Bytes t = download(twice);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x)
      ASSERT_EQ(luma(t, twice, x, y), 10 * (y / 2) + x / 2);
}

TEST_F(KernelTest, Resize16BitKeepsFullSamples) {
  const CuTexture& src = texture(4, 2, kDepth16);
  Bytes wide;
  for (int i = 0; i < 4 * 3; ++i)
    wide.insert(wide.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(0x80 + i)});
  upload(src, wide);
  const CuTexture& dst = texture(4, 2, kDepth16);
  ASSERT_EQ(resize_plane(kernels().resize_kernels.ushort, 1, src, dst, false), 0);
  ASSERT_EQ(resize_plane(kernels().resize_kernels.ushort2, 2, src, dst, true), 0);
  EXPECT_EQ(download(dst), wide);
}

}  // namespace
