// Frame-rate converter of an encoder: puts the output on a fixed grid of num/den pictures per
// second starting at the first picture; inputs landing on a filled grid point are dropped, gaps
// are filled by repeating the previous input. Timestamps are in 1/90000 s.
#pragma once

#include <cstdint>

#include "device_slot.h"
#include "gpu_texture.h"

inline constexpr int64_t kNoPts = INT64_MIN;

// The grid arithmetic alone, without the GPU picture.
struct FpsClock {
  int num = 0;
  int den = 1;
  int64_t base_pts = kNoPts;
  int64_t emitted = 0;

  // Pictures to emit for an input at `pts`: above 1 repeats the previous input at *out_pts,
  // exactly 1 emits this input there, below 1 emits nothing more. Asked again after each emit.
  int64_t delta(int64_t pts, int64_t* out_pts);
};

struct FpsConverter {
  DeviceSlot* slot = nullptr;
  CuTexture prev;
  FpsClock clock;
};

// With the GPU context pushed; null when the picture store cannot be allocated.
FpsConverter* nvenc_fps_alloc(DeviceSlot* slot, int num, int den, uint32_t width, uint32_t height, uint32_t depth);
void nvenc_fps_free(FpsConverter* converter);
int64_t nvenc_fps_delta(FpsConverter* converter, int64_t pts, int64_t* out_pts);
// Keeps a copy of `picture` as the one that repeats; a converter of null does nothing.
int nvenc_save_prev(FpsConverter* converter, const CuTexture& picture);
