// Lets a CUDA kernel source compile as plain C++ into the CPU twin that the CUDA stand-in runs.
// A twin source includes this first, then one kernel file, then registers its kernels with
// TC_TWIN.
//
// The stand-in runs a launch thread by thread and hands each call its place in the grid; every
// load, store and texture fetch of a twin goes through the stand-in's bounds check, so a kernel
// that strays outside its allocations is reported instead of corrupting memory.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "cuda_twin.h"

#define TC_CPU_TWIN 1
#define __global__
#define __device__ inline
#define __forceinline__

using TwinDim3 = cuda_twin::Dim3;

inline thread_local TwinDim3 threadIdx;
inline thread_local TwinDim3 blockIdx;
inline thread_local TwinDim3 blockDim;
inline thread_local TwinDim3 gridDim;

struct uchar2 {
  unsigned char x, y;
};
struct ushort2 {
  unsigned short x, y;
};
using cudaTextureObject_t = unsigned long long;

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

namespace twin_detail {

template <class... A, size_t... I>
void invoke_with(void (*kernel)(A...), void** params, std::index_sequence<I...>) {
  kernel(*static_cast<A*>(params[I])...);
}

template <class... A>
cuda_twin::Twin make_twin(const char* name, void (*kernel)(A...)) {
  cuda_twin::Twin t;
  t.name = name;
  t.kernel = reinterpret_cast<cuda_twin::AnyKernel>(kernel);
  t.invoke = [](cuda_twin::AnyKernel k, void** params, const cuda_twin::ThreadPlace& place) {
    threadIdx = place.thread;
    blockIdx = place.block;
    blockDim = place.block_dim;
    gridDim = place.grid_dim;
    invoke_with(reinterpret_cast<void (*)(A...)>(k), params, std::index_sequence_for<A...>{});
  };
  t.param_sizes = {sizeof(A)...};
  return t;
}

struct Registrar {
  explicit Registrar(cuda_twin::Twin twin) { cuda_twin::register_twin(std::move(twin)); }
};

}  // namespace twin_detail

#define TC_TWIN(kernel) \
  static const twin_detail::Registrar twin_registrar_##kernel{twin_detail::make_twin(#kernel, &kernel)}
