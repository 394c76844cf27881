// What a CPU twin of a kernel needs from the CUDA driver stand-in, and nothing more: a way to
// register itself, and the checked access to device memory and textures its loads, stores and
// fetches go through. The kernels' owner writes the twins (and their prelude) on its test side;
// a library of twins is loaded into the driver through TC_CUDA_TWINS (see README.md).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cuda_twin {

struct Dim3 {
  unsigned int x = 1, y = 1, z = 1;
};

// Where one thread of a launch stands in the grid.
struct ThreadPlace {
  Dim3 thread;
  Dim3 block;
  Dim3 block_dim;
  Dim3 grid_dim;
};

using AnyKernel = void (*)();

// One kernel: the stand-in runs `invoke` once per thread of a launch. `param_sizes` must equal
// the sizes the PTX entry of the same name declares, else the module does not load.
struct Twin {
  std::string name;
  AnyKernel kernel = nullptr;
  void (*invoke)(AnyKernel kernel, void** params, const ThreadPlace& place) = nullptr;
  std::vector<size_t> param_sizes;
};

// A later twin of the same name replaces the earlier one.
void register_twin(Twin twin);

// False (and a recorded violation) unless [p, p + size) lies inside one live allocation.
[[nodiscard]] bool check_access(const void* p, size_t size, bool write);
// Address of the texel a fetch at (x, y) reads, or null after a recorded violation.
[[nodiscard]] const void* texel_address(unsigned long long tex, float x, float y, size_t texel_size);

}  // namespace cuda_twin
