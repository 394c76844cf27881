// Atoms of module "dektec_matrix_out", made by the load hook (defined in sdi_output_nif.cc).
#pragma once

#include "nif/atoms.h"
#include "sdi_atoms.h"

// X(handle suffix, text)
#define MX_OUT_ATOMS(X)                                                                            \
  SDI_PORT_ATOMS(X) SDI_FRAME_STATUS_ATOMS(X)                                                      \
  X(again, "again") X(true, "true") X(false, "false") X(undefined, "undefined")                    \
  X(dektec_matrix_out, "dektec_matrix_out") X(warning, "warning") X(while, "while")                \
  X(skip_frames, "skip_frames") X(empty, "empty") X(audio, "audio") X(sync, "sync")                \
  X(forward, "forward") X(backward, "backward") X(video_pts, "video_pts")                          \
  X(audio_pts, "audio_pts") X(duration, "duration") X(video_duration, "video_duration")            \
  X(channel, "channel") X(add_anc, "add_anc") X(info, "info") X(video, "video")                    \
  X(audio_state, "audio_state") X(num_video_empty, "num_video_empty")                              \
  X(serial, "serial") X(video_format, "video_format") X(unknown_format, "unknown_format")          \
  X(port, "port") X(pixel, "pixel") X(genlock, "genlock") X(pixel_offset, "pixel_offset")          \
  X(uyvy422, "uyvy422") X(v210, "v210") X(init, "init")                                            \
  X(capability, "capability") X(matrix2, "matrix2") X(start, "start") X(interlaced, "interlaced")  \
  X(width, "width") X(height, "height") X(fps, "fps") X(channels, "channels") X(tracks, "tracks")   \
  X(scte104, "scte104") X(genref, "genref") X(external, "external") X(vstd, "vstd")                \
  X(vstd_detected, "vstd_detected") X(not_supported, "not_supported") X(no_ref, "no_ref")          \
  X(locking, "locking") X(locked, "locked") X(invalid, "invalid") X(unknown, "unknown")

NIF_DECLARE_ATOMS(MX_OUT_ATOMS)
