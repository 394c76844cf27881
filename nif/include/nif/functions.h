// A module's function table is one X-macro list of (name, arity, flags) in its header; the same
// list declares the functions and fills the ErlNifFunc array:
//
//   #define MYMOD_NIFS(X) X(open0, 1, nif::kDirtyCpu) X(read0, 2, nif::kNormal)
//   MYMOD_NIFS(NIF_DECLARE_FUNCTION)                          // in the header
//   ErlNifFunc funcs[] = {MYMOD_NIFS(NIF_FUNCTION_ENTRY)};    // in the entry file
//
// A name listed with several arities is one C function (declared once per arity, which is
// harmless).
#pragma once

#include <erl_nif.h>

namespace nif {
inline constexpr unsigned kNormal = 0;
inline constexpr unsigned kDirtyCpu = ERL_NIF_DIRTY_JOB_CPU_BOUND;
inline constexpr unsigned kDirtyIo = ERL_NIF_DIRTY_JOB_IO_BOUND;
}  // namespace nif

#define NIF_DECLARE_FUNCTION(name, arity, flags) \
  ERL_NIF_TERM name(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
#define NIF_FUNCTION_ENTRY(name, arity, flags) {#name, arity, name, flags},
