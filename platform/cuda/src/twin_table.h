// The stand-in's table of CPU twins, filled by the twin libraries it loads.
#pragma once

#include <string>

#include "cuda_twin.h"

namespace standin {

// Loads each library TC_CUDA_TWINS names (colon-separated paths), once per process; a library
// that fails to load is recorded as a violation, so its kernels' modules then fail to load.
void load_twin_libraries();

// The twin of kernel `name`, or null. Twins are never removed, so the pointer stays valid.
[[nodiscard]] const cuda_twin::Twin* find_twin(const std::string& name);

}  // namespace standin
