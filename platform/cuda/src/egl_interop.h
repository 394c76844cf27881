// CUDA arrays behind mapped EGL images, for the copy entries of memory.cc.
#pragma once

#include <cuda.h>

#include <cstddef>
#include <cstdint>

namespace standin {

// The bytes of array `a` at byte column x, row y, for a copy of `width` bytes over `rows`
// rows: its address and row pitch. False (and a recorded violation) when the array is unknown
// or the region leaves it. State mutex held.
bool array_region_locked(CUarray a, size_t x, size_t y, size_t width, size_t rows, uintptr_t* start,
                         size_t* pitch);

}  // namespace standin
