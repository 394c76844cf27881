// Planar 4:2:0 chroma (U and V planes whose rows are half the staging pitch apart) to the
// interleaved chroma plane of NV12. Blocks walk the rows, threads walk groups of 4 pairs.
#include "kernel_common.cuh"

extern "C" __global__ void interleaveChroma(const uint8_t* u, const uint8_t* v, uint8_t* dst, int width, int height,
                                            int src_pitch, int dst_pitch) {
  const int rows = height / 2;
  const int pairs = width / 2;
  const int groups = (pairs + 3) / 4;  // the last group may be short: every pair is written
  const int half_pitch = src_pitch / 2;
  for (int r = static_cast<int>(blockIdx.x); r < rows; r += static_cast<int>(gridDim.x)) {
    const uint8_t* urow = plane_row<uint8_t>(u, half_pitch, r);
    const uint8_t* vrow = plane_row<uint8_t>(v, half_pitch, r);
    uint8_t* drow = plane_row<uint8_t>(dst, dst_pitch, r);
    for (int g = static_cast<int>(threadIdx.x); g < groups; g += static_cast<int>(blockDim.x)) {
      const int first = 4 * g;
      const int last = first + 4 < pairs ? first + 4 : pairs;
      for (int i = first; i < last; ++i) {
        st(drow + 2 * i, ld(urow + i));
        st(drow + 2 * i + 1, ld(vrow + i));
      }
    }
  }
}
