// libavfilter graphs between named buffer sources ("in", and for logo overlays "logo" and
// "alogo") and buffer sinks ("out", or one per channel), and the run of frames through them.
//
// One builder, build_graph, makes every graph from a description; the other builders are thin
// callers for their users. Builders give the new graph or null; on failure they have freed
// everything they built and logged the failing step. Frames leave a graph through filter_frames
// with timestamps in 1/90000. No VM here: the host's terms are built by the callers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  AVFilterContext* sink = nullptr;          // the first sink ("out")
  AVFilterContext* source = nullptr;        // the first source ("in")
  AVFilterContext* logo_source = nullptr;   // "logo", or null
  AVFilterContext* alogo_source = nullptr;  // "alogo", or null
  std::vector<AVFilterContext*> sources;    // every source, in the description's order
  std::vector<AVFilterContext*> sinks;      // every sink, in the description's order
  AVFilterGraph* graph = nullptr;
  AVBufferRef* hw_frames = nullptr;

  FilterGraph() = default;
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;
  ~FilterGraph();
};
using FilterGraphPtr = std::unique_ptr<FilterGraph>;

enum class GraphMedia { kVideo, kAudio };

// Parameters a video source gets on top of its argument text, in 1/90000.
struct VideoSourceParams {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;            // 0: as the text has it
  int height = 0;           // 0: as the text has it
  AVRational sar{0, 1};     // 0: as the text has it
};

// A "buffer" or "abuffer" source, joined to the filter text's open output of its name.
struct GraphSource {
  std::string name;
  std::string args;                         // its argument text; may be empty with params
  std::optional<VideoSourceParams> params;  // set before init without a text, after it with one
};

// A "buffersink" or "abuffersink", joined to the filter text's open input of its name.
struct GraphSink {
  std::string name;
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;         // video: the one format it takes
  AVSampleFormat sample_fmt = AV_SAMPLE_FMT_NONE;  // audio: the one format it takes
  std::string ch_layouts;                          // audio: the layouts it takes; empty: any
  int sample_rate = 0;                             // audio: the one rate it takes; 0: any
  int frame_size = 0;                              // audio: samples per frame; 0: as they come
};

struct GraphDescription {
  GraphMedia media = GraphMedia::kVideo;
  std::vector<GraphSource> sources;  // the first one is the graph's "source"
  std::vector<GraphSink> sinks;      // the first one is the graph's "sink"
  const char* filter_spec = nullptr;  // null: a plain "null" link
  int threads = 0;                    // libavfilter's "threads" option; 0: its default
  AVBufferRef* hw_frames = nullptr;   // referenced by the graph and by sources with params
};

// The step a build failed at, for callers that report it.
enum class GraphStep {
  kNone,
  kNoMemory,
  kFilterMissing,
  kSourceCreate,
  kSinkAlloc,
  kSinkFormat,
  kSinkLayout,
  kSinkRate,
  kSinkInit,
  kParse,
  kConfig,
};

struct GraphBuild {
  FilterGraphPtr graph;  // null on failure
  GraphStep failed = GraphStep::kNone;
};

[[nodiscard]] GraphBuild build_graph(const GraphDescription& d);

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
// Sets only the text of that drawtext: `text` becomes one quoted option value, so nothing in it
// can end the value or set another option (drawtext still expands %{...} in it).
int reinit_drawtext_text(FilterGraph* graph, const char* target, const char* text);

// Receives each frame that leaves a graph, with ownership.
using FrameVisitor = std::function<void(AvFramePtr)>;

// Pushes `frame` (null = end of stream) into "in" and hands every frame the sink gives to
// `take`, timestamp rescaled to 1/90000 (a missing timestamp stays missing). Gives the number
// of frames handed over, or a negative libav error (a failed push or sink read); frames handed
// over before an error stay handed over. The input frame is consumed on every path; no graph
// gives 0.
int filter_frames(FilterGraph* graph, AvFramePtr frame, const FrameVisitor& take);
