// Logo layers of encoder handles: set_logo0, scale_logo0 and remove_logo0.
#pragma once

#include <erl_nif.h>

ERL_NIF_TERM l4t2_logo_setup(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM l4t2_logo_scale(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM l4t2_logo_remove(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
