#include "avcodec_atoms.h"

#define AVCODEC_DEFINE_ATOM(name, text) ERL_NIF_TERM atm_##name;
AVCODEC_ATOMS(AVCODEC_DEFINE_ATOM)
#undef AVCODEC_DEFINE_ATOM

void avcodec_make_atoms(ErlNifEnv* env) {
  runtime_make_atoms(env);
#define AVCODEC_MAKE_ATOM(name, text) atm_##name = enif_make_atom(env, text);
  AVCODEC_ATOMS(AVCODEC_MAKE_ATOM)
#undef AVCODEC_MAKE_ATOM
}
