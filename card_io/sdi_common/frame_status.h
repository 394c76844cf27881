// Names of the kit's frame statuses, as both SDI modules report them.
#pragma once

#include <iterator>

inline const char* frame_status_name(int status) {
  static constexpr const char* kNames[] = {"ok",       "skipped",      "disabled",     "duplicate", "late",
                                           "no_signal", "wrong_vidstd", "disconnected", "internal",  "invalid"};
  return status >= 0 && status < static_cast<int>(std::size(kNames)) ? kNames[status] : "unknown";
}
