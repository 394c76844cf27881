#include "avcodec_atoms.h"

NIF_DEFINE_ATOMS(AVCODEC_ATOMS)

void avcodec_make_atoms(ErlNifEnv* env) {
  runtime_make_atoms(env);
  nif_make_atoms(env, AVCODEC_ATOMS);
}
