// Surface access for CPU twins of kernels that read and write CUDA arrays through surface
// objects (the arrays of mapped EGL frames).
#pragma once

#include <cstddef>

namespace cuda_twin {

// Address of the `size` bytes at byte column x, row y of surface `surf`, or null after a
// recorded violation (unknown surface, or a region outside its array).
[[nodiscard]] void* surface_address(unsigned long long surf, int x, int y, size_t size);

}  // namespace cuda_twin
