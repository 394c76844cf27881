// Shared by every kernel source. nvcc compiles the kernels to the PTX the library ships; the
// tests compile the same text as C++ into CPU twins for the CUDA stand-in, whose prelude (on the
// test side) comes first and brings its own bounds-checked ld/st.
#pragma once

#ifdef __CUDACC__
#include <stdint.h>

template <class T>
__device__ __forceinline__ T ld(const T* p) {
  return *p;
}
template <class T>
__device__ __forceinline__ void st(T* p, T v) {
  *p = v;
}
#elif !defined(TC_CPU_TWIN)
#error "kernel sources compile as C++ only as CPU twins, after the twins' prelude"
#endif

// Global thread coordinates of a 2-D launch.
__device__ __forceinline__ int thread_x() { return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); }
__device__ __forceinline__ int thread_y() { return static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y); }

// Row `y` of a plane whose rows are `pitch` bytes apart, as samples of type T.
template <class T>
__device__ __forceinline__ T* plane_row(uint8_t* base, int pitch, int y) {
  return reinterpret_cast<T*>(base + static_cast<size_t>(y) * static_cast<size_t>(pitch));
}
template <class T>
__device__ __forceinline__ const T* plane_row(const uint8_t* base, int pitch, int y) {
  return reinterpret_cast<const T*>(base + static_cast<size_t>(y) * static_cast<size_t>(pitch));
}

// BT.601 limited-range conversion of one RGB pixel, as the input and overlay kernels share it.
__device__ __forceinline__ int rgb_to_y(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
__device__ __forceinline__ int rgb_to_u(int r, int g, int b) { return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128; }
__device__ __forceinline__ int rgb_to_v(int r, int g, int b) { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }
