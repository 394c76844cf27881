#include "atoms.h"

#define TC_DEFINE_ATOM(name, text) ERL_NIF_TERM atm_##name;
TC_RUNTIME_ATOMS(TC_DEFINE_ATOM)
#undef TC_DEFINE_ATOM

void runtime_make_atoms(ErlNifEnv* env) {
#define TC_MAKE_ATOM(name, text) atm_##name = enif_make_atom(env, text);
  TC_RUNTIME_ATOMS(TC_MAKE_ATOM)
#undef TC_MAKE_ATOM
}
