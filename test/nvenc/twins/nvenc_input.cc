// CPU twins of input.cu, run by the CUDA stand-in when a module of that PTX is launched.
#include "twin_prelude.h"

#include "input.cu"

TC_TWIN(uyvy2nv12);
TC_TWIN(argb_nv12);
TC_TWIN(v210_nv12);
