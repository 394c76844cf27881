// Native functions of module "dvb_dektec": the function table, one list.
#pragma once

#include <erl_nif.h>

#include "nif/functions.h"

// X(name, arity, flags), in table order.
#define DVB_NIFS(X)                      \
  X(nif_loaded, 0, nif::kNormal)         \
  X(dt_input_list0, 0, nif::kDirtyIo)    \
  X(dt_start_input0, 1, nif::kDirtyIo)   \
  X(dt_stop_input0, 1, nif::kDirtyIo)    \
  X(dt_request_read0, 2, nif::kNormal)   \
  X(dt_input_status0, 1, nif::kDirtyIo)

DVB_NIFS(NIF_DECLARE_FUNCTION)
