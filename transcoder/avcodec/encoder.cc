// Software encoders: init_encoder0_nif, encode0_nif, flush_encoder0_nif, the encode tasks on
// the encoder's worker and the packet terms.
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
#include "avcodec_nifs.h"
#include "avcodec_resources.h"
#include "decoder.h"
#include "ffmpeg_compat.h"
#include "log_class.h"
#include "nif_util.h"
#include "options.h"
#include "terms.h"

namespace {

constexpr size_t kCodecNameCapacity = 32;
// A53 cc_data counts its three-byte constructs in five bits; libx264 writes whatever it is given
// as one SEI, past its buffer for a large one.
constexpr size_t kA53ConstructBytes = 3;
constexpr size_t kMaxA53Bytes = 31 * kA53ConstructBytes;

// The packet term of one encoded packet; takes the packet's data (unreferences it).
using PacketBuilder = ERL_NIF_TERM (*)(ErlNifEnv* env, AVPacket* pkt, AVRational tb, const AvEncoder& enc);

bool is_90k(AVRational tb) { return av_cmp_q(tb, kTimeBase90k) == 0; }

int64_t rescale_ts(int64_t ts, AVRational from, AVRational to) {
  return ts == AV_NOPTS_VALUE ? ts : av_rescale_q(ts, from, to);
}

uint64_t packet_wallclock(const AVPacket* pkt) {
  size_t size = 0;
  const uint8_t* prft = av_packet_get_side_data(pkt, AV_PKT_DATA_PRFT, &size);
  if (prft == nullptr || size < sizeof(uint64_t))
    return 0;
  uint64_t wallclock;
  std::memcpy(&wallclock, prft, sizeof wallclock);
  return wallclock;
}

ERL_NIF_TERM videopacket_to_term(ErlNifEnv* env, AVPacket* pkt, AVRational tb, const AvEncoder& enc) {
  const AVCodecID id = enc.ctx->codec_id;
  ErlNifBinary data;
  bool ok;
  if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) {
    ok = annexb_to_mp4_binary(pkt->data, static_cast<size_t>(pkt->size), &data);
  } else {
    ok = enif_alloc_binary(static_cast<size_t>(pkt->size), &data) != 0;
    if (ok && pkt->size > 0)
      std::memcpy(data.data, pkt->data, static_cast<size_t>(pkt->size));
  }
  if (!ok) {
    av_packet_unref(pkt);
    return error_reply(env, "enomem");
  }
  int64_t dts = pkt->dts;
  int64_t pts = pkt->pts;
  if (!is_90k(tb)) {
    dts = rescale_ts(dts, tb, kTimeBase90k);
    pts = rescale_ts(pts, tb, kTimeBase90k);
  }
  const ERL_NIF_TERM term =
      make_encoded_frame(env, (pkt->flags & AV_PKT_FLAG_KEY) != 0, dts, pts, packet_wallclock(pkt), &data);
  av_packet_unref(pkt);
  return term;
}

ERL_NIF_TERM jpegpacket_to_term(ErlNifEnv* env, AVPacket* pkt, AVRational, const AvEncoder&) {
  ERL_NIF_TERM jpeg;
  const bool ok = make_binary(env, pkt->data, static_cast<size_t>(pkt->size), &jpeg);
  av_packet_unref(pkt);
  return ok ? jpeg : error_reply(env, "enomem");
}

ERL_NIF_TERM audiopacket_to_term(ErlNifEnv* env, AVPacket* pkt, AVRational tb, const AvEncoder&) {
  ERL_NIF_TERM data;
  if (!make_binary(env, pkt->data, static_cast<size_t>(pkt->size), &data)) {
    av_packet_unref(pkt);
    return enif_make_atom(env, "failed_to_allocate_binary");
  }
  const int64_t dts = rescale_ts(pkt->dts, tb, kTimeBase90k);
  av_packet_unref(pkt);
  return enif_make_tuple2(env, enif_make_int64(env, dts), data);
}

AVRational packet_time_base(const AVCodecContext* ctx) {
  switch (ctx->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      return ctx->time_base;
    case AVMEDIA_TYPE_AUDIO:
      return AVRational{1, ctx->sample_rate};
    default:
      return AVRational{1, 1};
  }
}

// Gives a packet the wall clock of the picture it was made from, as producer-reference-time
// side data (stock libavcodec does not carry frame metadata onto packets).
void attach_wallclock(AvEncoder& enc, AVPacket* pkt) {
  if (enc.wallclocks.size() == 0 || av_packet_get_side_data(pkt, AV_PKT_DATA_PRFT, nullptr) != nullptr)
    return;
  const std::optional<uint64_t> wallclock = enc.wallclocks.take(pkt->pts);
  if (!wallclock)
    return;
  auto* prft = reinterpret_cast<AVProducerReferenceTime*>(
      av_packet_new_side_data(pkt, AV_PKT_DATA_PRFT, sizeof(AVProducerReferenceTime)));
  if (prft != nullptr) {
    prft->wallclock = static_cast<int64_t>(*wallclock);
    prft->flags = 0;
  }
}

// Sends a frame (null: drain) and puts the term of every packet that comes out at the head of
// *list. 0, or a negative libav error.
int av_new_encode(ErlNifEnv* env, AvEncoder& enc, AVFrame* frame, PacketBuilder build, ERL_NIF_TERM* list) {
  AVCodecContext* ctx = enc.ctx.get();
  if (frame == nullptr && (enc.codec->capabilities & AV_CODEC_CAP_DELAY) == 0)
    return 0;
  AvPacketPtr pkt = make_av_packet();
  if (!pkt)
    return AVERROR(ENOMEM);
  if (frame != nullptr) {
    if (const uint64_t wallclock = frame_wallclock(frame); wallclock != 0)
      enc.wallclocks.put(frame->pts, wallclock);
  }
  const AVRational tb = packet_time_base(ctx);
  int rc = avcodec_send_frame(ctx, frame);
  while (rc >= 0) {
    rc = avcodec_receive_packet(ctx, pkt.get());
    if (rc < 0)
      break;
    attach_wallclock(enc, pkt.get());
    *list = enif_make_list_cell(env, build(env, pkt.get(), tb, enc), *list);
  }
  if (rc == AVERROR(EAGAIN) || (frame == nullptr && rc == AVERROR_EOF))
    rc = 0;
  return rc;
}

// The Info map of a task reply.
class Info {
 public:
  explicit Info(ErlNifEnv* env) : env_(env), map_(enif_make_new_map(env)) {}
  void put(ERL_NIF_TERM key, ERL_NIF_TERM value) { enif_make_map_put(env_, map_, key, value, &map_); }
  void put(const char* key, int64_t value) { put(enif_make_atom(env_, key), enif_make_int64(env_, value)); }
  ERL_NIF_TERM term() const { return map_; }

 private:
  ErlNifEnv* env_;
  ERL_NIF_TERM map_;
};

// Frame metadata written by frame-rate filters, and the Info keys they are reported under.
constexpr struct {
  const char* metadata_key;
  const char* info_key;
} kFpsStats[] = {
    {"fps.stats.dup", "dup_frames_added"},
    {"fps.stats.drop", "overlimit_frames_removed"},
};

// Readies a frame that left the graph for the codec: timestamp into the codec's time base,
// a forced keyframe when a queued request is due, and the frame-rate statistics.
void prepare_graph_output(AvEncoder& enc, AVFrame* frame, Info* info) {
  frame->pts = rescale_ts(frame->pts, av_buffersink_get_time_base(enc.graph->sink), enc.ctx->time_base);
  if (enc.media_type != AVMEDIA_TYPE_VIDEO)
    return;
  frame->pict_type = keyframe_dequeue(enc.keyframes, frame->pts) != 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (info == nullptr)
    return;
  for (const auto& stat : kFpsStats) {
    const AVDictionaryEntry* e = av_dict_get(frame->metadata, stat.metadata_key, nullptr, 0);
    if (const std::optional<int64_t> v = e != nullptr ? parse_frame_stat(e->value) : std::nullopt)
      info->put(stat.info_key, *v);
  }
}

enum class Drain { kDone, kNoMemory, kSinkError, kEncodeError };

bool fits_codec(const AVCodecContext& ctx, const AVFrame& frame) {
  return frame.width == ctx.width && frame.height == ctx.height && frame.format == ctx.pix_fmt;
}

// Encodes every frame the graph's sink has. At end of stream an audio frame shorter than the
// codec's frame size ends the draining unencoded (the codec would refuse it).
Drain drain_graph(ErlNifEnv* env, AvEncoder& enc, PacketBuilder build, ERL_NIF_TERM* list, Info* info,
                  bool end_of_stream) {
  for (;;) {
    AvFramePtr frame = make_av_frame();
    if (!frame)
      return Drain::kNoMemory;
    const int rc = av_buffersink_get_frame(enc.graph->sink, frame.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
      return Drain::kDone;
    if (rc < 0)
      return Drain::kSinkError;
    // A codec reads a picture of its own size and format from whatever it is given.
    if (enc.media_type == AVMEDIA_TYPE_VIDEO && !fits_codec(*enc.ctx, *frame))
      return Drain::kEncodeError;
    if (end_of_stream && enc.media_type == AVMEDIA_TYPE_AUDIO && frame->nb_samples < enc.ctx->frame_size)
      return Drain::kDone;
    prepare_graph_output(enc, frame.get(), info);
    if (av_new_encode(env, enc, frame.get(), build, list) < 0)
      return Drain::kEncodeError;
  }
}

PacketBuilder flush_builder(const AvEncoder& enc) {
  return enc.media_type == AVMEDIA_TYPE_AUDIO ? audiopacket_to_term : videopacket_to_term;
}

ERL_NIF_TERM reverse(ErlNifEnv* env, ERL_NIF_TERM list) {
  ERL_NIF_TERM out = list;
  enif_make_reverse_list(env, list, &out);
  return out;
}

bool get_bool(ErlNifEnv*, ERL_NIF_TERM term, bool* out) {
  if (enif_is_identical(term, atm_true)) {
    *out = true;
    return true;
  }
  if (enif_is_identical(term, atm_false)) {
    *out = false;
    return true;
  }
  return false;
}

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
  if (init_video_graph_encoder(frame->width, frame->height, frame->sample_aspect_ratio, &enc,
                               enc.video_opts.filter_spec.c_str()) != 0)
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

ERL_NIF_TERM encode_video_task(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], AvEncoder& enc) {
  if (argc < 4 || argc > 6)
    return error_reply(env, "wrong_number_of_args");
  bool is_handle = false;
  AvFramePtr frame = clone_zero_copy(env, argv[1], &is_handle);
  ErlNifBinary bin{};
  if (!is_handle && !enif_inspect_binary(env, argv[1], &bin))
    return error_reply(env, "arg_1_must_be_binary");
  ErlNifSInt64 pts;
  if (!enif_get_int64(env, argv[2], &pts))
    return error_reply(env, "arg_2_must_be_pts");
  ErlNifUInt64 wallclock = 0;
  if (!enif_get_uint64(env, argv[3], &wallclock))
    wallclock = 0;
  bool keyframe = false;
  if (argc > 4 && !get_bool(env, argv[4], &keyframe))
    return error_reply(env, "arg_4_must_be_bool");
  ErlNifBinary side_data{};
  if (argc > 5 && !enif_inspect_binary(env, argv[5], &side_data))
    return error_reply(env, "arg_5_must_be_bin");
  if (side_data.size > kMaxA53Bytes)
    return error_reply(env, "too_big");
  // A partial construct at the end cannot be carried.
  side_data.size -= side_data.size % kA53ConstructBytes;

  ERL_NIF_TERM list = enif_make_list(env, 0);
  Info info(env);
  AVCodecContext* ctx = enc.ctx.get();

  if (is_handle) {
    if (!frame)
      return error_reply(env, "enomem");
    // A handle of decoded samples is no picture: refuse it before it breaks the graph.
    if (frame->width <= 0 || frame->height <= 0)
      return error_reply(env, "arg_1_must_be_binary");
  } else {
    ERL_NIF_TERM err;
    frame = raw_picture(env, enc, bin, pts, wallclock, &err);
    if (!frame)
      return err;
  }
  if (!is_90k(ctx->time_base))
    frame->pts = rescale_ts(frame->pts, kTimeBase90k, ctx->time_base);
  frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (side_data.size > 0) {
    AVFrameSideData* sd = av_frame_new_side_data(frame.get(), AV_FRAME_DATA_A53_CC, side_data.size);
    if (sd == nullptr)
      return error_reply(env, "enomem");
    std::memcpy(sd->data, side_data.data, side_data.size);
  }
  if ((ctx->flags & AV_CODEC_FLAG_INTERLACED_DCT) != 0)
    tc_frame_set_top_field_first(frame.get(), true);

  const SizeOptions& size = enc.video_opts.size;
  if (frame->width != size.in_width || frame->height != size.in_height) {
    if (const char* failure = rebuild_video_graph(env, enc, frame.get(), &list))
      return error_reply(env, failure);
    info.put(atm_reconfigure, enif_make_int(env, 1));
  }

  const PacketBuilder build = ctx->codec_id == AV_CODEC_ID_MJPEG ? jpegpacket_to_term : videopacket_to_term;
  if (enc.graph) {
    if (push_logo(enc.graph->logo_source, enc.logo_frame.get(), frame->pts) < 0 ||
        push_logo(enc.graph->alogo_source, enc.alogo_frame.get(), frame->pts) < 0)
      return error_reply(env, "failed_push_logo_to_vgraph");
    if (frame->pict_type == AV_PICTURE_TYPE_I && keyframe_queue(enc.keyframes, frame->pts) != 0)
      return error_reply(env, "keyframe_enomem");
    if (av_buffersrc_add_frame_flags(enc.graph->source, frame.get(), AV_BUFFERSRC_FLAG_PUSH) < 0)
      return error_reply(env, "failed_push_to_vgraph");
    frame.reset();
    switch (drain_graph(env, enc, build, &list, &info, false)) {
      case Drain::kDone:
        break;
      case Drain::kNoMemory:
        return error_reply(env, "enomem");
      case Drain::kSinkError:
        return error_reply(env, "failed_to_run");
      case Drain::kEncodeError:
        return error_reply(env, "encode_video");
    }
  } else {
    // No graph: the codec would read a picture of its own size from whatever it is given.
    if (!fits_codec(*ctx, *frame))
      return error_reply(env, "bad_yuv");
    if (keyframe_dequeue(enc.keyframes, frame->pts) != 0)
      frame->pict_type = AV_PICTURE_TYPE_I;
    if (av_new_encode(env, enc, frame.get(), build, &list) < 0)
      return error_reply(env, "encode_video");
  }

  if (ctx->codec_id == AV_CODEC_ID_MJPEG) {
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
  if (!is_handle && !enif_inspect_binary(env, argv[1], &bin))
    return error_reply(env, "arg_1_must_be_binary");
  ErlNifSInt64 pts;
  if (!enif_get_int64(env, argv[2], &pts))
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

namespace {

// ----------------------------------------------------------------------------------------
// Option records

// Options that count as false unless they are exactly true.
unsigned lenient_bool(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key) {
  unsigned v = 0;
  ERL_NIF_TERM ignored;
  if (!map_bool(env, map, key, &v, &ignored))
    v = 0;
  return v;
}

// A text option that is skipped when absent or not convertible.
bool optional_text(ErlNifEnv* env, ERL_NIF_TERM map, ERL_NIF_TERM key, char* buf, size_t size) {
  ERL_NIF_TERM v;
  ERL_NIF_TERM ignored;
  return enif_get_map_value(env, map, key, &v) && term2str(env, v, buf, size, &ignored);
}

bool dict_set(AVDictionary** dict, const char* key, const char* value) {
  return av_dict_set(dict, key, value, 0) >= 0;
}

ERL_NIF_TERM dict_error(ErlNifEnv* env, ERL_NIF_TERM key) { return option_error(env, key, atm_av_dict_set); }

ERL_NIF_TERM read_input_pix_fmt(ErlNifEnv* env, ERL_NIF_TERM opts, VideoEncoderOptions& o) {
  ERL_NIF_TERM v;
  if (!enif_get_map_value(env, opts, atm_input_pix_fmt, &v))
    return atm_ok;
  if (enif_is_identical(v, atm_v210)) {
    o.input_pix_fmt = AV_PIX_FMT_YUV422P10LE;
    return atm_ok;
  }
  char name[64];
  ERL_NIF_TERM err;
  if (!term2str(env, v, name, sizeof name, &err))
    return err;
  o.input_pix_fmt = av_get_pix_fmt(name);
  return atm_ok;
}

ERL_NIF_TERM parse_video_opts(ErlNifEnv* env, AVCodecID codec_id, ERL_NIF_TERM opts, VideoEncoderOptions& o) {
  if (!enif_is_map(env, opts))
    return option_error(env, atm_bad_map, opts);
  ERL_NIF_TERM err = atm_ok;
  ERL_NIF_TERM ignored;
  char text[kOptionTextCapacity];
  if (!map_key(env, opts, atm_codec, &ignored, &err) || !map_size(env, opts, &o.size, &err) ||
      !map_string(env, opts, atm_filter_spec, text, sizeof text, &err) || !map_int(env, opts, atm_b, &o.b, &err) ||
      !map_fps(env, opts, &o.fps, &err))
    return err;
  o.filter_spec = text;
  if (err = read_input_pix_fmt(env, opts, o); !enif_is_identical(err, atm_ok))
    return err;
  for (auto [key, field] : {std::pair{atm_rc_max_rate, &o.rc_max_rate}, std::pair{atm_rc_min_rate, &o.rc_min_rate},
                            std::pair{atm_rc_buffer_size, &o.rc_buffer_size}, std::pair{atm_bframes, &o.bframes},
                            std::pair{atm_bf, &o.bframes}, std::pair{atm_refs, &o.refs},
                            std::pair{atm_subme, &o.subme}})
    if (!try_map_int(env, opts, key, field, &err))
      return err;
  if (!try_map_qp_range(env, opts, &o.qp_range, &err))
    return err;
  o.interlace = lenient_bool(env, opts, atm_interlace);
  o.open_gop = lenient_bool(env, opts, atm_open_gop);
  if (!try_map_int(env, opts, atm_gop, &o.gop, &err))
    return err;

  AVDictionary** dict = &o.dict.dict;
  const bool hevc = codec_id == AV_CODEC_ID_HEVC;
  if (hevc && !dict_set(dict, "x265-params", "log-level=warning"))
    return dict_error(env, atm_level);
  if (optional_text(env, opts, atm_level, text, sizeof text)) {
    const bool ok = hevc ? dict_set(dict, "x265-params",
                                    join_x265_params({o.dict.get("x265-params"), "level-idc=" + std::string(text)}).c_str())
                         : dict_set(dict, "level", text);
    if (!ok)
      return dict_error(env, atm_level);
  }
  if (optional_text(env, opts, atm_preset, text, sizeof text) && !dict_set(dict, "preset", text))
    return dict_error(env, atm_preset);
  if (optional_text(env, opts, atm_profile, text, sizeof text) && !dict_set(dict, "profile", text))
    return dict_error(env, atm_profile);
  ERL_NIF_TERM extra;
  if (enif_get_map_value(env, opts, atm_extra, &extra) && !map_dictionary(env, extra, dict, &err))
    return err;
  return atm_ok;
}

// A channel layout option given as text; refused when the text names no layout.
ERL_NIF_TERM read_layout(ErlNifEnv* env, ERL_NIF_TERM opts, ERL_NIF_TERM key, ChannelLayout& out) {
  ERL_NIF_TERM v;
  if (!enif_get_map_value(env, opts, key, &v))
    return atm_ok;
  char text[kOptionTextCapacity];
  ERL_NIF_TERM ignored;
  if (!term2str(env, v, text, sizeof text, &ignored) || !out.parse(text))
    return option_error(env, key, atm_undefined);
  return atm_ok;
}

ERL_NIF_TERM read_input_sample_fmt(ErlNifEnv* env, ERL_NIF_TERM opts, AudioEncoderOptions& o) {
  ERL_NIF_TERM v;
  if (!enif_get_map_value(env, opts, atm_input_sample_fmt, &v))
    return atm_ok;
  char name[64];
  ERL_NIF_TERM ignored;
  const AVSampleFormat fmt = term2str(env, v, name, sizeof name, &ignored) ? av_get_sample_fmt(name) : AV_SAMPLE_FMT_NONE;
  // An unknown format would only fail later, inside the graph.
  if (fmt == AV_SAMPLE_FMT_NONE)
    return option_error(env, atm_input_sample_fmt, v);
  o.input_sample_fmt = fmt == AV_SAMPLE_FMT_U8 ? AV_SAMPLE_FMT_FLTP : fmt;
  return atm_ok;
}

ERL_NIF_TERM parse_audio_opts(ErlNifEnv* env, ERL_NIF_TERM opts, AudioEncoderOptions& o) {
  if (!enif_is_map(env, opts))
    return option_error(env, atm_bad_map, opts);
  ERL_NIF_TERM err;
  if (err = read_layout(env, opts, atm_input_channel_layout, o.input_channel_layout); !enif_is_identical(err, atm_ok))
    return err;
  if (err = read_layout(env, opts, atm_channel_layout, o.channel_layout); !enif_is_identical(err, atm_ok))
    return err;
  if (err = read_input_sample_fmt(env, opts, o); !enif_is_identical(err, atm_ok))
    return err;
  char text[kOptionTextCapacity] = {};
  int input_channels = 0;
  int channels = 0;
  if (!try_map_string(env, opts, atm_filter_spec, text, sizeof text, &err) || !try_map_int(env, opts, atm_b, &o.b, &err) ||
      !try_map_int(env, opts, atm_input_channels, &input_channels, &err) ||
      !try_map_int(env, opts, atm_channels, &channels, &err) ||
      !try_map_int(env, opts, atm_input_sample_rate, &o.input_sample_rate, &err) ||
      !try_map_int(env, opts, atm_sample_rate, &o.sample_rate, &err))
    return err;
  o.filter_spec = text;
  o.air = lenient_bool(env, opts, atm_air);
  o.open_gop = lenient_bool(env, opts, atm_open_gop);
  ERL_NIF_TERM extra;
  if (enif_get_map_value(env, opts, atm_extra, &extra) && !map_dictionary(env, extra, &o.dict.dict, &err))
    return err;

  if (o.input_channel_layout.empty() && input_channels > 0)
    o.input_channel_layout.set_default(input_channels);
  if (o.channel_layout.empty() && channels > 0)
    o.channel_layout.set_default(channels);
  if (o.input_channel_layout.empty())
    return option_error(env, atm_input_channel_layout, atm_channels);
  if (o.channel_layout.empty())
    return option_error(env, atm_channel_layout, atm_channels);
  o.frame_bytes = audio_frame_bytes(o.input_channel_layout.layout, o.input_sample_fmt);
  return atm_ok;
}

// ----------------------------------------------------------------------------------------
// Set-up

struct DecoderFormats {
  AVPixelFormat graph = AV_PIX_FMT_NONE;
  AVPixelFormat codec = AV_PIX_FMT_NONE;
};

// The decoder's worker may be reopening its codec: read under its task lock.
DecoderFormats read_decoder_formats(Worker* decoder) {
  DecoderFormats f;
  if (decoder == nullptr)
    return f;
  const auto codec_lock = decoder->lock_codec();
  const AvDecoder* dec = decoder->codec<AvDecoder>();
  if (dec == nullptr)
    return f;
  f.graph = static_cast<AVPixelFormat>(dec->pix_fmt);
  if (dec->ctx)
    f.codec = dec->ctx->pix_fmt;
  return f;
}

using EncoderPtr = std::unique_ptr<AvEncoder>;

// The value the host gave under a key of its extra map whose text is `name`.
ERL_NIF_TERM extra_value(ErlNifEnv* env, ERL_NIF_TERM opts, const char* name) {
  ERL_NIF_TERM extra;
  ErlNifMapIterator it;
  ERL_NIF_TERM found = atm_undefined;
  if (!enif_get_map_value(env, opts, atm_extra, &extra) ||
      !enif_map_iterator_create(env, extra, &it, ERL_NIF_MAP_ITERATOR_FIRST))
    return found;
  ERL_NIF_TERM key, value;
  while (enif_map_iterator_get_pair(env, &it, &key, &value)) {
    char text[kCodecNameCapacity];
    ERL_NIF_TERM ignored;
    if (term2str(env, key, text, sizeof text, &ignored) && std::strcmp(text, name) == 0)
      found = value;
    enif_map_iterator_next(env, &it);
  }
  enif_map_iterator_destroy(env, &it);
  return found;
}

// libavcodec's "threads" open option, which the host can set through extra: read as libavcodec
// reads it (an expression, or "auto") and bounded like every thread count the host sets.
ERL_NIF_TERM check_codec_threads(ErlNifEnv* env, ERL_NIF_TERM opts, AVCodecContext* ctx, const Dictionary& dict) {
  // Option names match case, as libavcodec matches them.
  const AVDictionaryEntry* threads = av_dict_get(dict.dict, "threads", nullptr, AV_DICT_MATCH_CASE);
  if (threads == nullptr || av_opt_set(ctx, "threads", threads->value, 0) < 0 || ctx->thread_count <= kMaxCodecThreads)
    return atm_ok;
  return option_error(env, enif_make_atom(env, "threads"), extra_value(env, opts, "threads"));
}

// The encoder record and its unopened context, after the checks both kinds share; the reply
// when the codec is of another kind, the options are no map, or either cannot be made.
EncoderPtr new_encoder(ErlNifEnv* env, const AVCodec* codec, AVMediaType type, ERL_NIF_TERM opts,
                       ERL_NIF_TERM* err) {
  if (codec->type != type) {
    *err = error_reply(env, "invalid_media_type");
    return nullptr;
  }
  if (!enif_is_map(env, opts)) {
    *err = error_reply(env, "bad_map_opts");
    return nullptr;
  }
  EncoderPtr enc(new (std::nothrow) AvEncoder());
  if (!enc) {
    *err = atm_enomem;
    return nullptr;
  }
  enc->ctx.reset(avcodec_alloc_context3(codec));
  if (!enc->ctx) {
    *err = error_reply(env, "enomem");
    return nullptr;
  }
  enc->codec = codec;
  enc->media_type = codec->type;
  return enc;
}

EncoderPtr init_video_encoder(ErlNifEnv* env, ERL_NIF_TERM opts, const AVCodec* codec, Worker* decoder,
                              ERL_NIF_TERM* err) {
  EncoderPtr enc = new_encoder(env, codec, AVMEDIA_TYPE_VIDEO, opts, err);
  if (!enc)
    return nullptr;
  AVCodecContext* ctx = enc->ctx.get();
  VideoEncoderOptions& o = enc->video_opts;
  if (*err = parse_video_opts(env, ctx->codec_id, opts, o); !enif_is_identical(*err, atm_ok))
    return nullptr;
  if (*err = check_codec_threads(env, opts, ctx, o.dict); !enif_is_identical(*err, atm_ok))
    return nullptr;

  const DecoderFormats dec = read_decoder_formats(decoder);
  configure_video_codec(ctx, o, select_video_pix_fmt(ctx->codec_id, dec.graph, dec.codec, o.input_pix_fmt));
  if (ctx->width < 1 || ctx->height < 1) {
    *err = error_reply(env, "width_height_must_be_positive");
    return nullptr;
  }
  if (avcodec_open2(ctx, codec, &o.dict.dict) < 0) {
    *err = error_reply(env, "failed_open_codec");
    return nullptr;
  }
  const int rc = init_video_graph_encoder(o.size.in_width, o.size.in_height, ctx->sample_aspect_ratio, enc.get(),
                                          o.filter_spec.c_str());
  if (rc != 0) {
    TC_LOG(AV_LOG_ERROR, "init_encoder: error init_video_graph(%dx%d, %dx%d, %s): %d\n", o.size.in_width,
           o.size.in_height, ctx->sample_aspect_ratio.num, ctx->sample_aspect_ratio.den, o.filter_spec.c_str(), rc);
    *err = error_reply(env, "fail_to_open_video_graph");
    return nullptr;
  }
  return enc;
}

EncoderPtr init_audio_encoder(ErlNifEnv* env, ERL_NIF_TERM opts, const AVCodec* codec, ERL_NIF_TERM* err) {
  EncoderPtr enc = new_encoder(env, codec, AVMEDIA_TYPE_AUDIO, opts, err);
  if (!enc)
    return nullptr;
  AVCodecContext* ctx = enc->ctx.get();
  AudioEncoderOptions& o = enc->audio_opts;
  ctx->sample_fmt = select_audio_sample_fmt(codec);
  ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  ctx->flags |= AV_CODEC_FLAG_CLOSED_GOP;
  if (*err = parse_audio_opts(env, opts, o); !enif_is_identical(*err, atm_ok))
    return nullptr;
  if (*err = check_codec_threads(env, opts, ctx, o.dict); !enif_is_identical(*err, atm_ok))
    return nullptr;

  if (o.b != 0)
    ctx->bit_rate = o.b;
  if (o.open_gop)
    ctx->flags &= ~AV_CODEC_FLAG_CLOSED_GOP;
  const int rate = audio_encoder_rate(o);
  if (av_channel_layout_copy(&ctx->ch_layout, &o.channel_layout.layout) < 0 ||
      !dict_set(&o.dict.dict, "sample_rate", std::to_string(rate).c_str())) {
    *err = error_reply(env, "enomem");
    return nullptr;
  }
  ctx->sample_rate = rate;
  ctx->time_base = AVRational{1, rate};
  if (avcodec_open2(ctx, codec, &o.dict.dict) < 0) {
    *err = error_reply(env, "failed_open_codec");
    return nullptr;
  }
  enc->graph = init_audio_graph_encoder(ctx, o);
  if (!enc->graph) {
    *err = error_reply(env, "fail_audio_graph");
    return nullptr;
  }
  return enc;
}

}  // namespace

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

int init_video_graph_encoder(int width, int height, AVRational aspect, AvEncoder* enc, const char* filter_spec) {
  const VideoEncoderOptions& o = enc->video_opts;
  const std::string args = video_source_args(width, height, o.input_pix_fmt, enc->ctx.get(), aspect);
  TC_LOG(AV_LOG_VERBOSE, "init_video_graph: input_desc:%s filter:%s\n", args.c_str(), filter_spec);
  if (filter_spec[0] == '\0')
    return 0;
  enc->graph = init_graph(enc->ctx.get(), GraphKind::kVideo, filter_spec, args.c_str());
  return enc->graph ? 0 : -2;
}

FilterGraphPtr init_audio_graph_encoder(const AVCodecContext* ctx, const AudioEncoderOptions& o) {
  if (o.filter_spec.empty())
    return nullptr;
  return init_graph(ctx, GraphKind::kAudio, o.filter_spec.c_str(), audio_source_args(o).c_str());
}

int flush_graph_to_encoder(ErlNifEnv* env, AvEncoder* enc, ERL_NIF_TERM* list) {
  if (enc == nullptr || !enc->graph)
    return 1;
  if (av_buffersrc_add_frame_flags(enc->graph->source, nullptr, AV_BUFFERSRC_FLAG_PUSH) < 0)
    return 0;
  return drain_graph(env, *enc, flush_builder(*enc), list, nullptr, true) == Drain::kDone ? 1 : 0;
}

// ----------------------------------------------------------------------------------------
// Native functions

AVCODEC_NIF(init_encoder0_nif) {
  char name[kCodecNameCapacity];
  ERL_NIF_TERM ignored;
  const AVCodec* codec =
      term2str(env, argv[0], name, sizeof name, &ignored) ? avcodec_find_encoder_by_name(name) : nullptr;
  if (codec == nullptr)
    return option_error(env, atm_codec, argv[0]);
  TC_LOG(AV_LOG_VERBOSE, "init_encoder: codec %s\n", name);

  Worker* decoder = nullptr;
  if (argc > 2 && !enif_is_identical(argv[2], atm_undefined)) {
    decoder = decoder_workers.get(env, argv[2]);
    if (decoder == nullptr)
      return option_error(env, atm_decoder, argv[2]);
  }

  ERL_NIF_TERM err = atm_ok;
  EncoderPtr enc = codec->type == AVMEDIA_TYPE_VIDEO ? init_video_encoder(env, argv[1], codec, decoder, &err)
                                                     : init_audio_encoder(env, argv[1], codec, &err);
  ERL_NIF_TERM config;
  if (enc && !make_binary(env, enc->ctx->extradata, static_cast<size_t>(enc->ctx->extradata_size), &config)) {
    err = codec->type == AVMEDIA_TYPE_VIDEO ? enif_make_atom(env, "failed_to_allocate_binary") : atm_enomem;
    enc.reset();
  }
  if (!enc)
    return err;

  const std::string text = std::string("avencoder_") + name;
  const std::optional<ERL_NIF_TERM> handle = Worker::start(env, encoder_workers, std::move(enc), text, "avencoder");
  if (!handle) {
    TC_LOG(AV_LOG_ERROR, "init_encoder: fail start worker\n");
    return error_reply(env, "failed_to_init_encoder");
  }
  return enif_make_tuple3(env, atm_ok, config, *handle);
}

AVCODEC_NIF(encode0_nif) {
  const EncoderHandle h = get_encoder(env, argv[0]);
  if (h.encoder == nullptr)
    return enif_make_badarg(env);
  if (h.encoder->media_type != AVMEDIA_TYPE_VIDEO && h.encoder->media_type != AVMEDIA_TYPE_AUDIO)
    return error_reply(env, "can_encode_video_or_audio");
  return h.worker->schedule(env, argc, argv);
}

AVCODEC_NIF(flush_encoder0_nif) {
  const EncoderHandle h = get_encoder(env, argv[0]);
  if (h.encoder == nullptr)
    return error_reply(env, "arg_0_must_be_encoder");
  const auto codec_lock = h.worker->lock_codec();
  ERL_NIF_TERM list = enif_make_list(env, 0);
  if (!flush_graph_to_encoder(env, h.encoder, &list))
    return error_reply(env, "failed_flush_graph");
  if (av_new_encode(env, *h.encoder, nullptr, flush_builder(*h.encoder), &list) < 0)
    return enif_make_atom(env, "flush_encoder");
  return enif_make_tuple2(env, atm_ok, reverse(env, list));
}

