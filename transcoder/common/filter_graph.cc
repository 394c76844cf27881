#include "filter_graph.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "log_class.h"

FilterGraph::~FilterGraph() {
  avfilter_graph_free(&graph);
  av_buffer_unref(&hw_frames);
}

namespace {

constexpr int kAudioLayoutTextCapacity = 128;
constexpr int kEncoderLayoutTextCapacity = 64;
constexpr int kCommandResponseCapacity = 1024;  // filters answer in a line or two; not read
// Audio graphs run two filter threads: enough to overlap resampling with the codec.
constexpr int kGraphThreads = 2;
// Video graphs get one slice thread per this many pixels of the larger picture they know of,
// since scaling, their costly filter, works by slices: 1080p runs on 4 threads, 720p on 2, 480p
// on 1, never more than the machine has cores. Scaling 1080p takes about 3 ms on one core; four
// slices bring it under a millisecond, and more mostly wait for the cores the codecs keep busy.
constexpr int64_t kPixelsPerGraphThread = 512 * 1024;

// The size a source argument text names ("video_size=WxH:..."), or 0x0.
std::pair<int, int> source_size(const char* source_args) {
  int width = 0, height = 0;
  const char* at = source_args != nullptr ? std::strstr(source_args, "video_size=") : nullptr;
  if (at == nullptr || std::sscanf(at, "video_size=%dx%d", &width, &height) != 2)
    return {0, 0};
  return {width, height};
}

// The slice threads of a video graph handling pictures of `pixels`.
int video_graph_threads(int64_t pixels) {
  const int64_t wanted = (pixels + kPixelsPerGraphThread - 1) / kPixelsPerGraphThread;
  const int64_t cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp<int64_t>(wanted, 1, cores));
}

int64_t pixels_of(std::pair<int, int> size) { return int64_t{size.first} * size.second; }

// An encoder's graph scales between its source and the encoder's size.
int encoder_graph_threads(const AVCodecContext* encoder, const char* source_args) {
  return video_graph_threads(
      std::max(int64_t{encoder->width} * encoder->height, pixels_of(source_size(source_args))));
}

const char* text_or_none(const char* text) { return text != nullptr ? text : "none"; }

struct BufferSrcParamsDeleter {
  void operator()(AVBufferSrcParameters* p) const { av_free(p); }
};

// One entry of a link list, naming pad 0 of `filter`.
AvFilterInOutPtr make_link(const std::string& name, AVFilterContext* filter) {
  AvFilterInOutPtr io(avfilter_inout_alloc());
  if (!io)
    return nullptr;
  io->name = av_strdup(name.c_str());
  if (io->name == nullptr)
    return nullptr;
  io->filter_ctx = filter;
  io->pad_idx = 0;
  io->next = nullptr;
  return io;
}

// A single-value list option ("pix_fmts", "sample_fmts", "sample_rates") of a buffer sink.
int set_int_list_option(AVFilterContext* filter, const char* name, int value) {
  return av_opt_set_bin(filter, name, reinterpret_cast<const uint8_t*>(&value), sizeof value,
                        AV_OPT_SEARCH_CHILDREN);
}

// drawtext divides by its tab size in pixels when it lays out a tab: a graph with a tab size of 0
// would end the process at the first tab of any later text.
bool drawtext_tabs_sound(const AVFilterGraph* graph) {
  for (unsigned i = 0; i < graph->nb_filters; ++i) {
    AVFilterContext* f = graph->filters[i];
    int64_t tabsize = 0;
    if (std::strcmp(f->filter->name, "drawtext") == 0 &&
        (av_opt_get_int(f->priv, "tabsize", 0, &tabsize) < 0 || tabsize <= 0)) {
      TC_LOG(AV_LOG_ERROR, "init_graph: %s: tab size must be above 0\n", f->name);
      return false;
    }
  }
  return true;
}

// FFmpeg 5.1's drawbox and drawgrid write, with replace on, a fourth plane that packed RGB
// formats with alpha do not have: such a graph would end the process at its first picture.
bool draw_replace_sound(const AVFilterGraph* graph) {
  for (unsigned i = 0; i < graph->nb_filters; ++i) {
    AVFilterContext* f = graph->filters[i];
    if (std::strcmp(f->filter->name, "drawbox") != 0 && std::strcmp(f->filter->name, "drawgrid") != 0)
      continue;
    int64_t replace = 0;
    if (av_opt_get_int(f->priv, "replace", 0, &replace) < 0 || replace == 0 || f->nb_inputs == 0)
      continue;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->inputs[0]->format));
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0 && (desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0) {
      TC_LOG(AV_LOG_ERROR, "init_graph: %s: replace on packed %s is not supported\n", f->name, desc->name);
      return false;
    }
  }
  return true;
}

// A video encoder reads pictures of its own size and format from whatever it is given: a graph
// that makes others (a scale or crop to another size, say) is refused before any frame leaves it.
bool fits_video_encoder(const FilterGraph* g, const AVCodecContext* encoder) {
  const int w = av_buffersink_get_w(g->sink);
  const int h = av_buffersink_get_h(g->sink);
  const int fmt = av_buffersink_get_format(g->sink);
  if (w == encoder->width && h == encoder->height && fmt == encoder->pix_fmt)
    return true;
  TC_LOG(AV_LOG_ERROR, "init_graph: output %dx%d format %d does not fit the encoder's %dx%d format %d\n", w, h, fmt,
         encoder->width, encoder->height, encoder->pix_fmt);
  return false;
}

bool set_source_params(AVFilterContext* source, const VideoSourceParams& p, AVBufferRef* hw_frames) {
  std::unique_ptr<AVBufferSrcParameters, BufferSrcParamsDeleter> par(av_buffersrc_parameters_alloc());
  if (!par)
    return false;
  par->format = p.format;
  par->time_base = kTimeBase90k;
  par->width = p.width;
  par->height = p.height;
  par->sample_aspect_ratio = p.sar;
  par->hw_frames_ctx = hw_frames;  // the source takes its own reference
  const int rc = av_buffersrc_parameters_set(source, par.get());
  if (rc < 0)
    TC_LOG(AV_LOG_ERROR, "init_graph: av_buffersrc_parameters_set %d\n", rc);
  return rc >= 0;
}

// Builds one description step by step; the first failing step is recorded and ends the build.
class GraphBuilder {
 public:
  explicit GraphBuilder(const GraphDescription& d) : d_(d) {}

  [[nodiscard]] GraphBuild run() {
    if (!alloc_graph() || !add_sources() || !add_sinks() || !link_and_configure())
      return {nullptr, failed_};
    g_->source = g_->sources.front();
    g_->sink = g_->sinks.front();
    return {std::move(g_), GraphStep::kNone};
  }

 private:
  [[nodiscard]] bool fail(GraphStep step) {
    failed_ = step;
    return false;
  }
  [[nodiscard]] bool audio() const { return d_.media == GraphMedia::kAudio; }

  bool alloc_graph() {
    if (d_.sources.empty() || d_.sinks.empty())
      return fail(GraphStep::kFilterMissing);
    g_.reset(new (std::nothrow) FilterGraph);
    if (!g_ || (g_->graph = avfilter_graph_alloc()) == nullptr ||
        (d_.threads > 0 && av_opt_set_int(g_->graph, "threads", d_.threads, 0) < 0)) {
      TC_LOG(AV_LOG_ERROR, "init_graph: ENOMEM\n");
      return fail(GraphStep::kNoMemory);
    }
    // The graph keeps a reference of its own, released when it is freed.
    if (d_.hw_frames != nullptr && (g_->hw_frames = av_buffer_ref(d_.hw_frames)) == nullptr)
      return fail(GraphStep::kNoMemory);
    source_filter_ = avfilter_get_by_name(audio() ? "abuffer" : "buffer");
    sink_filter_ = avfilter_get_by_name(audio() ? "abuffersink" : "buffersink");
    if (source_filter_ == nullptr || sink_filter_ == nullptr) {
      TC_LOG(AV_LOG_ERROR, "init_graph: invalid avfilter_get_by_name\n");
      return fail(GraphStep::kFilterMissing);
    }
    return true;
  }

  // A text describes the source and the parameters go on top of it; without a text the
  // parameters are all the source has, so they must be there before it starts.
  bool add_source(const GraphSource& s) {
    AVFilterContext* f = avfilter_graph_alloc_filter(g_->graph, source_filter_, s.name.c_str());
    if (f == nullptr)
      return fail(GraphStep::kSourceCreate);
    const bool before = s.params && s.args.empty();
    if (before && !set_source_params(f, *s.params, d_.hw_frames))
      return fail(GraphStep::kSourceCreate);
    const int rc = avfilter_init_str(f, s.args.empty() ? nullptr : s.args.c_str());
    if (rc < 0) {
      TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_graph_create_filter %d\n", rc);
      return fail(GraphStep::kSourceCreate);
    }
    if (s.params && !before && !set_source_params(f, *s.params, d_.hw_frames))
      return fail(GraphStep::kSourceCreate);
    g_->sources.push_back(f);
    return true;
  }

  bool add_sources() {
    for (const GraphSource& s : d_.sources) {
      if (!add_source(s))
        return false;
    }
    return true;
  }

  bool set_sink_options(AVFilterContext* f, const GraphSink& s) {
    if (!audio()) {
      const int rc = set_int_list_option(f, "pix_fmts", s.pix_fmt);
      if (rc < 0)
        TC_LOG(AV_LOG_ERROR, "init_graph: av_opt_set_bin %d\n", rc);
      return rc >= 0 || fail(GraphStep::kSinkFormat);
    }
    if (set_int_list_option(f, "sample_fmts", s.sample_fmt) < 0) {
      TC_LOG(AV_LOG_ERROR, "init_graph: fail set sample_fmts %s\n", text_or_none(av_get_sample_fmt_name(s.sample_fmt)));
      return fail(GraphStep::kSinkFormat);
    }
    if (!s.ch_layouts.empty() && av_opt_set(f, "ch_layouts", s.ch_layouts.c_str(), AV_OPT_SEARCH_CHILDREN) < 0) {
      TC_LOG(AV_LOG_ERROR, "init_graph: fail set ch_layout %s\n", s.ch_layouts.c_str());
      return fail(GraphStep::kSinkLayout);
    }
    if (s.sample_rate > 0 && set_int_list_option(f, "sample_rates", s.sample_rate) < 0)
      return fail(GraphStep::kSinkRate);
    return true;
  }

  bool add_sinks() {
    for (const GraphSink& s : d_.sinks) {
      AVFilterContext* f = avfilter_graph_alloc_filter(g_->graph, sink_filter_, s.name.c_str());
      if (f == nullptr) {
        TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_graph_alloc_filter\n");
        return fail(GraphStep::kSinkAlloc);
      }
      if (!set_sink_options(f, s))
        return false;
      const int rc = avfilter_init_dict(f, nullptr);
      if (rc < 0) {
        TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_init_dict %d\n", rc);
        return fail(GraphStep::kSinkInit);
      }
      g_->sinks.push_back(f);
    }
    return true;
  }

  // Chains one link per filter, in the description's order.
  template <class Named>
  AvFilterInOutPtr link_list(const std::vector<Named>& named, const std::vector<AVFilterContext*>& filters) {
    AvFilterInOutPtr head;
    AVFilterInOut** tail = nullptr;
    for (size_t i = 0; i < named.size(); ++i) {
      AvFilterInOutPtr link = make_link(named[i].name, filters[i]);
      if (!link)
        return nullptr;
      AVFilterInOut* raw = link.release();
      if (tail == nullptr)
        head.reset(raw);
      else
        *tail = raw;
      tail = &raw->next;
    }
    return head;
  }

  // Parses the filter text between the sources (its open outputs) and the sinks (its open
  // inputs) and configures the graph.
  bool link_and_configure() {
    AvFilterInOutPtr outputs = link_list(d_.sources, g_->sources);
    AvFilterInOutPtr inputs = link_list(d_.sinks, g_->sinks);
    if (!outputs || !inputs) {
      TC_LOG(AV_LOG_ERROR, "init_graph: ENOMEM\n");
      return fail(GraphStep::kNoMemory);
    }
    AVFilterInOut* outs = outputs.release();
    AVFilterInOut* ins = inputs.release();
    int rc = avfilter_graph_parse_ptr(g_->graph, d_.filter_spec != nullptr ? d_.filter_spec : "null", &ins, &outs,
                                      nullptr);
    // Whatever the parser left unlinked is still ours.
    avfilter_inout_free(&ins);
    avfilter_inout_free(&outs);
    if (rc < 0) {
      TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_graph_parse %d\n", rc);
      return fail(GraphStep::kParse);
    }
    rc = avfilter_graph_config(g_->graph, nullptr);
    if (rc < 0) {
      TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_graph_config %d\n", rc);
      return fail(GraphStep::kConfig);
    }
    if (!drawtext_tabs_sound(g_->graph) || !draw_replace_sound(g_->graph))
      return fail(GraphStep::kConfig);
    for (size_t i = 0; i < d_.sinks.size(); ++i) {
      if (d_.sinks[i].frame_size > 0)
        av_buffersink_set_frame_size(g_->sinks[i], static_cast<unsigned>(d_.sinks[i].frame_size));
    }
    return true;
  }

  const GraphDescription& d_;
  FilterGraphPtr g_;
  const AVFilter* source_filter_ = nullptr;
  const AVFilter* sink_filter_ = nullptr;
  GraphStep failed_ = GraphStep::kNone;
};

// The graph's one sink in front of an encoder: its pixel format, or its sample format, channel
// layout and frame size.
GraphSink encoder_sink(const AVCodecContext* encoder, GraphMedia media) {
  GraphSink sink{.name = "out"};
  if (media == GraphMedia::kVideo) {
    sink.pix_fmt = encoder->pix_fmt;
    return sink;
  }
  char layout[kEncoderLayoutTextCapacity];
  if (av_channel_layout_describe(&encoder->ch_layout, layout, sizeof layout) >= 0)
    sink.ch_layouts = layout;
  sink.sample_fmt = encoder->sample_fmt;
  sink.frame_size = encoder->frame_size;
  return sink;
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

GraphBuild build_graph(const GraphDescription& d) { return GraphBuilder(d).run(); }

FilterGraphPtr init_hw_video_graph(AVPixelFormat sink_fmt, AVPixelFormat source_fmt, const char* filter_spec,
                                   int width, int height, int sar_num, int sar_den, AVBufferRef* hw_frames) {
  GraphDescription d;
  d.sources.push_back({"in", "", VideoSourceParams{source_fmt, width, height, AVRational{sar_num, sar_den}}});
  d.sinks.push_back({.name = "out", .pix_fmt = sink_fmt});
  d.filter_spec = filter_spec;
  d.threads = video_graph_threads(int64_t{width} * height);
  d.hw_frames = hw_frames;
  return build_graph(d).graph;
}

FilterGraphPtr init_hw_video_graph(AVPixelFormat sink_fmt, AVPixelFormat source_fmt, const char* filter_spec,
                                   const char* source_args, AVBufferRef* hw_frames) {
  GraphDescription d;
  // Size and aspect come from the text; 0 leaves them as the text set them.
  d.sources.push_back({"in", text_or_empty(source_args), VideoSourceParams{source_fmt, 0, 0, AVRational{0, 1}}});
  d.sinks.push_back({.name = "out", .pix_fmt = sink_fmt});
  d.filter_spec = filter_spec;
  d.threads = video_graph_threads(pixels_of(source_size(source_args)));
  d.hw_frames = hw_frames;
  return build_graph(d).graph;
}

FilterGraphPtr init_audio_graph(AVSampleFormat sink_fmt, int channels, const char* filter_spec,
                                const char* source_args) {
  if (source_args == nullptr)
    return nullptr;
  char layout[kAudioLayoutTextCapacity];
  AVChannelLayout ch_layout{};
  av_channel_layout_default(&ch_layout, channels);
  const int described = av_channel_layout_describe(&ch_layout, layout, sizeof layout);
  av_channel_layout_uninit(&ch_layout);
  if (described < 0)
    return nullptr;

  GraphDescription d{.media = GraphMedia::kAudio};
  d.sources.push_back({"in", source_args, std::nullopt});
  d.sinks.push_back({.name = "out", .sample_fmt = sink_fmt, .ch_layouts = layout});
  d.filter_spec = filter_spec;
  d.threads = kGraphThreads;
  return build_graph(d).graph;
}

FilterGraphPtr init_graph(const AVCodecContext* encoder, GraphKind kind, const char* filter_spec,
                          const char* source_args) {
  const GraphMedia media = kind == GraphKind::kAudio ? GraphMedia::kAudio : GraphMedia::kVideo;
  TC_LOG(AV_LOG_VERBOSE, "init_graph: %s input:(%s) filter:(%s), pix_fmt: %d\n",
         media == GraphMedia::kAudio ? "audio" : "video", text_or_empty(source_args), text_or_empty(filter_spec),
         encoder->pix_fmt);
  GraphDescription d{.media = media};
  d.sources.push_back({"in", text_or_empty(source_args), std::nullopt});
  d.sinks.push_back(encoder_sink(encoder, media));
  d.filter_spec = filter_spec;
  d.threads = media == GraphMedia::kAudio ? kGraphThreads : encoder_graph_threads(encoder, source_args);
  FilterGraphPtr g = build_graph(d).graph;
  if (g && media == GraphMedia::kVideo && !fits_video_encoder(g.get(), encoder))
    return nullptr;
  return g;
}

FilterGraphPtr init_graph_with_logo(const AVCodecContext* encoder, const char* filter_spec,
                                    const char* source_args, const char* logo_args, const char* alogo_args) {
  const bool want_logo = logo_args != nullptr && logo_args[0] != '\0';
  const bool want_alogo = alogo_args != nullptr && alogo_args[0] != '\0';
  TC_LOG(AV_LOG_VERBOSE, "filter spec with logo '%s'\n", text_or_empty(filter_spec));
  TC_LOG(AV_LOG_VERBOSE, "input desc for logo '%s'(%d)\n", want_logo ? logo_args : "", want_logo);
  TC_LOG(AV_LOG_VERBOSE, "input desc for alogo '%s'(%d)\n", want_alogo ? alogo_args : "", want_alogo);

  // Open outputs in this order: "in", then "logo", then "alogo" when wanted.
  GraphDescription d;
  d.sources.push_back({"in", text_or_empty(source_args), std::nullopt});
  if (want_logo)
    d.sources.push_back({"logo", logo_args, std::nullopt});
  if (want_alogo)
    d.sources.push_back({"alogo", alogo_args, std::nullopt});
  d.sinks.push_back(encoder_sink(encoder, GraphMedia::kVideo));
  d.filter_spec = filter_spec;
  d.threads = encoder_graph_threads(encoder, source_args);
  FilterGraphPtr g = build_graph(d).graph;
  if (!g || !fits_video_encoder(g.get(), encoder))
    return nullptr;
  g->logo_source = want_logo ? g->sources[1] : nullptr;
  g->alogo_source = want_alogo ? g->sources[want_logo ? 2 : 1] : nullptr;
  return g;
}

int send_graph_command(FilterGraph* graph, const char* target, const char* command, const char* arg) {
  if (graph == nullptr)
    return AVERROR(EINVAL);
  char response[kCommandResponseCapacity];
  return avfilter_graph_send_command(graph->graph, target, command, arg, response, sizeof response,
                                     AVFILTER_CMD_FLAG_ONE);
}

int reinit_drawtext(FilterGraph* graph, const char* target, const char* options) {
  AVFilterContext* f = graph != nullptr ? avfilter_graph_get_filter(graph->graph, target) : nullptr;
  int64_t tab_pixels = 0;
  if (f == nullptr || std::strcmp(f->filter->name, "drawtext") != 0 ||
      av_opt_get_int(f->priv, "tabsize", 0, &tab_pixels) < 0)
    return AVERROR(EINVAL);
  // drawtext's init turns its tab size from spaces into pixels in the option itself, and reinit
  // starts from a copy of the options: each reinit would multiply it once more until it wraps to
  // 0. Reinit from one space, then give back the width the graph was built with.
  const std::string arg = std::string("tabsize=1:") + options;
  const int rc = send_graph_command(graph, target, "reinit", arg.c_str());
  if (rc < 0)
    return rc;
  return av_opt_set_int(f->priv, "tabsize", tab_pixels, 0);
}

int reinit_drawtext_text(FilterGraph* graph, const char* target, const char* text) {
  char* escaped = nullptr;
  if (av_escape(&escaped, text, nullptr, AV_ESCAPE_MODE_QUOTE, 0) < 0)
    return AVERROR(ENOMEM);
  const std::unique_ptr<char, AvFreeDeleter> owned(escaped);
  return reinit_drawtext(graph, target, (std::string("text=") + escaped).c_str());
}

int filter_frames(FilterGraph* graph, AvFramePtr frame, const FrameVisitor& take) {
  if (graph == nullptr)
    return 0;
  int rc = av_buffersrc_add_frame_flags(graph->source, frame.get(), AV_BUFFERSRC_FLAG_PUSH);
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "filter_decode_video: error av_buffersrc_add_frame: %d\n", rc);
    return rc;
  }
  frame.reset();

  const AVRational sink_tb = av_buffersink_get_time_base(graph->sink);
  int count = 0;
  for (;;) {
    AvFramePtr out = make_av_frame();
    if (!out)
      return AVERROR(ENOMEM);
    rc = av_buffersink_get_frame(graph->sink, out.get());
    if (rc < 0)
      break;
    if (out->pts != AV_NOPTS_VALUE)
      out->pts = av_rescale_q(out->pts, sink_tb, kTimeBase90k);
    take(std::move(out));
    ++count;
  }
  return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF ? count : rc;
}
