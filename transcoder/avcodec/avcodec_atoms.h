// Atoms of module "avcodec" beyond the runtime's own (transcoder/common/atoms.h); the load hook
// creates both sets.
#pragma once

#include <erl_nif.h>

#include "nif/atoms.h"

#include "atoms.h"

// X(handle suffix, text)
#define AVCODEC_ATOMS(X) \
  X(enomem, "enomem") X(full, "full") X(decoder, "decoder") X(encoder, "encoder") \
  X(h264, "h264") X(hevc, "hevc") X(av1, "av1") X(mp2v, "mp2v") X(mpeg2video, "mpeg2video") \
  X(v210, "v210") X(r210, "r210") X(codec, "codec") X(config, "config") X(libx264, "libx264") \
  X(mjpeg, "mjpeg") X(mp2, "mp2") X(libx265, "libx265") X(pcm_mulaw, "pcm_mulaw") \
  X(pcm_alaw, "pcm_alaw") X(pcm_s24be, "pcm_s24be") X(slow, "slow") X(medium, "medium") \
  X(fast, "fast") X(veryfast, "veryfast") X(ultrafast, "ultrafast") X(simple, "simple") \
  X(baseline, "baseline") X(main, "main") X(main10, "main10") X(high, "high") \
  X(deviceid, "deviceid") X(bitrate, "bitrate") X(b, "b") X(bf, "bf") X(preset, "preset") \
  X(profile, "profile") X(level, "level") X(bframes, "bframes") X(refs, "refs") \
  X(subme, "subme") X(gop, "gop") X(open_gop, "open_gop") X(interlace, "interlace") \
  X(deinterlace, "deinterlace") X(yadif, "yadif") X(rc_method, "rc_method") \
  X(temporal_tradeoff, "temporal_tradeoff") X(vbv_bufsize, "vbv_bufsize") \
  X(resize_mode, "resize_mode") X(input_pix_fmt, "input_pix_fmt") X(pix_fmt, "pix_fmt") \
  X(uyvy422, "uyvy422") X(yuyv422, "yuyv422") X(argb, "argb") X(rgb48, "rgb48") \
  X(x2rgb10be, "x2rgb10be") X(x2rgb10le, "x2rgb10le") X(yuv420p, "yuv420p") \
  X(rc_max_rate, "rc_max_rate") X(rc_min_rate, "rc_min_rate") \
  X(rc_buffer_size, "rc_buffer_size") X(extra, "extra") X(filter_spec, "filter_spec") \
  X(vmemcount, "vmemcount") X(look_ahead, "look_ahead") X(win_brc_avg, "win_brc_avg") \
  X(win_brc_size, "win_brc_size") X(vbv_delay, "vbv_delay") X(input_channels, "input_channels") \
  X(input_channel_layout, "input_channel_layout") X(input_sample_rate, "input_sample_rate") \
  X(input_sample_fmt, "input_sample_fmt") X(channels, "channels") \
  X(channel_layout, "channel_layout") X(sample_rate, "sample_rate") X(sample_fmt, "sample_fmt") \
  X(async, "async") X(air, "air") X(filter, "filter") X(dthreads, "dthreads") \
  X(zerocopy, "zerocopy") X(tff, "tff") X(bff, "bff") X(tff_separated, "tff_separated") \
  X(bff_separated, "bff_separated") X(vui_video_params, "vui_video_params") \
  X(gen_pts, "gen_pts") X(deinterlace_rate, "deinterlace_rate") X(field, "field") \
  X(dsurfaces, "dsurfaces") X(nvenc, "nvenc") X(lib_not_found, "lib_not_found") \
  X(lib_not_load, "lib_not_load") X(driver_not_load, "driver_not_load") \
  X(driver_version, "driver_version") X(no_permission, "no_permission") \
  X(qsv_err_null, "qsv_err_null") X(qsv_err_unsup, "qsv_err_unsup") \
  X(qsv_err_mem, "qsv_err_mem") X(qsv_err_not_enough, "qsv_err_not_enough") \
  X(qsv_err_inval_handle, "qsv_err_inval_handle") X(qsv_err_lock, "qsv_err_lock") \
  X(qsv_err_not_init, "qsv_err_not_init") X(qsv_err_aborted, "qsv_err_aborted") \
  X(qsv_err_device_lost, "qsv_err_device_lost") \
  X(qsv_err_incompatible_param, "qsv_err_incompatible_param") \
  X(qsv_err_inval_param, "qsv_err_inval_param") X(qsv_err_dev_failed, "qsv_err_dev_failed") \
  X(qsv_err_gpu_hang, "qsv_err_gpu_hang") \
  X(qsv_wrn_incompatible_param, "qsv_wrn_incompatible_param") \
  X(qsv_err_unknow, "qsv_err_unknow") X(yuv420p10, "yuv420p10") X(hw_platform, "hw_platform") \
  X(dlopen, "dlopen") X(dlsym, "dlsym") X(instance, "instance") X(cuda, "cuda") \
  X(open_session, "open_session") X(too_big, "too_big") X(skip_frame, "skip_frame") \
  X(reconfigure, "reconfigure") X(delta1, "delta1") X(delta2, "delta2") X(audio, "audio") \
  X(encode_failed, "encode_failed") X(decode_failed, "decode_failed") X(pcm, "pcm") \
  X(silence_start, "silence_start") X(silence_end, "silence_end") \
  X(silence_duration, "silence_duration") X(failed_to_allocate_binary, "failed_to_allocate_binary") \
  X(threads, "threads") X(flush_encoder, "flush_encoder")
NIF_DECLARE_ATOMS(AVCODEC_ATOMS)

void avcodec_make_atoms(ErlNifEnv* env);
