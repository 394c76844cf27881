// 8-bit <-> 16-bit samples: a 16-bit sample carries the 8-bit value in its high byte. One launch
// converts `rows` rows of `width` samples, both planes of a picture at once.
#include "kernel_common.cuh"

extern "C" __global__ void uint8_to_uint16(const uint8_t* src, uint8_t* dst, int src_pitch, int dst_pitch, int width,
                                           int rows) {
  const int x = thread_x();
  const int y = thread_y();
  if (x >= width || y >= rows)
    return;
  const uint8_t v = ld(plane_row<uint8_t>(src, src_pitch, y) + x);
  st(plane_row<uint16_t>(dst, dst_pitch, y) + x, static_cast<uint16_t>(v << 8));
}

extern "C" __global__ void uint16_to_uint8(const uint8_t* src, uint8_t* dst, int src_pitch, int dst_pitch, int width,
                                           int rows) {
  const int x = thread_x();
  const int y = thread_y();
  if (x >= width || y >= rows)
    return;
  const uint16_t v = ld(plane_row<uint16_t>(src, src_pitch, y) + x);
  st(plane_row<uint8_t>(dst, dst_pitch, y) + x, static_cast<uint8_t>(v >> 8));
}
