// CPU twins of chroma.cu, run by the CUDA stand-in when a module of that PTX is launched.
#include "twin_prelude.h"

#include "chroma.cu"

TC_TWIN(interleaveChroma);
