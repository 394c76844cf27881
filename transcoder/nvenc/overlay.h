// Logos and burned-in layers of an NVENC encoder: up to two PNG logos (A on the input picture,
// B on the encoded one) and one RGBA layer drawn by a libavfilter graph, blended on the GPU.
#pragma once

#include <cstdint>

#include "gpu_texture.h"

struct EncoderContext;

// The pipeline's two hooks, run by the encoder's worker with the GPU's context pushed. Failures
// are logged and the picture goes on without that overlay.
//
// The picture to crop and scale: `input` itself, or with logo A a copy of it carrying the logo,
// so the caller's picture (a decoder's pool texture, or a frame shared with other encoders, or
// the frame-rate converter's previous picture) is never drawn on.
const CuTexture& nvenc_overlay_input(EncoderContext* c, const CuTexture& input);
// Logo B, then the burn-in layer for `pts`, onto the surface.
void nvenc_overlay_output(EncoderContext* c, const CuTexture& surface, int64_t pts);

// Frees every overlay; the GPU's context must be pushed. Reconfiguration and destruction call it.
void nvenc_overlays_free(EncoderContext* c);
