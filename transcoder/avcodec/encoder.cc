// Software encoders of module "avcodec": the encode tasks on the encoder's worker, and the graph
// steps the overlay calls share.
//
// Timestamps: the host counts in 1/90000. Pictures and samples enter the graph in the codec's
// own time base (1/90000 for H.264 and HEVC, one frame period for other video codecs,
// 1/sample rate at the audio source), leave it rescaled into the codec's time base, and the
// packets go back to the host in 1/90000.
#include "encoder.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "avcodec_atoms.h"
#include "avcodec_resources.h"
#include "decoder.h"
#include "encoder_packets.h"
#include "ffmpeg_compat.h"
#include "log_class.h"
#include "nif/args.h"
#include "terms.h"

namespace {

// A53 cc_data counts its three-byte constructs in five bits; libx264 writes whatever it is given
// as one SEI, past its buffer for a large one.
constexpr size_t kA53ConstructBytes = 3;
constexpr size_t kMaxA53Bytes = 31 * kA53ConstructBytes;

// A new reference to a zero-copy handle's frame (pixels and samples are shared), or null.
AvFramePtr clone_zero_copy(ErlNifEnv* env, ERL_NIF_TERM term, bool* is_handle) {
  const AVFrame* held = zero_copy_frame(env, term);
  *is_handle = held != nullptr;
  return held != nullptr ? AvFramePtr(av_frame_clone(held)) : AvFramePtr();
}

// ----------------------------------------------------------------------------------------
// Video task

// A frame whose planes point into the host's binary (no copy: the graph source or the codec
// copies what it keeps). Null with *err set when the binary does not hold exactly one picture.
AvFramePtr raw_picture(ErlNifEnv* env, const AvEncoder& enc, const ErlNifBinary& bin, int64_t pts,
                       uint64_t wallclock, ERL_NIF_TERM* err) {
  const VideoEncoderOptions& o = enc.video_opts;
  AvFramePtr frame = make_av_frame();
  if (!frame) {
    *err = error_reply(env, "enomem");
    return nullptr;
  }
  frame->width = o.size.in_width;
  frame->height = o.size.in_height;
  frame->sample_aspect_ratio = o.size.sar;
  frame->format = o.input_pix_fmt;
  frame->pts = pts;
  if (wallclock != 0 && av_dict_set(&frame->metadata, "wallclock", std::to_string(wallclock).c_str(), 0) < 0) {
    *err = error_reply(env, "enomem");
    return nullptr;
  }
  const int size = av_image_get_buffer_size(o.input_pix_fmt, frame->width, frame->height, 1);
  if (size < 0 || static_cast<size_t>(size) != bin.size) {
    *err = error_reply(env, "bad_yuv");
    return nullptr;
  }
  if (av_image_fill_arrays(frame->data, frame->linesize, bin.data, o.input_pix_fmt, frame->width, frame->height,
                           1) < 0) {
    *err = error_reply(env, "enomem");
    return nullptr;
  }
  return frame;
}

// Replaces the video graph for pictures of a new size, first encoding what the old one holds.
// The codec keeps its size: the new graph scales to it.
const char* rebuild_video_graph(ErlNifEnv* env, AvEncoder& enc, const AVFrame* frame, ERL_NIF_TERM* list) {
  if (!flush_graph_to_encoder(env, &enc, list))
    return "flush_graph";
  free_graph(enc.graph);
  if (!init_video_graph_encoder(frame->width, frame->height, frame->sample_aspect_ratio, &enc,
                                enc.video_opts.filter_spec.c_str()))
    return "init_graph";
  enc.video_opts.size.in_width = frame->width;
  enc.video_opts.size.in_height = frame->height;
  return nullptr;
}

// Logo pictures go into their sources with the timestamp of the picture they belong to.
int push_logo(AVFilterContext* source, AVFrame* logo, int64_t pts) {
  if (source == nullptr || logo == nullptr)
    return 0;
  logo->pts = pts;
  return av_buffersrc_add_frame_flags(source, logo, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
}

// encode0_nif's arguments for a video encoder, read in the documented order.
struct VideoTaskArgs {
  bool is_handle = false;
  AvFramePtr frame;  // the handle's picture, a new reference
  ErlNifBinary bin{};
  ErlNifSInt64 pts = 0;
  ErlNifUInt64 wallclock = 0;
  bool keyframe = false;
  ErlNifBinary side_data{};  // A53 captions, whole constructs only
};

// False with the error reply in *err when an argument is wrong.
bool read_video_args(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], VideoTaskArgs* a, ERL_NIF_TERM* err) {
  if (argc < 4 || argc > 6) {
    *err = error_reply(env, "wrong_number_of_args");
    return false;
  }
  a->frame = clone_zero_copy(env, argv[1], &a->is_handle);
  const char* failure = nullptr;
  if (!a->is_handle && !nif::read_into(env, argv[1], &a->bin))
    failure = "arg_1_must_be_binary";
  else if (!nif::read_into(env, argv[2], &a->pts))
    failure = "arg_2_must_be_pts";
  else if (!nif::read_into(env, argv[3], &a->wallclock))
    a->wallclock = 0;
  if (failure == nullptr && argc > 4 && !nif::read_into(env, argv[4], &a->keyframe))
    failure = "arg_4_must_be_bool";
  else if (failure == nullptr && argc > 5 && !nif::read_into(env, argv[5], &a->side_data))
    failure = "arg_5_must_be_bin";
  else if (failure == nullptr && a->side_data.size > kMaxA53Bytes)
    failure = "too_big";
  if (failure != nullptr) {
    *err = error_reply(env, failure);
    return false;
  }
  // A partial construct at the end cannot be carried.
  a->side_data.size -= a->side_data.size % kA53ConstructBytes;
  return true;
}

// The picture readied for the graph or codec: timestamp in the codec's time base, keyframe
// request, captions and field order. Null with *err set on failure.
AvFramePtr ready_picture(ErlNifEnv* env, AvEncoder& enc, VideoTaskArgs& a, ERL_NIF_TERM* err) {
  AvFramePtr frame = std::move(a.frame);
  if (a.is_handle) {
    const char* failure = nullptr;
    if (!frame)
      failure = "enomem";
    // A handle of decoded samples is no picture: refuse it before it breaks the graph.
    else if (frame->width <= 0 || frame->height <= 0)
      failure = "arg_1_must_be_binary";
    if (failure != nullptr) {
      *err = error_reply(env, failure);
      return nullptr;
    }
  } else {
    frame = raw_picture(env, enc, a.bin, a.pts, a.wallclock, err);
    if (!frame)
      return nullptr;
  }
  const AVCodecContext* ctx = enc.ctx.get();
  if (!is_90k(ctx->time_base))
    frame->pts = rescale_ts(frame->pts, kTimeBase90k, ctx->time_base);
  frame->pict_type = a.keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (a.side_data.size > 0) {
    AVFrameSideData* sd = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_A53_CC, a.side_data.size);
    if (sd == nullptr) {
      *err = error_reply(env, "enomem");
      return nullptr;
    }
    std::memcpy(sd->data, a.side_data.data, a.side_data.size);
  }
  if ((ctx->flags & AV_CODEC_FLAG_INTERLACED_DCT) != 0)
    tc_frame_set_top_field_first(frame.get(), true);
  return frame;
}

// Through the graph with the logos, or straight to the codec without one; packet terms go to
// the head of *list. The failure's reason, or null.
const char* encode_picture(ErlNifEnv* env, AvEncoder& enc, AvFramePtr frame, PacketBuilder build, ERL_NIF_TERM* list,
                           Info* info) {
  if (!enc.graph) {
    // No graph: the codec would read a picture of its own size from whatever it is given.
    if (!fits_codec(*enc.ctx, *frame))
      return "bad_yuv";
    if (keyframe_dequeue(enc.keyframes, frame->pts))
      frame->pict_type = AV_PICTURE_TYPE_I;
    return av_new_encode(env, enc, frame.get(), build, list) < 0 ? "encode_video" : nullptr;
  }
  if (push_logo(enc.graph->logo_source, enc.logo_frame.get(), frame->pts) < 0 ||
      push_logo(enc.graph->alogo_source, enc.alogo_frame.get(), frame->pts) < 0)
    return "failed_push_logo_to_vgraph";
  if (frame->pict_type == AV_PICTURE_TYPE_I && !keyframe_queue(enc.keyframes, frame->pts))
    return "keyframe_enomem";
  if (av_buffersrc_add_frame_flags(enc.graph->source, frame.get(), AV_BUFFERSRC_FLAG_PUSH) < 0)
    return "failed_push_to_vgraph";
  frame.reset();
  switch (drain_graph(env, enc, build, list, info, false)) {
    case Drain::kDone:
      return nullptr;
    case Drain::kNoMemory:
      return "enomem";
    case Drain::kSinkError:
      return "failed_to_run";
    case Drain::kEncodeError:
      break;
  }
  return "encode_video";
}

ERL_NIF_TERM encode_video_task(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], AvEncoder& enc) {
  VideoTaskArgs args;
  ERL_NIF_TERM err;
  if (!read_video_args(env, argc, argv, &args, &err))
    return err;
  AvFramePtr frame = ready_picture(env, enc, args, &err);
  if (!frame)
    return err;

  ERL_NIF_TERM list = enif_make_list(env, 0);
  Info info(env);
  const SizeOptions& size = enc.video_opts.size;
  if (frame->width != size.in_width || frame->height != size.in_height) {
    if (const char* failure = rebuild_video_graph(env, enc, frame.get(), &list))
      return error_reply(env, failure);
    info.put(atm_reconfigure, enif_make_int(env, 1));
  }

  const bool mjpeg = enc.ctx->codec_id == AV_CODEC_ID_MJPEG;
  if (const char* failure =
          encode_picture(env, enc, std::move(frame), mjpeg ? jpegpacket_to_term : videopacket_to_term, &list, &info))
    return error_reply(env, failure);

  if (mjpeg) {
    // One JPEG per call: the newest.
    ERL_NIF_TERM jpeg;
    ERL_NIF_TERM rest;
    if (!enif_get_list_cell(env, list, &jpeg, &rest))
      return error_reply(env, "no_jpeg");
    return enif_make_tuple2(env, atm_ok, jpeg);
  }
  return enif_make_tuple3(env, atm_ok, reverse(env, list), info.term());
}

// ----------------------------------------------------------------------------------------
// Audio task

// A frame whose planes point into the host's binary; as many whole sample frames as it holds.
AvFramePtr raw_samples(const AvEncoder& enc, const ErlNifBinary& bin) {
  const AudioEncoderOptions& o = enc.audio_opts;
  AvFramePtr frame = make_av_frame();
  if (!frame || o.frame_bytes <= 0 || av_channel_layout_copy(&frame->ch_layout, &o.input_channel_layout.layout) < 0)
    return nullptr;
  frame->nb_samples = static_cast<int>(bin.size / static_cast<size_t>(o.frame_bytes));
  frame->format = o.input_sample_fmt;
  frame->sample_rate = o.input_sample_rate;
  // Sets extended_data too, which planar layouts of more than 8 channels need.
  if (avcodec_fill_audio_frame(frame.get(), o.input_channel_layout.layout.nb_channels, o.input_sample_fmt, bin.data,
                               frame->nb_samples * o.frame_bytes, 1) < 0)
    return nullptr;
  return frame;
}

bool audio_format_differs(const AudioEncoderOptions& o, const AVFrame* frame) {
  return frame->sample_rate != o.input_sample_rate || frame->format != o.input_sample_fmt ||
         av_channel_layout_compare(&frame->ch_layout, &o.input_channel_layout.layout) != 0;
}

// Replaces the audio graph for samples of a new format, first encoding what the old one holds.
const char* rebuild_audio_graph(ErlNifEnv* env, AvEncoder& enc, const AVFrame* frame, ERL_NIF_TERM* list) {
  if (!flush_graph_to_encoder(env, &enc, list))
    return "flush_graph";
  free_graph(enc.graph);
  AudioEncoderOptions& o = enc.audio_opts;
  if (!o.input_channel_layout.assign(frame->ch_layout))
    return "init_graph";
  o.input_sample_rate = frame->sample_rate;
  o.input_sample_fmt = static_cast<AVSampleFormat>(frame->format);
  // Raw binaries that follow are read in the new format.
  o.frame_bytes = audio_frame_bytes(o.input_channel_layout.layout, o.input_sample_fmt);
  enc.graph = init_audio_graph_encoder(enc.ctx.get(), o);
  return enc.graph ? nullptr : "init_graph";
}

ERL_NIF_TERM encode_audio_task(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], AvEncoder& enc) {
  if (argc < 3)
    return error_reply(env, "wrong_number_of_args");
  bool is_handle = false;
  AvFramePtr frame = clone_zero_copy(env, argv[1], &is_handle);
  ErlNifBinary bin{};
  if (!is_handle && !nif::read_into(env, argv[1], &bin))
    return error_reply(env, "arg_1_must_be_binary");
  ErlNifSInt64 pts;
  if (!nif::read_into(env, argv[2], &pts))
    return error_reply(env, "arg_2_must_be_pts");
  if (!enc.graph)
    return error_reply(env, "inval_audio_context");

  ERL_NIF_TERM list = enif_make_list(env, 0);
  Info info(env);
  AudioEncoderOptions& o = enc.audio_opts;

  if (is_handle) {
    if (!frame)
      return error_reply(env, "enomem");
    if (frame->sample_rate == 0)
      frame->sample_rate = o.input_sample_rate;
    if (frame->ch_layout.nb_channels == 0) {
      info.put(atm_skip_frame, enif_make_int(env, 1));
      return enif_make_tuple3(env, atm_audio, list, info.term());
    }
    if (audio_format_differs(o, frame.get())) {
      if (const char* failure = rebuild_audio_graph(env, enc, frame.get(), &list))
        return error_reply(env, failure);
      info.put(atm_reconfigure, enif_make_int(env, 1));
    }
  } else {
    // Bytes short of one whole sample frame hold no samples: nothing to encode (libav refuses a
    // frame of none, which is no lack of memory).
    if (o.frame_bytes > 0 && bin.size < static_cast<size_t>(o.frame_bytes))
      return enif_make_tuple3(env, atm_audio, list, info.term());
    frame = raw_samples(enc, bin);
    if (!frame)
      return error_reply(env, "enomem");
  }
  frame->pts = rescale_ts(pts, kTimeBase90k, AVRational{1, audio_source_rate(o)});

  if (av_buffersrc_add_frame_flags(enc.graph->source, frame.get(), AV_BUFFERSRC_FLAG_PUSH) < 0)
    return error_reply(env, "failed_push_to_agraph");
  frame.reset();
  switch (drain_graph(env, enc, audiopacket_to_term, &list, nullptr, false)) {
    case Drain::kDone:
      break;
    case Drain::kNoMemory:
      return error_reply(env, "enomem");
    case Drain::kSinkError:
      return error_reply(env, "failed_to_run_agraph");
    case Drain::kEncodeError:
      return error_reply(env, "encode_audio");
  }
  return enif_make_tuple3(env, atm_audio, reverse(env, list), info.term());
}

}  // namespace

ERL_NIF_TERM AvEncoder::run_task(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  if (media_type == AVMEDIA_TYPE_AUDIO)
    return encode_audio_task(env, argc, argv, *this);
  return encode_video_task(env, argc, argv, *this);
}

// ----------------------------------------------------------------------------------------
// Shared with the overlay calls

EncoderHandle get_encoder(ErlNifEnv* env, ERL_NIF_TERM term) {
  Worker* w = encoder_workers.get(env, term);
  AvEncoder* enc = w != nullptr ? w->codec<AvEncoder>() : nullptr;
  if (enc == nullptr)
    return {};
  return {w, enc};
}

std::string encoder_video_source_args(const AvEncoder& enc, AVRational aspect) {
  const VideoEncoderOptions& o = enc.video_opts;
  return video_source_args(o.size.in_width, o.size.in_height, o.input_pix_fmt, enc.ctx.get(), aspect);
}

bool init_video_graph_encoder(int width, int height, AVRational aspect, AvEncoder* enc, const char* filter_spec) {
  const VideoEncoderOptions& o = enc->video_opts;
  const std::string args = video_source_args(width, height, o.input_pix_fmt, enc->ctx.get(), aspect);
  TC_LOG(AV_LOG_VERBOSE, "init_video_graph: input_desc:%s filter:%s\n", args.c_str(), filter_spec);
  if (filter_spec[0] == '\0')
    return true;
  enc->graph = init_graph(enc->ctx.get(), GraphKind::kVideo, filter_spec, args.c_str());
  return enc->graph != nullptr;
}

FilterGraphPtr init_audio_graph_encoder(const AVCodecContext* ctx, const AudioEncoderOptions& o) {
  if (o.filter_spec.empty())
    return nullptr;
  return init_graph(ctx, GraphKind::kAudio, o.filter_spec.c_str(), audio_source_args(o).c_str());
}

bool flush_graph_to_encoder(ErlNifEnv* env, AvEncoder* enc, ERL_NIF_TERM* list) {
  if (enc == nullptr || !enc->graph)
    return true;
  if (av_buffersrc_add_frame_flags(enc->graph->source, nullptr, AV_BUFFERSRC_FLAG_PUSH) < 0)
    return false;
  return drain_graph(env, *enc, flush_builder(*enc), list, nullptr, true) == Drain::kDone;
}

