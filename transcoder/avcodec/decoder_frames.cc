// Frames of the software decoders as host terms (binaries or zero-copy handles), and the
// frame metadata they carry.
#include "decoder.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "avcodec_atoms.h"
#include "avcodec_nifs.h"
#include "avcodec_resources.h"
#include "decoder_packet.h"
#include "log_class.h"
#include "options.h"
#include "terms.h"
#include "worker.h"


namespace {

ERL_NIF_TERM make_handle(ErlNifEnv* env, AvFramePtr frame, const char* tag) {
  nif::Resource<ZeroCopyAvFrame> zc = zero_copy_frames.make();
  if (!zc)
    return 0;
  zc->frame = std::move(frame);
  std::snprintf(zc->tag, sizeof zc->tag, "%s", tag);
  return zc.binary_term(env, zc->tag, std::strlen(zc->tag));
}

ERL_NIF_TERM silence_map(ErlNifEnv* env, const AVFrame* f, bool* present) {
  ERL_NIF_TERM map = enif_make_new_map(env);
  *present = true;
  if (const char* start = frame_metadata_get(f, "lavfi.silence_start")) {
    enif_make_map_put(env, map, atm_silence_start, enif_make_string(env, start, ERL_NIF_LATIN1), &map);
  } else if (const char* end = frame_metadata_get(f, "lavfi.silence_end")) {
    enif_make_map_put(env, map, atm_silence_end, enif_make_string(env, end, ERL_NIF_LATIN1), &map);
    const char* duration = frame_metadata_get(f, "lavfi.silence_duration");
    if (duration != nullptr && duration[0] != '\0')
      enif_make_map_put(env, map, atm_silence_duration, enif_make_string(env, duration, ERL_NIF_LATIN1),
                        &map);
  } else {
    *present = false;
  }
  return map;
}

}  // namespace

const AVFrame* zero_copy_frame(ErlNifEnv* env, ERL_NIF_TERM handle) {
  const ZeroCopyAvFrame* zc = zero_copy_frames.get(env, handle);
  return zc != nullptr ? zc->frame.get() : nullptr;
}

ERL_NIF_TERM yuv_frame_to_term(ErlNifEnv* env, AvFramePtr frame) {
  const auto fmt = static_cast<AVPixelFormat>(frame->format);
  const int size = av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
  if (size < 0)
    return atm_undefined;
  ERL_NIF_TERM data;
  unsigned char* dst = enif_make_new_binary(env, static_cast<size_t>(size), &data);
  if (dst == nullptr)
    return atm_failed_to_allocate_binary;
  av_image_copy_to_buffer(dst, size, frame->data, frame->linesize, fmt, frame->width, frame->height, 1);
  return make_raw_video_frame(env, data, frame->pts, frame_wallclock(frame.get()), frame->width, frame->height);
}

ERL_NIF_TERM zerocopy_frame_to_term(ErlNifEnv* env, AvFramePtr frame) {
  av_frame_remove_side_data(frame.get(), AV_FRAME_DATA_A53_CC);
  const int64_t pts = frame->pts;
  const uint64_t wallclock = frame_wallclock(frame.get());
  const int width = frame->width;
  const int height = frame->height;
  const ERL_NIF_TERM handle = make_handle(env, std::move(frame), kZeroCopyVideoTag);
  if (handle == 0)
    return atm_failed_to_allocate_binary;
  return make_raw_video_frame(env, handle, pts, wallclock, width, height);
}

ERL_NIF_TERM pcm_frame_to_term(ErlNifEnv* env, AvFramePtr frame) {
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const int channels = frame->ch_layout.nb_channels;
  int plane_size = 0;
  const int size = av_samples_get_buffer_size(&plane_size, channels, frame->nb_samples, fmt, 1);
  if (size < 0)
    return atm_undefined;
  ERL_NIF_TERM data;
  unsigned char* dst = enif_make_new_binary(env, static_cast<size_t>(size), &data);
  if (dst == nullptr)
    return error_reply(env, "failed_to_allocate_binary");
  // extended_data: planar audio can have more planes than data[] holds.
  const int planes = av_sample_fmt_is_planar(fmt) ? channels : 1;
  for (int p = 0; p < planes; ++p)
    std::memcpy(dst + static_cast<size_t>(p) * plane_size, frame->extended_data[p], static_cast<size_t>(plane_size));
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
    frame->pts = frame->best_effort_timestamp;
  const ERL_NIF_TERM pts = enif_make_int64(env, frame->pts);
  bool has_silence = false;
  const ERL_NIF_TERM silence = silence_map(env, frame.get(), &has_silence);
  const ERL_NIF_TERM pcm = atm_pcm;
  return has_silence ? enif_make_tuple4(env, pcm, data, pts, silence) : enif_make_tuple3(env, pcm, data, pts);
}

ERL_NIF_TERM zerocopy_aframe_to_term(ErlNifEnv* env, AvFramePtr frame) {
  const int64_t pts = frame->pts;
  const ERL_NIF_TERM handle = make_handle(env, std::move(frame), kZeroCopyAudioTag);
  if (handle == 0)
    return atm_failed_to_allocate_binary;
  return enif_make_tuple3(env, atm_pcm, handle, enif_make_int64(env, pts));
}

