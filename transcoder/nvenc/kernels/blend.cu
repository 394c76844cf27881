// Compositing on 4:2:0 semi-planar pictures: an RGBA overlay blended with per-pixel alpha, and a
// whole picture placed into a larger one. One thread per 2 x 2 block; X and Y are even (the
// launchers round them down), and nothing outside the destination's planes is written.
#include "kernel_common.cuh"

namespace {

struct Rgba {
  int r, g, b, a;
};

// Stands for every overlay pixel outside the overlay: fully transparent.
__device__ __forceinline__ Rgba apix() { return Rgba{16, 128, 128, 0}; }

__device__ __forceinline__ bool inside(int x, int y, int w, int h) { return x >= 0 && y >= 0 && x < w && y < h; }

// The chroma pair of the block whose first pixel is (x, y) exists in a w x h picture.
__device__ __forceinline__ bool chroma_inside(int x, int y, int w, int h) {
  return x >= 0 && y >= 0 && x / 2 < w / 2 && y / 2 < h / 2;
}

// A picture sample as its 8-bit value: 16-bit samples carry it in their high byte.
__device__ __forceinline__ int sample8(uint8_t v) { return v; }
__device__ __forceinline__ int sample8(uint16_t v) { return v >> 8; }
__device__ __forceinline__ uint8_t with8(uint8_t, int v) { return static_cast<uint8_t>(v); }
__device__ __forceinline__ uint16_t with8(uint16_t old, int v) { return static_cast<uint16_t>((old & 0xff) | (v << 8)); }

__device__ __forceinline__ int mix(int over, int alpha, int under) { return (over * (alpha + 1) + under * (256 - alpha)) >> 8; }

template <class S>
__device__ __forceinline__ void blend_rgba(uint8_t* pic, int pitch, int width, int height, const uint8_t* rgba,
                                           int rgba_pitch, int ow, int oh, int x, int y) {
  const int ox = 2 * thread_x();
  const int oy = 2 * thread_y();
  if (ox >= ow || oy >= oh)
    return;  // a block of transparent pixels changes nothing
  int asum = 0;
  int usum = 0;
  int vsum = 0;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      Rgba p = apix();
      if (ox + i < ow && oy + j < oh) {
        const uint8_t* q = plane_row<uint8_t>(rgba, rgba_pitch, oy + j) + 4 * (ox + i);
        p = Rgba{ld(q), ld(q + 1), ld(q + 2), ld(q + 3)};
      }
      asum += p.a;
      usum += rgb_to_u(p.r, p.g, p.b);
      vsum += rgb_to_v(p.r, p.g, p.b);
      const int px = x + ox + i;
      const int py = y + oy + j;
      if (inside(px, py, width, height)) {
        S* s = plane_row<S>(pic, pitch, py) + px;
        const S old = ld(s);
        st(s, with8(old, mix(rgb_to_y(p.r, p.g, p.b), p.a, sample8(old))));
      }
    }
  }
  const int cx = x + ox;
  const int cy = y + oy;
  if (!chroma_inside(cx, cy, width, height))
    return;
  const int ac = asum >> 2;
  S* c = plane_row<S>(pic, pitch, height + cy / 2) + cx;
  const S cb = ld(c);
  const S cr = ld(c + 1);
  st(c, with8(cb, mix(usum >> 2, ac, sample8(cb))));
  st(c + 1, with8(cr, mix(vsum >> 2, ac, sample8(cr))));
}

template <class S>
__device__ __forceinline__ void place(uint8_t* dst, int dst_pitch, int dw, int dh, const uint8_t* src, int src_pitch,
                                      int sw, int sh, int x, int y) {
  const int sx = 2 * thread_x();
  const int sy = 2 * thread_y();
  if (sx >= sw || sy >= sh || !inside(x + sx, y + sy, dw, dh))
    return;
  for (int j = 0; j < 2 && sy + j < sh; ++j)
    for (int i = 0; i < 2 && sx + i < sw; ++i)
      if (inside(x + sx + i, y + sy + j, dw, dh))
        st(plane_row<S>(dst, dst_pitch, y + sy + j) + x + sx + i, ld(plane_row<S>(src, src_pitch, sy + j) + sx + i));
  if (sx + 1 >= sw || sy + 1 >= sh || !chroma_inside(x + sx, y + sy, dw, dh))
    return;  // an incomplete block keeps the destination's chroma
  const S* sc = plane_row<S>(src, src_pitch, sh + sy / 2) + sx;
  S* dc = plane_row<S>(dst, dst_pitch, dh + (y + sy) / 2) + x + sx;
  st(dc, ld(sc));
  st(dc + 1, ld(sc + 1));
}

}  // namespace

extern "C" __global__ void blend_rgba_nv12(uint8_t* pic, int pitch, int width, int height, const uint8_t* rgba,
                                           int rgba_pitch, int ow, int oh, int x, int y) {
  blend_rgba<uint8_t>(pic, pitch, width, height, rgba, rgba_pitch, ow, oh, x, y);
}

extern "C" __global__ void blend_rgba_p016(uint8_t* pic, int pitch, int width, int height, const uint8_t* rgba,
                                           int rgba_pitch, int ow, int oh, int x, int y) {
  blend_rgba<uint16_t>(pic, pitch, width, height, rgba, rgba_pitch, ow, oh, x, y);
}

extern "C" __global__ void blend_nv12(uint8_t* dst, int dst_pitch, int dw, int dh, const uint8_t* src, int src_pitch,
                                      int sw, int sh, int x, int y) {
  place<uint8_t>(dst, dst_pitch, dw, dh, src, src_pitch, sw, sh, x, y);
}

extern "C" __global__ void blend_p016(uint8_t* dst, int dst_pitch, int dw, int dh, const uint8_t* src, int src_pitch,
                                      int sw, int sh, int x, int y) {
  place<uint16_t>(dst, dst_pitch, dw, dh, src, src_pitch, sw, sh, x, y);
}
