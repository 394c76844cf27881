// CPU twins of resize.cu, run by the CUDA stand-in when a module of that PTX is launched.
#include "twin_prelude.h"

#include "resize.cu"

TC_TWIN(Subsample_Bilinear_uchar);
TC_TWIN(Subsample_Bilinear_uchar2);
TC_TWIN(Subsample_Bilinear_ushort);
TC_TWIN(Subsample_Bilinear_ushort2);
