// CPU twins of the compositor's overlay.cu, run by the CUDA stand-in.
#include "cuegl_twin_prelude.h"

#include "overlay.cu"

TC_TWIN(blend_rgba_nv12);
TC_TWIN(blend_rgba_p016);
TC_TWIN(blend_rgba_yuv420p);
