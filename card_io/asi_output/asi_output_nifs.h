// Native functions of module "dektec_asi_out": the function table, one list.
#pragma once

#include <erl_nif.h>

#include "nif/functions.h"

// X(name, arity, flags), in table order.
#define ASI_OUT_NIFS(X)                  \
  X(dt_attach_output, 3, nif::kDirtyIo)  \
  X(dt_write, 2, nif::kDirtyCpu)         \
  X(dt_close, 1, nif::kDirtyIo)

ASI_OUT_NIFS(NIF_DECLARE_FUNCTION)
