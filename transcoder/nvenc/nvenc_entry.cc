// Entry of module "nvenc" (NVENC 13.0 build or the legacy 7.1 build, by TC_NVENC_API).
#include "nvenc_nifs.h"

namespace {
ErlNifFunc nif_funcs[] = {NVENC_NIFS(NVENC_NIF_ENTRY)};
}  // namespace

ERL_NIF_INIT(nvenc, nif_funcs, nvenc_load, nullptr, nullptr, nvenc_unload)
