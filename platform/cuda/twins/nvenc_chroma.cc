// CPU twins of chroma.cu, run by the stand-in when a module of that PTX is launched.
#include "twin_registry.h"

#include "chroma.cu"

TC_TWIN(interleaveChroma);
