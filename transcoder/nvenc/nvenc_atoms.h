// Atoms of module "nvenc" beyond the runtime's own (transcoder/common/atoms.h); the load hook
// creates both sets. Error steps and reasons are made from their text when a reply is built.
#pragma once

#include <erl_nif.h>

#include "atoms.h"

// X(handle suffix, text)
#define NVENC_ATOMS(X)                                                                           \
  X(nvenc, "nvenc") X(deviceid, "deviceid") X(too_big, "too_big") X(full, "full")              \
  X(decoder, "decoder") X(encoder, "encoder") X(not_implemented, "not_implemented")           \
  X(enomem, "enomem")

#define NVENC_DECLARE_ATOM(name, text) extern ERL_NIF_TERM atm_##name;
NVENC_ATOMS(NVENC_DECLARE_ATOM)
#undef NVENC_DECLARE_ATOM

void nvenc_make_atoms(ErlNifEnv* env);
