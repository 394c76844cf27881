// Fixed atoms of module "l4t2_handler", made once at load.
#pragma once

#include <erl_nif.h>

#include "nif/atoms.h"

// X(handle suffix, text)
#define L4T2_ATOMS(X)                                                                           \
  X(nif_error, "nif_error") X(l4t2_error, "l4t2_error") X(wait, "wait") X(flushed, "flushed")    \
  X(fully_flushed, "fully_flushed") X(flush, "flush") X(decoder, "decoder")                     \
  X(encoder, "encoder") X(input, "input") X(output, "output")                                   \
  X(input_buffer_ready, "input_buffer_ready") X(output_buffer_ready, "output_buffer_ready")     \
  X(decoder_buffer_ready, "decoder_buffer_ready") X(down, "down") X(destroy_me, "destroy_me")   \
  X(uyvy422, "uyvy422") X(yuyv422, "yuyv422")                                                   \
  X(l4t2_framerate, "l4t2_framerate") X(h264, "h264") X(hevc, "hevc") X(mp2v, "mp2v")           \
  X(yuv420p, "yuv420p") X(yuv420p10, "yuv420p10") X(l4t2_bitrate, "l4t2_bitrate")               \
  X(l4t2_profile_h264, "l4t2_profile_h264") X(l4t2_profile_h265, "l4t2_profile_h265")           \
  X(l4t2_level_h264, "l4t2_level_h264") X(l4t2_preset, "l4t2_preset")                           \
  X(l4t2_idr_interval, "l4t2_idr_interval") X(l4t2_num_bframes, "l4t2_num_bframes")             \
  X(l4t2_num_refs, "l4t2_num_refs") X(l4t2_gop_size, "l4t2_gop_size")                           \
  X(l4t2_enable_aud, "l4t2_enable_aud") X(l4t2_enable_vui, "l4t2_enable_vui")                   \
  X(l4t2_enable_sps_pps_at_idr, "l4t2_enable_sps_pps_at_idr")                                   \
  X(l4t2_rate_control_mode, "l4t2_rate_control_mode")                                           \
  X(l4t2_enable_ext_colorformat, "l4t2_enable_ext_colorformat")                                 \
  X(l4t2_virtual_buffer_size, "l4t2_virtual_buffer_size")                                       \
  X(l4t2_enable_error_reporting, "l4t2_enable_error_reporting")                                 \
  X(l4t2_max_performance, "l4t2_max_performance") X(l4t2_frame_input_mode, "l4t2_frame_input_mode") \
  X(l4t2_disable_dpb, "l4t2_disable_dpb") X(l4t2_gop_closure, "l4t2_gop_closure")               \
  X(l4t2_skip_frames, "l4t2_skip_frames")                                                       \
  X(l4t2_temporal_tradeoff_level, "l4t2_temporal_tradeoff_level")                               \
  X(l4t2_dec_drop_frame_interval, "l4t2_dec_drop_frame_interval")                               \
  X(l4t2_qp_range, "l4t2_qp_range") X(l4t2_enc_two_pass_cbr, "l4t2_enc_two_pass_cbr")           \
  X(l4t2_enc_peak_bitrate, "l4t2_enc_peak_bitrate") X(l4t2_force_idr, "l4t2_force_idr")      \
  X(logo, "logo") X(alogo, "alogo") X(yadif, "yadif")                                          \
  X(yadif_input_buffer_release, "yadif_input_buffer_release")                                   \
  X(yadif_output_buffer_release, "yadif_output_buffer_release")

NIF_DECLARE_ATOMS(L4T2_ATOMS)
