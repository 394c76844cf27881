// Atoms the runtime itself needs. Each library creates them from its load hook through
// runtime_make_atoms() before its own, so readers and term builders can compare through handles.
#pragma once

#include <erl_nif.h>

#include "nif/atoms.h"

// X(handle suffix, text)
#define TC_RUNTIME_ATOMS(X)                                                                  \
  X(ok, "ok") X(error, "error") X(ref, "ref") X(true, "true") X(false, "false")              \
  X(undefined, "undefined") X(string, "string") X(bad_option, "bad_option")                 \
  X(bad_value, "bad_value") X(bad_map, "bad_map") X(av_dict_set, "av_dict_set")             \
  X(worker_stopped, "worker_stopped") X(yuv, "yuv") X(frame, "frame")                       \
  X(keyframe, "keyframe") X(fps, "fps") X(num, "num") X(den, "den") X(align, "align")       \
  X(size, "size") X(strategy, "strategy") X(background, "background") X(blur, "blur")       \
  X(width, "width") X(height, "height") X(in_width, "in_width") X(in_height, "in_height")    \
  X(in_sar, "in_sar") X(sar, "sar") X(fit, "fit") X(fit_x, "fit_x") X(fit_y, "fit_y")       \
  X(fit_w, "fit_w") X(fit_h, "fit_h") X(fit_ratio, "fit_ratio") X(crop, "crop")             \
  X(left, "left") X(top, "top") X(qp_range, "qp_range") X(qpmini, "qpmini")                 \
  X(qpmaxi, "qpmaxi") X(qpminp, "qpminp") X(qpmaxp, "qpmaxp") X(qpminb, "qpminb")           \
  X(qpmaxb, "qpmaxb") X(quiet, "quiet") X(panic, "panic") X(fatal, "fatal")                 \
  X(warning, "warning") X(info, "info") X(verbose, "verbose") X(debug, "debug")             \
  X(unknown, "unknown") X(transcoder_log, "$transcoder_log")

// The same list drives this declaration, the definitions and runtime_make_atoms, so a new atom
// needs just one more X entry and the three cannot drift apart. Each suffix becomes part of a C++
// name, so it must be valid there and appear once. The text is free of that limit, which is why
// the two may differ: transcoder_log stands for "$transcoder_log". In the list above, every line
// but the last needs its closing backslash, or the macro ends early.
NIF_DECLARE_ATOMS(TC_RUNTIME_ATOMS)

void runtime_make_atoms(ErlNifEnv* env);
