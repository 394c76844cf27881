// The CPU-twin prelude for the compositor's kernels: the common prelude plus surface reads and
// writes, which go through the CUDA stand-in's bounds-checked surface lookup.
#pragma once

#include "twin_prelude.h"
#include "cuda_twin_surface.h"

struct uchar4 {
  unsigned char x, y, z, w;
};

template <class T>
inline T surf2Dread(unsigned long long surf, int x, int y) {
  const void* p = cuda_twin::surface_address(surf, x, y, sizeof(T));
  return p != nullptr ? *static_cast<const T*>(p) : T{};
}

template <class T>
inline void surf2Dwrite(T value, unsigned long long surf, int x, int y) {
  if (void* p = cuda_twin::surface_address(surf, x, y, sizeof(T)))
    *static_cast<T*>(p) = value;
}
