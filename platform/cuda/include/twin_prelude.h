// Lets a CUDA kernel source compile as plain C++ into the CPU twin that the stand-in runs.
//
// The stand-in runs a launch thread by thread with these indices set; every load, store and
// texture fetch of a twin goes through the registry's bounds check, so a kernel that strays
// outside its allocations is reported instead of corrupting memory.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#define __global__
#define __device__ inline
#define __forceinline__

struct TwinDim3 {
  unsigned int x = 1, y = 1, z = 1;
};

extern thread_local TwinDim3 threadIdx;
extern thread_local TwinDim3 blockIdx;
extern thread_local TwinDim3 blockDim;
extern thread_local TwinDim3 gridDim;

struct uchar2 {
  unsigned char x, y;
};
struct ushort2 {
  unsigned short x, y;
};
using cudaTextureObject_t = unsigned long long;

namespace cuda_twin {
// False (and a recorded violation) unless [p, p + size) lies inside one live allocation.
bool check_access(const void* p, size_t size, bool write);
// Address of the texel a fetch at (x, y) reads, or null after a recorded violation.
const void* texel_address(cudaTextureObject_t tex, float x, float y, size_t texel_size);
}  // namespace cuda_twin

template <class T>
inline T ld(const T* p) {
  if (!cuda_twin::check_access(p, sizeof(T), false))
    return T{};
  return *p;
}

template <class T>
inline void st(T* p, T v) {
  if (cuda_twin::check_access(p, sizeof(T), true))
    *p = v;
}

template <class T>
inline T tex2D(cudaTextureObject_t tex, float x, float y) {
  const void* p = cuda_twin::texel_address(tex, x, y, sizeof(T));
  return p != nullptr ? *static_cast<const T*>(p) : T{};
}
