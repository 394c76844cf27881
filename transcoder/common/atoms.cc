/*
 * Defines the runtime's atom handles and fills them from one list.
 */
#include "atoms.h"

NIF_DEFINE_ATOMS(TC_RUNTIME_ATOMS)

void runtime_make_atoms(ErlNifEnv* env) {
  nif_make_atoms(env, TC_RUNTIME_ATOMS);
}
