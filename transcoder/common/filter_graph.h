// libavfilter graphs between a buffer source "in" (plus, for logo overlays, the video sources
// "logo" and "alogo") and a buffer sink "out", and the run of frames through them.
//
// Builders give the new graph or null; on failure they have freed everything they built and
// logged the failing step. Frames leave a graph through filter_frames with timestamps in 1/90000.
#pragma once

#include <erl_nif.h>

#include <functional>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/buffer.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "av_ptr.h"

// The system clock: host timestamps and graph output count in 1/90000 s.
inline constexpr AVRational kTimeBase90k{1, 90000};

// Owns the libavfilter graph (which owns the filters the other fields point at) and, for a
// hardware graph, its own reference to the hardware frames.
struct FilterGraph {
  AVFilterContext* sink = nullptr;          // "out"
  AVFilterContext* source = nullptr;        // "in"
  AVFilterContext* logo_source = nullptr;   // "logo", or null
  AVFilterContext* alogo_source = nullptr;  // "alogo", or null
  AVFilterGraph* graph = nullptr;
  AVBufferRef* hw_frames = nullptr;

  FilterGraph() = default;
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;
  ~FilterGraph();
};
using FilterGraphPtr = std::unique_ptr<FilterGraph>;

// Video graph whose source works in 1/90000 at the given size, format and sample aspect.
// `hw_frames` (may be null) is referenced, not taken: the caller keeps and releases its own.
FilterGraphPtr init_hw_video_graph(AVPixelFormat sink_fmt, AVPixelFormat source_fmt, const char* filter_spec,
                                   int width, int height, int sar_num, int sar_den, AVBufferRef* hw_frames);
// The same with the source described by an argument text (video_size, pix_fmt, time_base,
// pixel_aspect); the source format, 1/90000 and `hw_frames` are then set on top of it.
FilterGraphPtr init_hw_video_graph(AVPixelFormat sink_fmt, AVPixelFormat source_fmt, const char* filter_spec,
                                   const char* source_args, AVBufferRef* hw_frames);

// Audio graph from an "abuffer" argument text to `channels` channels (default layout) of
// `sink_fmt`.
FilterGraphPtr init_audio_graph(AVSampleFormat sink_fmt, int channels, const char* filter_spec,
                                const char* source_args);

enum class GraphKind { kVideo, kAudio };

// Graph in front of an encoder: the sink takes the encoder's pixel format, or its sample format
// and channel layout (and, with a frame size, delivers frames of exactly that many samples).
FilterGraphPtr init_graph(const AVCodecContext* encoder, GraphKind kind, const char* filter_spec,
                          const char* source_args);

// Video graph in front of an encoder with the extra sources "logo" and "alogo", each present
// when its argument text is not empty.
FilterGraphPtr init_graph_with_logo(const AVCodecContext* encoder, const char* filter_spec,
                                    const char* source_args, const char* logo_args, const char* alogo_args);

inline void free_graph(FilterGraphPtr& holder) { holder.reset(); }

// Sends a command to the first filter instance that `target` names (a filter name, or
// "name@instance" such as "drawtext@clock") in a running graph. 0 or a negative libav code;
// no graph gives AVERROR(EINVAL).
int send_graph_command(FilterGraph* graph, const char* target, const char* command, const char* arg);

// Sets options of the drawtext instance that `target` names ("drawtext@clock") through its
// "reinit" command, keeping its tab width. 0 or a negative libav code; AVERROR(EINVAL) when the
// graph has no such drawtext.
int reinit_drawtext(FilterGraph* graph, const char* target, const char* options);

// Receives each frame that leaves a graph, with ownership.
using FrameVisitor = std::function<void(AvFramePtr)>;

// Pushes `frame` (null = end of stream) into "in" and hands every frame the sink gives to
// `take`, timestamp rescaled to 1/90000 (a missing timestamp stays missing). Gives the number
// of frames handed over, or a negative libav error (a failed push or sink read); frames handed
// over before an error stay handed over. The input frame is consumed on every path; no graph
// gives 0.
int filter_frames(FilterGraph* graph, AvFramePtr frame, const FrameVisitor& take);

// Builds the host term of one frame, taking ownership of it.
using FrameToTerm = ERL_NIF_TERM (*)(ErlNifEnv* env, AvFramePtr frame);

// filter_frames that puts each frame's term at the head of *list (newest first).
inline int filter_frames(ErlNifEnv* env, FilterGraph* graph, AvFramePtr frame, FrameToTerm to_term,
                         ERL_NIF_TERM* list) {
  return filter_frames(graph, std::move(frame),
                       [&](AvFramePtr out) { *list = enif_make_list_cell(env, to_term(env, std::move(out)), *list); });
}
