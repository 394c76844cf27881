// Drawing on 8-bit I420 pictures held in one buffer: Y plane of width * height bytes, then the
// U and V planes of (width / 2) * (height / 2) bytes each, rows without padding.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kGlyphBytes = 64;  // 8 rows of 8 luma bytes
inline constexpr uint8_t kMaskChroma = 127;

// Whether every byte frog_draw_8x8 writes for this origin and stride lies in a buffer of `size`.
bool glyph_fits(int x, int y, int stride, size_t size);

// ORs the 64 glyph bytes into the luma plane at (x, y). Rows advance in whole 8-byte words,
// so for a stride that is not a multiple of 8 row r lands at 8 * floor(r * stride / 8).
void frog_draw_8x8(const uint8_t* glyph, int x, int y, uint8_t* buffer, int stride);

// Whether an I420 picture of width x height fits in a buffer of `size` (a picture with no area
// is never drawn on, so it always fits).
bool i420_fits(int width, int height, size_t size);

// Fills a box with luma & 0xff and its chroma with kMaskChroma. A negative origin moves the box
// to the edge; a box reaching the right or bottom edge stops one pixel short of it.
void frog_draw_mask(int luma, int x, int y, int w, int h, uint8_t* buffer, int width, int height);
