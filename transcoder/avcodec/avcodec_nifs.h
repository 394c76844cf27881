// Native functions of module "avcodec", one group per source file.
#pragma once

#include <erl_nif.h>

#define AVCODEC_NIF(name) ERL_NIF_TERM name(ErlNifEnv* env, [[maybe_unused]] int argc, [[maybe_unused]] const ERL_NIF_TERM argv[])

// decoder.cc
AVCODEC_NIF(init_decoder0_nif);
AVCODEC_NIF(decode0_nif);
// encoder.cc
AVCODEC_NIF(init_encoder0_nif);
AVCODEC_NIF(encode0_nif);
AVCODEC_NIF(flush_encoder0_nif);
// asplit.cc
AVCODEC_NIF(init_asplitter0_nif);
AVCODEC_NIF(asplit0_nif);
// overlay.cc
AVCODEC_NIF(set_logo_bin0);
AVCODEC_NIF(remove_logo_bin0);
AVCODEC_NIF(set_burn0);
AVCODEC_NIF(burn_text0);
// draw.cc
AVCODEC_NIF(draw_char0_nif);
AVCODEC_NIF(draw_mask0_nif);
