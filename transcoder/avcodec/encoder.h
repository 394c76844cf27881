// Software encoders of module "avcodec": the encoder record behind an encode_resource and the
// steps that the overlay calls share with the encode path.
//
// Calls that act on an encoder directly (flush, overlays) hold its worker's task lock
// (Worker::lock_codec) for their whole run, so they never overlap an encode task.
#pragma once

#include <erl_nif.h>

#include <string>

#include "av_ptr.h"
#include "encoder_core.h"
#include "filter_graph.h"
#include "worker.h"

// A software encoder: the codec of an encode_resource worker.
struct AvEncoder final : WorkerCodec {
  AVMediaType media_type = AVMEDIA_TYPE_UNKNOWN;
  const AVCodec* codec = nullptr;
  AvCodecContextPtr ctx;   // opened
  FilterGraphPtr graph;    // the encoder's input graph, or none
  AudioEncoderOptions audio_opts;
  VideoEncoderOptions video_opts;
  AvFramePtr logo_frame;   // fed to the graph's "logo" source with every picture
  AvFramePtr alogo_frame;  // fed to the graph's "alogo" source with every picture
  KeyframeQueue keyframes;
  PendingWallclocks wallclocks;

  // encode0_nif's task: Handle, Data, Pts, Dts, Keyframe, SideData.
  [[nodiscard]] ERL_NIF_TERM run_task(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) override;
};

// The encoder behind an encode_resource handle term, with its worker; null when the term is
// not such a handle.
struct EncoderHandle {
  Worker* worker = nullptr;
  AvEncoder* encoder = nullptr;
};
EncoderHandle get_encoder(ErlNifEnv* env, ERL_NIF_TERM term);

// Argument text of a video encoder's "in" source for its current input size (the one text
// every graph of the encoder starts from).
std::string encoder_video_source_args(const AvEncoder& enc, AVRational aspect);

// Builds the video encoder's graph from `filter_spec` for pictures of this size and aspect.
// False when it cannot be built; an empty filter spec leaves the encoder without a graph. The
// old graph must have been flushed and freed.
[[nodiscard]] bool init_video_graph_encoder(int width, int height, AVRational aspect, AvEncoder* enc, const char* filter_spec);

// The audio encoder's graph from its options; none without a filter spec or when it cannot be
// built.
FilterGraphPtr init_audio_graph_encoder(const AVCodecContext* ctx, const AudioEncoderOptions& o);

// Pushes end of stream into the graph and encodes what comes out, newest packet term at the
// head of *list. False on failure; without a graph there is nothing to do. The graph stays, at
// end of stream.
[[nodiscard]] bool flush_graph_to_encoder(ErlNifEnv* env, AvEncoder* enc, ERL_NIF_TERM* list);
