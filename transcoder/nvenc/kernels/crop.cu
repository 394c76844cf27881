// Cut a rectangle out of a 4:2:0 semi-planar picture. The launcher keeps the rectangle inside
// the source and its left and top even, so a chroma pair is never split.
#include "kernel_common.cuh"

template <class S>
__device__ __forceinline__ void crop_semiplanar(uint8_t* dst, int dst_pitch, int width, int height, const uint8_t* src,
                                                int src_pitch, int src_height, int left, int top) {
  const int x = thread_x();
  const int y = thread_y();
  if (x >= width || y >= height)
    return;
  st(plane_row<S>(dst, dst_pitch, y) + x, ld(plane_row<S>(src, src_pitch, y + top) + x + left));
  if (y < height / 2) {
    const S* src_chroma = plane_row<S>(src, src_pitch, src_height + y + top - top / 2);
    st(plane_row<S>(dst, dst_pitch, height + y) + x, ld(src_chroma + x + left));
  }
}

extern "C" __global__ void crop_nv12_nv12(uint8_t* dst, int dst_pitch, int width, int height, const uint8_t* src,
                                          int src_pitch, int src_height, int left, int top) {
  crop_semiplanar<uint8_t>(dst, dst_pitch, width, height, src, src_pitch, src_height, left, top);
}

extern "C" __global__ void crop_p016_p016(uint8_t* dst, int dst_pitch, int width, int height, const uint8_t* src,
                                          int src_pitch, int src_height, int left, int top) {
  crop_semiplanar<uint16_t>(dst, dst_pitch, width, height, src, src_pitch, src_height, left, top);
}
