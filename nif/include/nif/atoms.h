// Atom tables. A module lists its atoms once as an X-macro of (handle suffix, text); the list
// gives one `atm_<suffix>` handle per atom, all made in the load hook by one call:
//
//   #define MYMOD_ATOMS(X) X(ok, "ok") X(closed, "closed")
//   NIF_DECLARE_ATOMS(MYMOD_ATOMS)          // in the module's atoms header
//   NIF_DEFINE_ATOMS(MYMOD_ATOMS)           // in exactly one source file
//   nif_make_atoms(env, MYMOD_ATOMS);       // in the load hook (and the upgrade hook)
//
// Atoms are never collected, so making them again on a code upgrade is harmless.
#pragma once

#include <erl_nif.h>

#define NIF_ATOM_DECLARE_ONE_(name, text) extern ERL_NIF_TERM atm_##name;
#define NIF_ATOM_DEFINE_ONE_(name, text) ERL_NIF_TERM atm_##name;
#define NIF_ATOM_MAKE_ONE_(name, text) atm_##name = enif_make_atom(nif_atom_env_, text);

#define NIF_DECLARE_ATOMS(LIST) LIST(NIF_ATOM_DECLARE_ONE_)
#define NIF_DEFINE_ATOMS(LIST) LIST(NIF_ATOM_DEFINE_ONE_)
#define nif_make_atoms(env, LIST)            \
  do {                                       \
    ErlNifEnv* const nif_atom_env_ = (env);  \
    LIST(NIF_ATOM_MAKE_ONE_)                 \
  } while (0)
