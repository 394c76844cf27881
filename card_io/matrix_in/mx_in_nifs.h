// Native functions of module "dektec_matrix_in": the function table, one list.
#pragma once

#include <erl_nif.h>

#include "nif/functions.h"

// X(name, arity, flags), in table order.
#define MX_IN_NIFS(X)                         \
  X(nif_loaded, 0, nif::kNormal)              \
  X(list0, 0, nif::kDirtyCpu)                 \
  X(attach0, 2, nif::kDirtyCpu)               \
  X(init0, 2, nif::kDirtyCpu)                 \
  X(start0, 1, nif::kDirtyCpu)                \
  X(stop0, 1, nif::kDirtyCpu)                 \
  X(destroy0, 1, nif::kDirtyCpu)              \
  X(s337_frame_mode_unpack0, 3, nif::kNormal)

MX_IN_NIFS(NIF_DECLARE_FUNCTION)
