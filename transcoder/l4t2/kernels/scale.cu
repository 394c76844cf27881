// Background fill, copy and crop-and-scale of the compositor's first layer. Thread (x, y) does
// luma position (x, y) of its work area; threads inside the half-size area also do chroma.
#include "cuegl_common.cuh"

namespace {

template <class D>
__device__ __forceinline__ void fill(surface_t dy, surface_t dc1, surface_t dc2, int w, int h, int y8, int u8,
                                     int v8) {
  typedef typename D::bits B;
  const int x = thread_x();
  const int y = thread_y();
  if (x >= w || y >= h)
    return;
  write_luma<B>(dy, x, y, y8 << B::kShift);
  if (x < w / 2 && y < h / 2)
    D::chroma(dc1, dc2, x, y, u8 << B::kShift, v8 << B::kShift);
}

// The whole source picture, written where it lies inside the destination picture.
template <class S, class D>
__device__ __forceinline__ void copy(surface_t sy, surface_t sc, surface_t dy, surface_t dc1, surface_t dc2, int sw,
                                     int sh, int dw, int dh) {
  typedef typename D::bits B;
  const int x = thread_x();
  const int y = thread_y();
  if (x >= sw || y >= sh)
    return;
  if (x < dw && y < dh)
    write_luma<B>(dy, x, y, convert<S, B>(read_luma<S>(sy, x, y)));
  if (x < sw / 2 && y < sh / 2 && x < dw / 2 && y < dh / 2) {
    int u, v;
    read_pair<S>(sc, x, y, &u, &v);
    D::chroma(dc1, dc2, x, y, convert<S, B>(u), convert<S, B>(v));
  }
}

__device__ __forceinline__ int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
__device__ __forceinline__ float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Taps of destination position x: two source positions around (x + 0.5) * f, closer together
// as the scale nears 1, so shrinking averages and enlarging picks the nearest sample.
__device__ __forceinline__ void taps(int x, float f, int* a, int* b) {
  const float s = (static_cast<float>(x) + 0.5f) * f;
  const float w = clampf((f - 1.0f) * 0.5f, 0.0f, 1.0f);
  const float o = w / (w + 0.5f);
  *a = static_cast<int>(s - o);
  *b = static_cast<int>(s + o);
}

// Crops the source at (sl, st) and scales it into the dw x dh area at (dl, dt). Taps stay inside
// the source picture (sw x sh) and writes inside the destination picture (pw x ph).
template <class S, class D>
__device__ __forceinline__ void resize(surface_t sy, surface_t sc, surface_t dy, surface_t dc1, surface_t dc2, int dw,
                                       int dh, float fx, float fy, int dl, int dt, int sl, int st, int sw, int sh,
                                       int pw, int ph) {
  typedef typename D::bits B;
  const int x = thread_x();
  const int y = thread_y();
  if (x >= dw || y >= dh)
    return;
  int x0, x1, y0, y1;
  taps(x, fx, &x0, &x1);
  taps(y, fy, &y0, &y1);
  const int lx0 = clampi(x0 + sl, 0, sw - 1), lx1 = clampi(x1 + sl, 0, sw - 1);
  const int ly0 = clampi(y0 + st, 0, sh - 1), ly1 = clampi(y1 + st, 0, sh - 1);
  const int sum = read_luma<S>(sy, lx0, ly0) + read_luma<S>(sy, lx1, ly0) + read_luma<S>(sy, lx0, ly1) +
                  read_luma<S>(sy, lx1, ly1);
  if (x + dl < pw && y + dt < ph)
    write_luma<B>(dy, x + dl, y + dt, mean4<S, B>(sum));
  if (x >= dw / 2 || y >= dh / 2 || sw < 2 || sh < 2)
    return;
  const int cx = x + dl / 2;
  const int cy = y + dt / 2;
  if (cx >= pw / 2 || cy >= ph / 2)
    return;
  const int cw = sw / 2 - 1, ch = sh / 2 - 1;
  const int cx0 = clampi(x0 + sl / 2, 0, cw), cx1 = clampi(x1 + sl / 2, 0, cw);
  const int cy0 = clampi(y0 + st / 2, 0, ch), cy1 = clampi(y1 + st / 2, 0, ch);
  int u[4], v[4];
  read_pair<S>(sc, cx0, cy0, &u[0], &v[0]);
  read_pair<S>(sc, cx1, cy0, &u[1], &v[1]);
  read_pair<S>(sc, cx0, cy1, &u[2], &v[2]);
  read_pair<S>(sc, cx1, cy1, &u[3], &v[3]);
  D::chroma(dc1, dc2, cx, cy, mean4<S, B>(u[0] + u[1] + u[2] + u[3]), mean4<S, B>(v[0] + v[1] + v[2] + v[3]));
}

}  // namespace

#define FILL_KERNEL(name, D)                                                                                   \
  extern "C" __global__ void name(surface_t dy, surface_t dc1, surface_t dc2, int w, int h, int y8, int u8, \
                                  int v8) {                                                                  \
    fill<D>(dy, dc1, dc2, w, h, y8, u8, v8);                                                                 \
  }

#define COPY_KERNEL(name, S, D)                                                                                  \
  extern "C" __global__ void name(surface_t sy, surface_t sc, surface_t dy, surface_t dc1, surface_t dc2, int sw, \
                                  int sh, int dw, int dh) {                                                      \
    copy<S, D>(sy, sc, dy, dc1, dc2, sw, sh, dw, dh);                                                            \
  }

#define RESIZE_KERNEL(name, S, D)                                                                                \
  extern "C" __global__ void name(surface_t sy, surface_t sc, surface_t dy, surface_t dc1, surface_t dc2, int dw, \
                                  int dh, float fx, float fy, int dl, int dt, int sl, int st, int sw, int sh,    \
                                  int pw, int ph) {                                                              \
    resize<S, D>(sy, sc, dy, dc1, dc2, dw, dh, fx, fy, dl, dt, sl, st, sw, sh, pw, ph);                          \
  }

FILL_KERNEL(surf_fill_yuv420p, Planar8)
FILL_KERNEL(surf_fill_nv12, Nv12)
FILL_KERNEL(surf_fill_p016, P016)

COPY_KERNEL(surf_copy_nv12, Bits8, Nv12)
COPY_KERNEL(surf_copy_p016, Bits16, P016)
COPY_KERNEL(surf_copy_nv12_yuv420p, Bits8, Planar8)
COPY_KERNEL(surf_copy_nv12_yuv420p10bit, Bits16, Planar8)
COPY_KERNEL(surf_copy_p016_nv12, Bits16, Nv12)
COPY_KERNEL(surf_copy_nv12_p016, Bits8, P016)

RESIZE_KERNEL(surf_resize_nv12, Bits8, Nv12)
RESIZE_KERNEL(surf_resize_p016, Bits16, P016)
RESIZE_KERNEL(surf_resize_nv12_yuv420p, Bits8, Planar8)
RESIZE_KERNEL(surf_resize_nv12_yuv420p10bit, Bits16, Planar8)
RESIZE_KERNEL(surf_resize_p016_nv12, Bits16, Nv12)
RESIZE_KERNEL(surf_resize_nv12_p016, Bits8, P016)
