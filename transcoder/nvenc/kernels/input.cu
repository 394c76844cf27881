// Raw host pictures (packed UYVY, ARGB and 10-bit v210) to NV12. Each thread produces the 2 x 2
// block (or 6 x 2 pixels of one v210 group) whose chroma pair it averages; a last odd column
// or row is left unwritten.
#include "kernel_common.cuh"

extern "C" __global__ void uyvy2nv12(const uint8_t* src, int src_pitch, uint8_t* dst, int dst_pitch, int width,
                                     int height) {
  const int px = 2 * thread_x();
  const int py = 2 * thread_y();
  if (px + 2 > width || py + 2 > height)
    return;
  const uint8_t* s0 = plane_row<uint8_t>(src, src_pitch, py) + 2 * px;
  const uint8_t* s1 = plane_row<uint8_t>(src, src_pitch, py + 1) + 2 * px;
  uint8_t* d0 = plane_row<uint8_t>(dst, dst_pitch, py) + px;
  uint8_t* d1 = plane_row<uint8_t>(dst, dst_pitch, py + 1) + px;
  st(d0, ld(s0 + 1));
  st(d0 + 1, ld(s0 + 3));
  st(d1, ld(s1 + 1));
  st(d1 + 1, ld(s1 + 3));
  uint8_t* c = plane_row<uint8_t>(dst, dst_pitch, height + py / 2) + px;
  st(c, static_cast<uint8_t>((ld(s0) + ld(s1)) / 2));
  st(c + 1, static_cast<uint8_t>((ld(s0 + 2) + ld(s1 + 2)) / 2));
}

extern "C" __global__ void argb_nv12(const uint8_t* src, int src_pitch, uint8_t* dst, int dst_pitch, int width,
                                     int height) {
  const int px = 2 * thread_x();
  const int py = 2 * thread_y();
  if (px + 2 > width || py + 2 > height)
    return;
  int usum = 0;
  int vsum = 0;
  for (int j = 0; j < 2; ++j) {
    const uint8_t* s = plane_row<uint8_t>(src, src_pitch, py + j) + 4 * px;
    uint8_t* d = plane_row<uint8_t>(dst, dst_pitch, py + j) + px;
    for (int i = 0; i < 2; ++i) {
      const int r = ld(s + 4 * i + 1);
      const int g = ld(s + 4 * i + 2);
      const int b = ld(s + 4 * i + 3);
      st(d + i, static_cast<uint8_t>(rgb_to_y(r, g, b)));
      usum += rgb_to_u(r, g, b);
      vsum += rgb_to_v(r, g, b);
    }
  }
  uint8_t* c = plane_row<uint8_t>(dst, dst_pitch, height + py / 2) + px;
  st(c, static_cast<uint8_t>(usum / 4));
  st(c + 1, static_cast<uint8_t>(vsum / 4));
}

namespace {

// A 10-bit code rounded to 8 bits; the top codes saturate instead of wrapping to black.
__device__ __forceinline__ int v210_to_8bit(uint32_t word, int shift) {
  const int v = static_cast<int>(((word >> shift) & 0x3ffu) + 2u) >> 2;
  return v > 255 ? 255 : v;
}

// The six luma and three Cb, Cr samples of one 16-byte v210 group.
struct V210Group {
  int y[6];
  int cb[3];
  int cr[3];
};

__device__ __forceinline__ V210Group read_v210_group(const uint8_t* p) {
  const uint32_t* w = reinterpret_cast<const uint32_t*>(p);
  const uint32_t w0 = ld(w);
  const uint32_t w1 = ld(w + 1);
  const uint32_t w2 = ld(w + 2);
  const uint32_t w3 = ld(w + 3);
  V210Group g;
  g.cb[0] = v210_to_8bit(w0, 0);
  g.y[0] = v210_to_8bit(w0, 10);
  g.cr[0] = v210_to_8bit(w0, 20);
  g.y[1] = v210_to_8bit(w1, 0);
  g.cb[1] = v210_to_8bit(w1, 10);
  g.y[2] = v210_to_8bit(w1, 20);
  g.cr[1] = v210_to_8bit(w2, 0);
  g.y[3] = v210_to_8bit(w2, 10);
  g.cb[2] = v210_to_8bit(w2, 20);
  g.y[4] = v210_to_8bit(w3, 0);
  g.cr[2] = v210_to_8bit(w3, 10);
  g.y[5] = v210_to_8bit(w3, 20);
  return g;
}

}  // namespace

extern "C" __global__ void v210_nv12(const uint8_t* src, int src_pitch, uint8_t* dst, int dst_pitch, int width,
                                     int height) {
  const int group = thread_x();
  const int py = 2 * thread_y();
  const int row_bytes = (width + 47) / 48 * 128;
  if (py + 2 > height || 16 * group + 16 > row_bytes)
    return;
  const V210Group a = read_v210_group(plane_row<uint8_t>(src, src_pitch, py) + 16 * group);
  const V210Group b = read_v210_group(plane_row<uint8_t>(src, src_pitch, py + 1) + 16 * group);
  const int x0 = 6 * group;
  uint8_t* d0 = plane_row<uint8_t>(dst, dst_pitch, py);
  uint8_t* d1 = plane_row<uint8_t>(dst, dst_pitch, py + 1);
  for (int k = 0; k < 6 && x0 + k < width; ++k) {
    st(d0 + x0 + k, static_cast<uint8_t>(a.y[k]));
    st(d1 + x0 + k, static_cast<uint8_t>(b.y[k]));
  }
  uint8_t* c = plane_row<uint8_t>(dst, dst_pitch, height + py / 2);
  for (int j = 0; j < 3 && x0 + 2 * j < width; ++j) {
    st(c + x0 + 2 * j, static_cast<uint8_t>((a.cb[j] + b.cb[j]) >> 1));
    st(c + x0 + 2 * j + 1, static_cast<uint8_t>((a.cr[j] + b.cr[j]) >> 1));
  }
}
