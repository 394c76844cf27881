// The deinterlacer on NV12 NvBuffers: resource "yadif_l4t2_resource", one thread "YADIF".
#pragma once

#include <erl_nif.h>

bool l4t2_yadif_open_type(ErlNifEnv* env);
ERL_NIF_TERM init_yadif0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM call_yadif0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM release_yadif0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
