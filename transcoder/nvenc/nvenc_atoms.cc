#include "nvenc_atoms.h"

NIF_DEFINE_ATOMS(NVENC_ATOMS)

void nvenc_make_atoms(ErlNifEnv* env) {
  runtime_make_atoms(env);
  nif_make_atoms(env, NVENC_ATOMS);
}
