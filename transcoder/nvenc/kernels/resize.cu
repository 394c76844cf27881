// Scaling by averaging four texture reads around each output sample's source position; the
// reads spread apart as the scale factor grows, so downscaling filters over a wider area.
#include "kernel_common.cuh"

namespace {

__device__ __forceinline__ float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

struct SamplePoints {
  float x0, x1, y0, y1;
};

__device__ __forceinline__ SamplePoints sample_points(int x, int y, int dst_w, int dst_h, int src_w, int src_h) {
  const float hs = static_cast<float>(src_w) / static_cast<float>(dst_w);
  const float vs = static_cast<float>(src_h) / static_cast<float>(dst_h);
  const float xi = (static_cast<float>(x) + 0.5f) * hs;
  const float yi = (static_cast<float>(y) + 0.5f) * vs;
  const float wh = clamp01((hs - 1.0f) * 0.5f);
  const float wv = clamp01((vs - 1.0f) * 0.5f);
  const float dx = wh / (wh + 0.5f);
  const float dy = wv / (wv + 0.5f);
  return SamplePoints{xi - dx, xi + dx, yi - dy, yi + dy};
}

__device__ __forceinline__ int avg4(int a, int b, int c, int d) { return (a + b + c + d + 2) / 4; }

template <class T>
__device__ __forceinline__ void subsample1(cudaTextureObject_t tex, T* dst, int dst_w, int dst_h, int dst_pitch,
                                           int src_w, int src_h) {
  const int x = thread_x();
  const int y = thread_y();
  if (x >= dst_w || y >= dst_h)
    return;
  const SamplePoints p = sample_points(x, y, dst_w, dst_h, src_w, src_h);
  const int v = avg4(tex2D<T>(tex, p.x0, p.y0), tex2D<T>(tex, p.x1, p.y0), tex2D<T>(tex, p.x0, p.y1),
                     tex2D<T>(tex, p.x1, p.y1));
  st(dst + static_cast<size_t>(y) * static_cast<size_t>(dst_pitch) + x, static_cast<T>(v));
}

template <class T2, class T>
__device__ __forceinline__ void subsample2(cudaTextureObject_t tex, T2* dst, int dst_w, int dst_h, int dst_pitch,
                                           int src_w, int src_h) {
  const int x = thread_x();
  const int y = thread_y();
  if (x >= dst_w || y >= dst_h)
    return;
  const SamplePoints p = sample_points(x, y, dst_w, dst_h, src_w, src_h);
  const T2 a = tex2D<T2>(tex, p.x0, p.y0);
  const T2 b = tex2D<T2>(tex, p.x1, p.y0);
  const T2 c = tex2D<T2>(tex, p.x0, p.y1);
  const T2 d = tex2D<T2>(tex, p.x1, p.y1);
  T2 out;
  out.x = static_cast<T>(avg4(a.x, b.x, c.x, d.x));
  out.y = static_cast<T>(avg4(a.y, b.y, c.y, d.y));
  st(dst + static_cast<size_t>(y) * static_cast<size_t>(dst_pitch) + x, out);
}

}  // namespace

extern "C" __global__ void Subsample_Bilinear_uchar(cudaTextureObject_t tex, unsigned char* dst, int dst_w, int dst_h,
                                                    int dst_pitch, int src_w, int src_h) {
  subsample1<unsigned char>(tex, dst, dst_w, dst_h, dst_pitch, src_w, src_h);
}

extern "C" __global__ void Subsample_Bilinear_uchar2(cudaTextureObject_t tex, uchar2* dst, int dst_w, int dst_h,
                                                     int dst_pitch, int src_w, int src_h) {
  subsample2<uchar2, unsigned char>(tex, dst, dst_w, dst_h, dst_pitch, src_w, src_h);
}

extern "C" __global__ void Subsample_Bilinear_ushort(cudaTextureObject_t tex, unsigned short* dst, int dst_w, int dst_h,
                                                     int dst_pitch, int src_w, int src_h) {
  subsample1<unsigned short>(tex, dst, dst_w, dst_h, dst_pitch, src_w, src_h);
}

extern "C" __global__ void Subsample_Bilinear_ushort2(cudaTextureObject_t tex, ushort2* dst, int dst_w, int dst_h,
                                                      int dst_pitch, int src_w, int src_h) {
  subsample2<ushort2, unsigned short>(tex, dst, dst_w, dst_h, dst_pitch, src_w, src_h);
}
