// Atoms of module "nvenc" beyond the runtime's own (transcoder/common/atoms.h); the load hook
// creates both sets. Error steps and reasons are made from their text when a reply is built.
#pragma once

#include <erl_nif.h>

#include "nif/atoms.h"

#include "atoms.h"

// X(handle suffix, text)
#define NVENC_ATOMS(X)                                                                           \
  X(nvenc, "nvenc") X(deviceid, "deviceid") X(too_big, "too_big") X(full, "full")              \
  X(decoder, "decoder") X(encoder, "encoder") X(not_implemented, "not_implemented")           \
  X(enomem, "enomem")

NIF_DECLARE_ATOMS(NVENC_ATOMS)

void nvenc_make_atoms(ErlNifEnv* env);
