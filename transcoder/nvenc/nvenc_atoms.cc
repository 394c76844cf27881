#include "nvenc_atoms.h"

#define NVENC_DEFINE_ATOM(name, text) ERL_NIF_TERM atm_##name;
NVENC_ATOMS(NVENC_DEFINE_ATOM)
#undef NVENC_DEFINE_ATOM

void nvenc_make_atoms(ErlNifEnv* env) {
  runtime_make_atoms(env);
#define NVENC_MAKE_ATOM(name, text) atm_##name = enif_make_atom(env, text);
  NVENC_ATOMS(NVENC_MAKE_ATOM)
#undef NVENC_MAKE_ATOM
}
