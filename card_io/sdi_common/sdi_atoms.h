// Atoms both SDI modules reply with. Each module puts these lists in its own atom table, so the
// handles below are made by its load hook with the rest of its atoms.
#pragma once

#include "nif/atoms.h"

// X(handle suffix, text)
#define SDI_PORT_ATOMS(X)                                                                          \
  X(ok, "ok") X(error, "error") X(enomem, "enomem") X(reason, "reason") X(dtapi_ret, "dtapi_ret")  \
  X(destroy_me, "destroy_me") X(attach_to_serail, "attach_to_serail")

// The kit's frame statuses by value, then the name of any other value.
#define SDI_FRAME_STATUS_ATOMS(X)                                                                  \
  X(status_ok, "ok") X(status_skipped, "skipped") X(status_disabled, "disabled")                   \
  X(status_duplicate, "duplicate") X(status_late, "late") X(status_no_signal, "no_signal")         \
  X(status_wrong_vidstd, "wrong_vidstd") X(status_disconnected, "disconnected")                    \
  X(status_internal, "internal") X(status_invalid, "invalid") X(status_unknown, "unknown")

NIF_DECLARE_ATOMS(SDI_PORT_ATOMS)
NIF_DECLARE_ATOMS(SDI_FRAME_STATUS_ATOMS)
