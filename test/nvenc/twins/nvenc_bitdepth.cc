// CPU twins of bitdepth.cu, run by the CUDA stand-in when a module of that PTX is launched.
#include "twin_prelude.h"

#include "bitdepth.cu"

TC_TWIN(uint8_to_uint16);
TC_TWIN(uint16_to_uint8);
