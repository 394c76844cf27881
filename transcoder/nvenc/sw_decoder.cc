// Software decoding with upload.
#include "sw_decoder.h"

#include "gpu_texture.h"
#include "terms.h"

struct SoftwareDecoder {
  CuTexture staging;
};

void SoftwareDecoderDeleter::operator()(SoftwareDecoder* sw) const { delete sw; }

void sw_decoder_free_gpu(SoftwareDecoder* sw) { cu_free_tex(&sw->staging); }

ERL_NIF_TERM av_decode_video(ErlNifEnv* env, int, const ERL_NIF_TERM[]) { return error_reply(env, "not_implemented"); }
