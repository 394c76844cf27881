// CPU twins of crop.cu, run by the CUDA stand-in when a module of that PTX is launched.
#include "twin_prelude.h"

#include "crop.cu"

TC_TWIN(crop_nv12_nv12);
TC_TWIN(crop_p016_p016);
