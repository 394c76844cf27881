// Names of the kit's frame statuses, as both SDI modules report them.
#pragma once

#include <erl_nif.h>

#include <iterator>

#include "sdi_atoms.h"

inline ERL_NIF_TERM frame_status_atom(int status) {
  static const ERL_NIF_TERM* const kNames[] = {&atm_status_ok,        &atm_status_skipped,   &atm_status_disabled,
                                               &atm_status_duplicate, &atm_status_late,      &atm_status_no_signal,
                                               &atm_status_wrong_vidstd, &atm_status_disconnected,
                                               &atm_status_internal,  &atm_status_invalid};
  return status >= 0 && status < static_cast<int>(std::size(kNames)) ? *kNames[status] : atm_status_unknown;
}
