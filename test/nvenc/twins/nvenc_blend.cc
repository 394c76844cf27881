// CPU twins of blend.cu, run by the CUDA stand-in when a module of that PTX is launched.
#include "twin_prelude.h"

#include "blend.cu"

TC_TWIN(blend_rgba_nv12);
TC_TWIN(blend_rgba_p016);
TC_TWIN(blend_nv12);
TC_TWIN(blend_p016);
