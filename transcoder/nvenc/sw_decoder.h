// Software decoding with upload: a libavcodec decoder whose pictures (optionally filtered on the
// host) are uploaded into NV12 textures that their frame handles own.
#pragma once

#include <erl_nif.h>

struct SoftwareDecoder;

// Frees the GPU side; the caller holds the GPU's context.
void sw_decoder_free_gpu(SoftwareDecoder* sw);

struct DecoderContext;
// The decode task of a software decoder.
ERL_NIF_TERM av_decode_video(ErlNifEnv* env, DecoderContext* ctx, int argc, const ERL_NIF_TERM argv[]);

// std::unique_ptr needs the whole type where the record is destroyed.
struct SoftwareDecoderDeleter {
  void operator()(SoftwareDecoder* sw) const;
};
