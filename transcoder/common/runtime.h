// Steps every transcoder library's load hook runs for the shared runtime.
#pragma once

#include <erl_nif.h>

#include "atoms.h"

inline void runtime_load(ErlNifEnv* env) { runtime_make_atoms(env); }
