// Characters (8x8 glyphs rendered by the host) and filled boxes on the host's I420 pictures.
// Both native functions write into the caller's binary in place, after checking that every byte
// they touch lies inside it.
#include "draw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "atoms.h"
#include "avcodec_nifs.h"
#include "nif/args.h"
#include "terms.h"

namespace {

inline constexpr int kGlyphRows = 8;
inline constexpr int64_t kGlyphRowBytes = 8;

int64_t floor_div8(int64_t v) { return v >= 0 ? v / 8 : -((-v + 7) / 8); }

int64_t glyph_row_offset(int64_t origin, int row, int stride) {
  return origin + kGlyphRowBytes * floor_div8(static_cast<int64_t>(row) * stride);
}

int64_t glyph_origin(int x, int y, int stride) {
  return static_cast<int64_t>(x) + static_cast<int64_t>(y) * stride;
}

// The box frog_draw_mask fills, after moving and trimming it against the picture.
struct Box {
  int64_t x, y, w, h;
};

Box clamp_box(int x, int y, int w, int h, int width, int height) {
  Box b{std::max(x, 0), std::max(y, 0), w, h};
  if (b.x + b.w >= width)
    b.w = width - b.x - 1;
  if (b.y + b.h >= height)
    b.h = height - b.y - 1;
  return b;
}

void fill_rect(uint8_t* plane, int64_t row_length, int64_t x, int64_t y, int64_t w, int64_t h, uint8_t value) {
  for (int64_t row = y; row < y + h; ++row)
    std::memset(plane + row * row_length + x, value, static_cast<size_t>(w));
}

}  // namespace

bool glyph_fits(int x, int y, int stride, size_t size) {
  const int64_t origin = glyph_origin(x, y, stride);
  for (int r = 0; r < kGlyphRows; ++r) {
    const int64_t at = glyph_row_offset(origin, r, stride);
    if (at < 0 || at + kGlyphRowBytes > static_cast<int64_t>(size))
      return false;
  }
  return true;
}

void frog_draw_8x8(const uint8_t* glyph, int x, int y, uint8_t* buffer, int stride) {
  const int64_t origin = glyph_origin(x, y, stride);
  for (int r = 0; r < kGlyphRows; ++r) {
    uint8_t* dst = buffer + glyph_row_offset(origin, r, stride);
    const uint8_t* src = glyph + r * kGlyphRowBytes;
    for (int k = 0; k < kGlyphRowBytes; ++k)
      dst[k] |= src[k];
  }
}

bool i420_fits(int width, int height, size_t size) {
  if (width <= 0 || height <= 0)
    return true;
  const int64_t luma = static_cast<int64_t>(width) * height;
  const int64_t chroma = static_cast<int64_t>(width / 2) * (height / 2);
  return luma + 2 * chroma <= static_cast<int64_t>(size);
}

void frog_draw_mask(int luma, int x, int y, int w, int h, uint8_t* buffer, int width, int height) {
  const Box b = clamp_box(x, y, w, h, width, height);
  if (b.w <= 0 || b.h <= 0)
    return;
  fill_rect(buffer, width, b.x, b.y, b.w, b.h, static_cast<uint8_t>(luma & 0xff));

  const int64_t chroma_row = width / 2;
  const int64_t chroma_plane = chroma_row * (height / 2);
  uint8_t* u = buffer + static_cast<int64_t>(width) * height;
  uint8_t* v = u + chroma_plane;
  fill_rect(u, chroma_row, b.x / 2, b.y / 2, b.w / 2, b.h / 2, kMaskChroma);
  fill_rect(v, chroma_row, b.x / 2, b.y / 2, b.w / 2, b.h / 2, kMaskChroma);
}

namespace {

// Reads arguments first..last (numbered from 1, as the error reasons count them) as integers.
bool get_int_args(ErlNifEnv* env, const ERL_NIF_TERM argv[], int first, int last, int* out, ERL_NIF_TERM* err) {
  for (int n = first; n <= last; ++n) {
    if (!nif::read_into(env, argv[n - 1], &out[n - first])) {
      char reason[32];
      std::snprintf(reason, sizeof reason, "%d_arg_must_be_int", n);
      *err = error_reply(env, reason);
      return false;
    }
  }
  return true;
}

}  // namespace

// draw_char0_nif(Frame, X, Y, Stride, H, Glyph): H is checked but not used.
AVCODEC_NIF(draw_char0_nif) {
  ErlNifBinary frame;
  if (!nif::read_into(env, argv[0], &frame))
    return error_reply(env, "1_arg_must_be_binary");
  int xysh[4];
  ERL_NIF_TERM err;
  if (!get_int_args(env, argv, 2, 5, xysh, &err))
    return err;
  ErlNifBinary glyph;
  if (!nif::read_into(env, argv[5], &glyph))
    return error_reply(env, "6_arg_must_be_binary");
  if (glyph.size != kGlyphBytes)
    return error_reply(env, "6_arg_must_have_size_8x8_bytes");
  const int x = xysh[0], y = xysh[1], stride = xysh[2];
  if (!glyph_fits(x, y, stride, frame.size))
    return error_reply(env, "glyph_outside_frame");
  frog_draw_8x8(glyph.data, x, y, frame.data, stride);
  return atm_ok;
}

// draw_mask0_nif(Frame, X, Y, W, H, Width, Height, Luma)
AVCODEC_NIF(draw_mask0_nif) {
  ErlNifBinary frame;
  if (!nif::read_into(env, argv[0], &frame))
    return error_reply(env, "1_arg_must_be_binary");
  int a[7];
  ERL_NIF_TERM err;
  if (!get_int_args(env, argv, 2, 8, a, &err))
    return err;
  const int x = a[0], y = a[1], w = a[2], h = a[3], width = a[4], height = a[5], luma = a[6];
  if (!i420_fits(width, height, frame.size))
    return error_reply(env, "frame_smaller_than_picture");
  frog_draw_mask(luma, x, y, w, h, frame.data, width, height);
  return atm_ok;
}
