// Native functions of module "avcodec": the module's function table, one list.
#pragma once

#include <erl_nif.h>

#include "nif/functions.h"

#define AVCODEC_NIF(name) ERL_NIF_TERM name(ErlNifEnv* env, [[maybe_unused]] int argc, [[maybe_unused]] const ERL_NIF_TERM argv[])

// X(name, arity, flags), in table order. Functions listed with two arities are one C function.
#define AVCODEC_NIFS(X)                                                                           \
  X(nif_loaded, 0, nif::kNormal)                                                                  \
  X(set_loglevel0, 1, nif::kNormal)                                                               \
  X(enable_ffmpeg_logs0, 1, nif::kNormal)                                                         \
  X(set_logger_pid0, 1, nif::kNormal)                                                             \
  X(init_decoder0_nif, 3, nif::kDirtyCpu)        /* decoder.cc */                                 \
  X(init_encoder0_nif, 2, nif::kDirtyCpu)        /* encoder.cc */                                 \
  X(init_encoder0_nif, 3, nif::kDirtyCpu)                                                         \
  X(init_asplitter0_nif, 1, nif::kDirtyCpu)      /* asplit.cc */                                  \
  X(decode0_nif, 4, nif::kNormal)                                                                 \
  X(encode0_nif, 6, nif::kNormal)                                                                 \
  X(asplit0_nif, 3, nif::kNormal)                                                                 \
  X(flush_encoder0_nif, 1, nif::kDirtyCpu)                                                        \
  X(draw_char0_nif, 6, nif::kNormal)             /* draw.cc */                                    \
  X(draw_mask0_nif, 8, nif::kNormal)                                                              \
  X(set_logo_bin0, 6, nif::kDirtyCpu)            /* overlay.cc */                                 \
  X(remove_logo_bin0, 5, nif::kDirtyCpu)                                                          \
  X(set_burn0, 2, nif::kDirtyCpu)                                                                 \
  X(burn_text0, 3, nif::kDirtyCpu)                                                                \
  X(close0_nif, 1, nif::kNormal)

AVCODEC_NIFS(NIF_DECLARE_FUNCTION)
