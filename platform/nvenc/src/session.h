// Entry points of the stand-in's encode sessions, one set per interface layout.
#pragma once

#include "nvenc_api.h"

namespace nvenc_standin {

template <int Api>
void fill_functions(nvenc_api::FunctionList* functions, bool with_reconfigure);

}  // namespace nvenc_standin
