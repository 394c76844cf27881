#include "encoder_packets.h"

#include <cstring>
#include <optional>

extern "C" {
#include <libavfilter/buffersink.h>
}

#include "avcodec_atoms.h"
#include "decoder.h"
#include "nif/binary.h"
#include "terms.h"

namespace {

uint64_t packet_wallclock(const AVPacket* pkt) {
  size_t size = 0;
  const uint8_t* prft = av_packet_get_side_data(pkt, AV_PKT_DATA_PRFT, &size);
  if (prft == nullptr || size < sizeof(uint64_t))
    return 0;
  uint64_t wallclock;
  std::memcpy(&wallclock, prft, sizeof wallclock);
  return wallclock;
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
  frame->pict_type = keyframe_dequeue(enc.keyframes, frame->pts) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (info == nullptr)
    return;
  for (const auto& stat : kFpsStats) {
    const AVDictionaryEntry* e = av_dict_get(frame->metadata, stat.metadata_key, nullptr, 0);
    if (const std::optional<int64_t> v = e != nullptr ? parse_frame_stat(e->value) : std::nullopt)
      info->put(stat.info_key, *v);
  }
}

}  // namespace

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
  const bool ok = nif::make_binary(env, pkt->data, static_cast<size_t>(pkt->size), &jpeg);
  av_packet_unref(pkt);
  return ok ? jpeg : error_reply(env, "enomem");
}

ERL_NIF_TERM audiopacket_to_term(ErlNifEnv* env, AVPacket* pkt, AVRational tb, const AvEncoder&) {
  ERL_NIF_TERM data;
  if (!nif::make_binary(env, pkt->data, static_cast<size_t>(pkt->size), &data)) {
    av_packet_unref(pkt);
    return atm_failed_to_allocate_binary;
  }
  const int64_t dts = rescale_ts(pkt->dts, tb, kTimeBase90k);
  av_packet_unref(pkt);
  return enif_make_tuple2(env, enif_make_int64(env, dts), data);
}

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

bool fits_codec(const AVCodecContext& ctx, const AVFrame& frame) {
  return frame.width == ctx.width && frame.height == ctx.height && frame.format == ctx.pix_fmt;
}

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
