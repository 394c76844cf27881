// Native functions of module "dektec_matrix_out": the function table, one list.
#pragma once

#include <erl_nif.h>

#include "nif/functions.h"

// X(name, arity, flags), in table order.
#define MX_OUT_NIFS(X)                  \
  X(nif_loaded, 0, nif::kNormal)        \
  X(attach0, 2, nif::kDirtyCpu)         \
  X(set_config0, 2, nif::kDirtyCpu)     \
  X(push_video0, 4, nif::kDirtyCpu)     \
  X(push_audio0, 4, nif::kDirtyCpu)     \
  X(start0, 1, nif::kDirtyCpu)          \
  X(stop0, 1, nif::kDirtyCpu)           \
  X(destroy0, 1, nif::kDirtyCpu)        \
  X(stats0, 1, nif::kDirtyCpu)

MX_OUT_NIFS(NIF_DECLARE_FUNCTION)
