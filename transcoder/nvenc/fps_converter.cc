#include "fps_converter.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <new>

// Ticks of the 90 kHz clock in `n` grid intervals of den/num seconds, rounded to nearest.
static int64_t grid_ticks(int64_t n, int num, int den) {
  return av_rescale_rnd(n, int64_t{90000} * den, num, AV_ROUND_NEAR_INF);
}

int64_t FpsClock::delta(int64_t pts, int64_t* out_pts) {
  if (num < 1 || den < 1) {
    if (base_pts == kNoPts) {
      base_pts = pts;
      *out_pts = pts;
      return 1;
    }
    base_pts = kNoPts;
    return 0;
  }
  auto start = [&] {
    base_pts = pts;
    emitted = 0;
    *out_pts = pts;
    return int64_t{1};
  };
  if (base_pts == kNoPts)
    return start();
  // A gap of more than four intervals (or a step back) starts a new run at this picture
  // instead of filling the gap with a burst of repeats.
  const int64_t limit = grid_ticks(4, num, den);
  if (pts < base_pts || pts - base_pts > grid_ticks(emitted, num, den) + limit)
    return start();
  const int64_t expected = av_rescale_rnd(pts - base_pts, num, int64_t{90000} * den, AV_ROUND_NEAR_INF);
  const int64_t count = expected - emitted;
  if (count <= 0)
    return count;
  ++emitted;
  *out_pts = base_pts + grid_ticks(emitted, num, den);
  return count;
}

FpsConverter* nvenc_fps_alloc(DeviceSlot* slot, int num, int den, uint32_t width, uint32_t height, uint32_t depth) {
  auto* c = new (std::nothrow) FpsConverter();
  if (c == nullptr)
    return nullptr;
  c->slot = slot;
  c->clock.num = num;
  c->clock.den = den;
  if (width > 0 && height > 0 && cu_alloc_tex(&c->prev, width, height, depth, 0) != 0) {
    delete c;
    return nullptr;
  }
  return c;
}

void nvenc_fps_free(FpsConverter* converter) {
  if (converter == nullptr)
    return;
  cu_free_tex(&converter->prev);
  delete converter;
}

int64_t nvenc_fps_delta(FpsConverter* converter, int64_t pts, int64_t* out_pts) {
  return converter->clock.delta(pts, out_pts);
}

int nvenc_save_prev(FpsConverter* converter, const CuTexture& picture) {
  if (converter == nullptr)
    return 0;
  CuTexture& prev = converter->prev;
  if (prev.dptr == 0 || prev.width != picture.width || prev.height != picture.height || prev.depth != picture.depth) {
    CuTexture fresh;
    if (const int rc = cu_alloc_tex(&fresh, picture.width, picture.height, picture.depth, picture.bit_depth_minus8))
      return rc;
    cu_free_tex(&prev);
    prev = fresh;
  }
  return cu_copy_tex(picture, prev);
}
