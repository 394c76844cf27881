// Shared by the compositor's kernels. nvcc compiles them to the PTX the library carries; the
// tests compile the same text as C++ into CPU twins for the CUDA stand-in, whose surface
// prelude (test side) comes first. Every plane is a surface addressed by byte column.
#pragma once

#ifdef __CUDACC__
#include <stdint.h>
#elif !defined(TC_CPU_TWIN)
#error "kernel sources compile as C++ only as CPU twins, after the twins' prelude"
#endif

typedef unsigned long long surface_t;

__device__ __forceinline__ int thread_x() { return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); }
__device__ __forceinline__ int thread_y() { return static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y); }

// Sample layouts. 8-bit samples are bytes; 16-bit ones carry their value in the top bits.
struct Bits8 {
  typedef unsigned char luma_t;
  typedef uchar2 pair_t;
  static const int kBytes = 1;
  static const int kShift = 0;  // to an 8-bit value
};
struct Bits16 {
  typedef unsigned short luma_t;
  typedef ushort2 pair_t;
  static const int kBytes = 2;
  static const int kShift = 8;
};

template <class B>
__device__ __forceinline__ int read_luma(surface_t s, int x, int y) {
  return surf2Dread<typename B::luma_t>(s, x * B::kBytes, y);
}
template <class B>
__device__ __forceinline__ void read_pair(surface_t s, int x, int y, int* u, int* v) {
  const typename B::pair_t p = surf2Dread<typename B::pair_t>(s, x * 2 * B::kBytes, y);
  *u = p.x;
  *v = p.y;
}
template <class B>
__device__ __forceinline__ void write_luma(surface_t s, int x, int y, int value) {
  surf2Dwrite(static_cast<typename B::luma_t>(value), s, x * B::kBytes, y);
}

// Destination layouts: where luma and chroma go. Planar pictures are 8-bit.
struct Planar8 {
  typedef Bits8 bits;
  __device__ static void chroma(surface_t c1, surface_t c2, int x, int y, int u, int v) {
    surf2Dwrite(static_cast<unsigned char>(u), c1, x, y);
    surf2Dwrite(static_cast<unsigned char>(v), c2, x, y);
  }
  __device__ static void read_chroma(surface_t c1, surface_t c2, int x, int y, int* u, int* v) {
    *u = surf2Dread<unsigned char>(c1, x, y);
    *v = surf2Dread<unsigned char>(c2, x, y);
  }
};
template <class B>
struct SemiPlanar {
  typedef B bits;
  __device__ static void chroma(surface_t c1, surface_t, int x, int y, int u, int v) {
    typename B::pair_t p;
    p.x = static_cast<typename B::luma_t>(u);
    p.y = static_cast<typename B::luma_t>(v);
    surf2Dwrite(p, c1, x * 2 * B::kBytes, y);
  }
  __device__ static void read_chroma(surface_t c1, surface_t, int x, int y, int* u, int* v) {
    read_pair<B>(c1, x, y, u, v);
  }
};
typedef SemiPlanar<Bits8> Nv12;
typedef SemiPlanar<Bits16> P016;

// A sample moved between depths: 8 to 16 bits shifts left, 16 to 8 shifts right.
template <class From, class To>
__device__ __forceinline__ int convert(int v) {
  return From::kShift == To::kShift ? v : (From::kShift > To::kShift ? v >> 8 : v << 8);
}

// The sum of four samples as one sample of the destination depth.
template <class From, class To>
__device__ __forceinline__ int mean4(int sum) {
  if (From::kShift == To::kShift)
    return (sum + 2) >> 2;
  if (From::kShift > To::kShift)
    return (sum + 2) >> 10;
  return (sum << 6) + 128;
}
