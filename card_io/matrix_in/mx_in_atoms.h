// Atoms of module "dektec_matrix_in", made by the load hook (defined in sdi_input_nif.cc).
#pragma once

#include "nif/atoms.h"
#include "sdi_atoms.h"

// X(handle suffix, text)
#define MX_IN_ATOMS(X)                                                                             \
  SDI_PORT_ATOMS(X) SDI_FRAME_STATUS_ATOMS(X)                                                      \
  X(true, "true") X(false, "false") X(undefined, "undefined")                                      \
  X(dektec_matrix_in, "dektec_matrix_in")                                                          \
  X(init, "init") X(start, "start") X(busy, "busy") X(port, "port") X(pixel, "pixel")              \
  X(csv_path, "csv_path") X(audio_tracks, "audio_tracks") X(track, "track")                        \
  X(channels, "channels") X(sample_type, "sample_type") X(smpte337, "smpte337")                    \
  X(matrix2, "matrix2") X(timeout, "timeout") X(uyvy422, "uyvy422") X(v210, "v210")                \
  X(unknown, "unknown") X(sdisd, "sdisd") X(sdihd, "sdihd") X(sdi3g, "sdi3g") X(sdi6g, "sdi6g")     \
  X(sdi12g, "sdi12g") X(bin_size, "bin_size") X(ac3, "ac3") X(eac3, "eac3") X(sdi, "sdi")           \
  X(tod, "tod") X(realtime, "realtime") X(counter, "counter") X(first_realtime, "first_realtime")  \
  X(timed_error, "timed_error") X(frame_status, "frame_status") X(status, "status")                \
  X(prev_status, "prev_status") X(warning, "warning") X(lost_audio_bitmask, "lost_audio_bitmask")  \
  X(bitmask, "bitmask") X(get_vidstd_info, "get_vidstd_info") X(invalid_vidstd, "invalid_vidstd")  \
  X(invalid_linkstd, "invalid_linkstd") X(internal, "internal") X(clock_error, "clock_error")       \
  X(teletext, "teletext") X(vanc, "vanc") X(audio, "audio") X(video, "video")                      \
  X(unsupported_frame_format, "unsupported_frame_format") X(scte104, "scte104")                    \
  X(eia708b, "eia708b") X(eia608, "eia608") X(op47sdp, "op47sdp") X(op47mp, "op47mp")

NIF_DECLARE_ATOMS(MX_IN_ATOMS)
