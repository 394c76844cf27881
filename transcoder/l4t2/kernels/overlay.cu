// Alpha blending of an RGBA overlay (R, G, B, A bytes) into a picture at (X, Y). Thread (x, y)
// does overlay position (x, y); threads inside the half-size area also blend the chroma position
// that the 2 x 2 group at (2x, 2y) shares, once, with the group's mean colour and alpha.
#include "cuegl_common.cuh"

namespace {

struct Rgba {
  int r, g, b, a;
};

// At an odd X the overlay is drawn one column to the right: its column 0 lands on X + 1 and
// column X itself stays as it was (a transparent pixel).
__device__ __forceinline__ Rgba pixel(surface_t rgba, int X, int x, int y) {
  if (X & 1) {
    if (x == 0) {
      Rgba t = {16, 128, 128, 0};
      return t;
    }
    --x;
  }
  const uchar4 p = surf2Dread<uchar4>(rgba, x * 4, y);
  Rgba q = {p.x, p.y, p.z, p.w};
  return q;
}

__device__ __forceinline__ int to_y(const Rgba& p) { return ((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16; }
__device__ __forceinline__ int to_u(const Rgba& p) { return ((-38 * p.r - 74 * p.g + 112 * p.b + 128) >> 8) + 128; }
__device__ __forceinline__ int to_v(const Rgba& p) { return ((112 * p.r - 94 * p.g - 18 * p.b + 128) >> 8) + 128; }

__device__ __forceinline__ int mix(int over, int alpha, int under) {
  return (over * (alpha + 1) + under * (256 - alpha)) >> 8;
}

// A 16-bit sample blends its top byte and keeps its low byte.
template <class B>
__device__ __forceinline__ int mix_sample(int over, int alpha, int under) {
  if (B::kShift == 0)
    return mix(over, alpha, under);
  return (mix(over, alpha, under >> 8) << 8) | (under & 0xFF);
}

template <class D>
__device__ __forceinline__ void blend(surface_t rgba, int X, int Y, int w, int h, surface_t dy, surface_t dc1,
                                      surface_t dc2, int pw, int ph) {
  typedef typename D::bits B;
  const int x = thread_x();
  const int y = thread_y();
  if (x >= w || y >= h)
    return;
  const Rgba p = pixel(rgba, X, x, y);
  if (X + x < pw && Y + y < ph)
    write_luma<B>(dy, X + x, Y + y, mix_sample<B>(to_y(p), p.a, read_luma<B>(dy, X + x, Y + y)));
  if (x >= w / 2 || y >= h / 2)
    return;
  const int cx = (2 * x + X - (X & 1)) / 2;
  const int cy = (2 * y + Y - (Y & 1)) / 2;
  if (cx >= pw / 2 || cy >= ph / 2)
    return;
  int us = 0, vs = 0, as = 0;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      const Rgba q = pixel(rgba, X, 2 * x + i, 2 * y + j);
      us += to_u(q);
      vs += to_v(q);
      as += q.a;
    }
  int u, v;
  D::read_chroma(dc1, dc2, cx, cy, &u, &v);
  D::chroma(dc1, dc2, cx, cy, mix_sample<B>(us >> 2, as >> 2, u), mix_sample<B>(vs >> 2, as >> 2, v));
}

}  // namespace

#define BLEND_KERNEL(name, D)                                                                                    \
  extern "C" __global__ void name(surface_t rgba, int X, int Y, int w, int h, surface_t dy, surface_t dc1,      \
                                  surface_t dc2, int pw, int ph) {                                               \
    blend<D>(rgba, X, Y, w, h, dy, dc1, dc2, pw, ph);                                                            \
  }

BLEND_KERNEL(blend_rgba_nv12, Nv12)
BLEND_KERNEL(blend_rgba_p016, P016)
BLEND_KERNEL(blend_rgba_yuv420p, Planar8)
