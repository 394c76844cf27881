// The encode core of module "avcodec": frames into the codec, each packet out as its host term,
// and an encoder's graph drained into the codec. Shared by the encode tasks and the native
// functions of the encoder.
#pragma once

#include <erl_nif.h>

#include <cstdint>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "encoder.h"

// The packet term of one encoded packet; takes the packet's data (unreferences it).
using PacketBuilder = ERL_NIF_TERM (*)(ErlNifEnv* env, AVPacket* pkt, AVRational tb, const AvEncoder& enc);

[[nodiscard]] inline bool is_90k(AVRational tb) { return av_cmp_q(tb, kTimeBase90k) == 0; }

[[nodiscard]] inline int64_t rescale_ts(int64_t ts, AVRational from, AVRational to) {
  return ts == AV_NOPTS_VALUE ? ts : av_rescale_q(ts, from, to);
}

// Packet terms: {ok, keyframe | frame, Dts, Pts, Wallclock, Data} for video, the JPEG bytes for
// MJPEG, {Dts, Data} for audio.
ERL_NIF_TERM videopacket_to_term(ErlNifEnv* env, AVPacket* pkt, AVRational tb, const AvEncoder& enc);
ERL_NIF_TERM jpegpacket_to_term(ErlNifEnv* env, AVPacket* pkt, AVRational tb, const AvEncoder& enc);
ERL_NIF_TERM audiopacket_to_term(ErlNifEnv* env, AVPacket* pkt, AVRational tb, const AvEncoder& enc);
// The builder a flush uses for the encoder's kind.
[[nodiscard]] PacketBuilder flush_builder(const AvEncoder& enc);

// Sends a frame (null: drain) and puts the term of every packet that comes out at the head of
// *list. 0, or a negative libav error.
[[nodiscard]] int av_new_encode(ErlNifEnv* env, AvEncoder& enc, AVFrame* frame, PacketBuilder build, ERL_NIF_TERM* list);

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

enum class Drain { kDone, kNoMemory, kSinkError, kEncodeError };

// Whether a picture has the codec's own size and format (the only one it can read).
[[nodiscard]] bool fits_codec(const AVCodecContext& ctx, const AVFrame& frame);

// Encodes every frame the graph's sink has. At end of stream an audio frame shorter than the
// codec's frame size ends the draining unencoded (the codec would refuse it).
[[nodiscard]] Drain drain_graph(ErlNifEnv* env, AvEncoder& enc, PacketBuilder build, ERL_NIF_TERM* list, Info* info,
                                bool end_of_stream);

// The list in the other order.
[[nodiscard]] ERL_NIF_TERM reverse(ErlNifEnv* env, ERL_NIF_TERM list);
