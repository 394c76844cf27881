#include "filter_graph.h"

#include <cstring>
#include <new>
#include <string>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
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
// Encoder-side and audio graphs run two filter threads: enough to overlap scaling with the
// codec, without competing with the codec's own threads.
constexpr const char* kGraphThreads = "2";

struct BufferSrcParamsDeleter {
  void operator()(AVBufferSrcParameters* p) const { av_free(p); }
};

FilterGraphPtr new_graph(bool threaded) {
  FilterGraphPtr g(new (std::nothrow) FilterGraph);
  if (!g)
    return nullptr;
  g->graph = avfilter_graph_alloc();
  if (g->graph == nullptr)
    return nullptr;
  if (threaded && av_opt_set(g->graph, "threads", kGraphThreads, 0) < 0)
    return nullptr;
  return g;
}

// One entry of a link list, naming pad 0 of `filter`.
AvFilterInOutPtr make_link(const char* name, AVFilterContext* filter) {
  AvFilterInOutPtr io(avfilter_inout_alloc());
  if (!io)
    return nullptr;
  io->name = av_strdup(name);
  if (io->name == nullptr)
    return nullptr;
  io->filter_ctx = filter;
  io->pad_idx = 0;
  io->next = nullptr;
  return io;
}

// A single-value list option ("pix_fmts", "sample_fmts") of a buffer sink.
int set_int_list_option(AVFilterContext* filter, const char* name, int value) {
  return av_opt_set_bin(filter, name, reinterpret_cast<const uint8_t*>(&value), sizeof value,
                        AV_OPT_SEARCH_CHILDREN);
}

AVFilterContext* alloc_filter(FilterGraph* g, const char* filter_name, const char* name) {
  const AVFilter* f = avfilter_get_by_name(filter_name);
  AVFilterContext* ctx = f != nullptr ? avfilter_graph_alloc_filter(g->graph, f, name) : nullptr;
  if (ctx == nullptr)
    TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_graph_alloc_filter\n");
  return ctx;
}

AVFilterContext* create_filter(FilterGraph* g, const AVFilter* f, const char* name, const char* args) {
  AVFilterContext* ctx = nullptr;
  const int rc = avfilter_graph_create_filter(&ctx, f, name, args, nullptr, g->graph);
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_graph_create_filter %d\n", rc);
    return nullptr;
  }
  return ctx;
}

bool init_filter(AVFilterContext* f) {
  const int rc = avfilter_init_dict(f, nullptr);
  if (rc < 0)
    TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_init_dict %d\n", rc);
  return rc >= 0;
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

// Parses the filter text between the open outputs (the sources) and the open input (the sink) and
// configures the graph. The lists are consumed.
bool link_and_configure(FilterGraph* g, const char* filter_spec, AvFilterInOutPtr outputs, AvFilterInOutPtr inputs) {
  AVFilterInOut* outs = outputs.release();
  AVFilterInOut* ins = inputs.release();
  int rc = avfilter_graph_parse_ptr(g->graph, filter_spec != nullptr ? filter_spec : "null", &ins, &outs, nullptr);
  // Whatever the parser left unlinked is still ours.
  avfilter_inout_free(&ins);
  avfilter_inout_free(&outs);
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_graph_parse %d\n", rc);
    return false;
  }
  rc = avfilter_graph_config(g->graph, nullptr);
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "init_graph: avfilter_graph_config %d\n", rc);
    return false;
  }
  return drawtext_tabs_sound(g->graph);
}

bool link_in_out(FilterGraph* g, const char* filter_spec) {
  AvFilterInOutPtr outputs = make_link("in", g->source);
  AvFilterInOutPtr inputs = make_link("out", g->sink);
  if (!outputs || !inputs) {
    TC_LOG(AV_LOG_ERROR, "init_graph: ENOMEM\n");
    return false;
  }
  return link_and_configure(g, filter_spec, std::move(outputs), std::move(inputs));
}

// The graph keeps a reference of its own, released when it is freed.
bool keep_hw_frames(FilterGraph* g, AVBufferRef* hw_frames) {
  if (hw_frames == nullptr)
    return true;
  g->hw_frames = av_buffer_ref(hw_frames);
  return g->hw_frames != nullptr;
}

// "buffersink" "out" accepting only `sink_fmt`.
bool add_video_sink(FilterGraph* g, AVPixelFormat sink_fmt) {
  g->sink = alloc_filter(g, "buffersink", "out");
  if (g->sink == nullptr)
    return false;
  const int rc = set_int_list_option(g->sink, "pix_fmts", sink_fmt);
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "init_graph: av_opt_set_int_list %d\n", rc);
    return false;
  }
  return init_filter(g->sink);
}

bool set_source_params(AVFilterContext* source, AVPixelFormat fmt, int width, int height, AVRational sar,
                       AVBufferRef* hw_frames) {
  std::unique_ptr<AVBufferSrcParameters, BufferSrcParamsDeleter> par(av_buffersrc_parameters_alloc());
  if (!par)
    return false;
  par->format = fmt;
  par->time_base = kTimeBase90k;
  par->width = width;
  par->height = height;
  par->sample_aspect_ratio = sar;
  par->hw_frames_ctx = hw_frames;  // the source takes its own reference
  const int rc = av_buffersrc_parameters_set(source, par.get());
  if (rc < 0)
    TC_LOG(AV_LOG_ERROR, "init_graph: av_buffersrc_parameters_set %d\n", rc);
  return rc >= 0;
}

bool set_audio_sink_formats(AVFilterContext* sink, const char* layout, AVSampleFormat fmt) {
  int rc = av_opt_set(sink, "ch_layouts", layout, AV_OPT_SEARCH_CHILDREN);
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "init_graph: av_opt_set_bin channel_layouts %d\n", rc);
    return false;
  }
  rc = set_int_list_option(sink, "sample_fmts", fmt);
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "init_graph: av_opt_set_bin sample_fmts %d\n", rc);
    return false;
  }
  return true;
}

void set_sink_frame_size(FilterGraph* g, const AVCodecContext* encoder) {
  if (encoder->frame_size > 0)
    av_buffersink_set_frame_size(g->sink, static_cast<unsigned>(encoder->frame_size));
}

}  // namespace

FilterGraphPtr init_hw_video_graph(AVPixelFormat sink_fmt, AVPixelFormat source_fmt, const char* filter_spec,
                                   int width, int height, int sar_num, int sar_den, AVBufferRef* hw_frames) {
  FilterGraphPtr g = new_graph(false);
  if (!g)
    return nullptr;
  g->source = alloc_filter(g.get(), "buffer", "in");
  if (g->source == nullptr ||
      !set_source_params(g->source, source_fmt, width, height, AVRational{sar_num, sar_den}, hw_frames) ||
      !init_filter(g->source) || !add_video_sink(g.get(), sink_fmt) || !keep_hw_frames(g.get(), hw_frames) ||
      !link_in_out(g.get(), filter_spec))
    return nullptr;
  return g;
}

FilterGraphPtr init_hw_video_graph(AVPixelFormat sink_fmt, AVPixelFormat source_fmt, const char* filter_spec,
                                   const char* source_args, AVBufferRef* hw_frames) {
  FilterGraphPtr g = new_graph(false);
  if (!g)
    return nullptr;
  const AVFilter* buffer = avfilter_get_by_name("buffer");
  if (buffer == nullptr)
    return nullptr;
  g->source = create_filter(g.get(), buffer, "in", source_args);
  // Size and aspect come from the text; 0 leaves them as the text set them.
  if (g->source == nullptr || !set_source_params(g->source, source_fmt, 0, 0, AVRational{0, 1}, hw_frames) ||
      !add_video_sink(g.get(), sink_fmt) || !keep_hw_frames(g.get(), hw_frames) ||
      !link_in_out(g.get(), filter_spec))
    return nullptr;
  return g;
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

  FilterGraphPtr g = new_graph(true);
  const AVFilter* abuffer = avfilter_get_by_name("abuffer");
  if (!g || abuffer == nullptr)
    return nullptr;
  g->source = create_filter(g.get(), abuffer, "in", source_args);
  if (g->source == nullptr)
    return nullptr;
  g->sink = alloc_filter(g.get(), "abuffersink", "out");
  if (g->sink == nullptr || !set_audio_sink_formats(g->sink, layout, sink_fmt) || !init_filter(g->sink) ||
      !link_in_out(g.get(), filter_spec))
    return nullptr;
  return g;
}

FilterGraphPtr init_graph(const AVCodecContext* encoder, GraphKind kind, const char* filter_spec,
                          const char* source_args) {
  const bool audio = kind == GraphKind::kAudio;
  FilterGraphPtr g = new_graph(true);
  if (!g) {
    TC_LOG(AV_LOG_ERROR, "init_graph: ENOMEM\n");
    return nullptr;
  }
  TC_LOG(AV_LOG_VERBOSE, "init_graph: %s input:(%s) filter:(%s), pix_fmt: %d\n", audio ? "audio" : "video",
         source_args != nullptr ? source_args : "", filter_spec != nullptr ? filter_spec : "", encoder->pix_fmt);

  const AVFilter* source = avfilter_get_by_name(audio ? "abuffer" : "buffer");
  const AVFilter* sink = avfilter_get_by_name(audio ? "abuffersink" : "buffersink");
  if (source == nullptr || sink == nullptr) {
    TC_LOG(AV_LOG_ERROR, "init_graph: invalid avfilter_get_by_name\n");
    return nullptr;
  }
  g->source = create_filter(g.get(), source, "in", source_args);
  if (g->source == nullptr)
    return nullptr;
  g->sink = alloc_filter(g.get(), audio ? "abuffersink" : "buffersink", "out");
  if (g->sink == nullptr)
    return nullptr;

  if (audio) {
    char layout[kEncoderLayoutTextCapacity];
    if (av_channel_layout_describe(&encoder->ch_layout, layout, sizeof layout) < 0)
      layout[0] = '\0';
    int rc = av_opt_set(g->sink, "ch_layouts", layout, AV_OPT_SEARCH_CHILDREN);
    if (rc < 0) {
      char reason[kEncoderLayoutTextCapacity];
      av_strerror(rc, reason, sizeof reason);
      TC_LOG(AV_LOG_ERROR, "init_graph: fail set ch_layout %d %x %s %s\n", encoder->ch_layout.nb_channels,
             static_cast<unsigned>(rc), layout, reason);
      return nullptr;
    }
    rc = set_int_list_option(g->sink, "sample_fmts", encoder->sample_fmt);
    if (rc < 0) {
      const char* name = av_get_sample_fmt_name(encoder->sample_fmt);
      TC_LOG(AV_LOG_ERROR, "init_graph: fail set sample_fmts %x %s\n", static_cast<unsigned>(rc),
             name != nullptr ? name : "none");
      return nullptr;
    }
  } else {
    const int rc = set_int_list_option(g->sink, "pix_fmts", encoder->pix_fmt);
    if (rc < 0) {
      TC_LOG(AV_LOG_ERROR, "init_graph: av_opt_set_bin %d\n", rc);
      return nullptr;
    }
  }
  if (!init_filter(g->sink) || !link_in_out(g.get(), filter_spec) || (!audio && !fits_video_encoder(g.get(), encoder)))
    return nullptr;
  set_sink_frame_size(g.get(), encoder);
  return g;
}

FilterGraphPtr init_graph_with_logo(const AVCodecContext* encoder, const char* filter_spec,
                                    const char* source_args, const char* logo_args, const char* alogo_args) {
  FilterGraphPtr g = new_graph(false);
  if (!g) {
    TC_LOG(AV_LOG_ERROR, "init_graph: ENOMEM\n");
    return nullptr;
  }
  const bool want_logo = logo_args != nullptr && logo_args[0] != '\0';
  const bool want_alogo = alogo_args != nullptr && alogo_args[0] != '\0';
  TC_LOG(AV_LOG_VERBOSE, "filter spec with logo '%s'\n", filter_spec != nullptr ? filter_spec : "");
  TC_LOG(AV_LOG_VERBOSE, "input desc for logo '%s'(%d)\n", want_logo ? logo_args : "", want_logo);
  TC_LOG(AV_LOG_VERBOSE, "input desc for alogo '%s'(%d)\n", want_alogo ? alogo_args : "", want_alogo);

  const AVFilter* buffer = avfilter_get_by_name("buffer");
  const AVFilter* buffersink = avfilter_get_by_name("buffersink");
  if (buffer == nullptr || buffersink == nullptr) {
    TC_LOG(AV_LOG_ERROR, "init_graph: invalid avfilter_get_by_name\n");
    return nullptr;
  }
  g->source = create_filter(g.get(), buffer, "in", source_args);
  if (g->source == nullptr)
    return nullptr;
  g->sink = create_filter(g.get(), buffersink, "out", nullptr);
  if (g->sink == nullptr)
    return nullptr;
  const int rc = set_int_list_option(g->sink, "pix_fmts", encoder->pix_fmt);
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "init_graph: av_opt_set_bin %d\n", rc);
    return nullptr;
  }

  // Open outputs in this order: "in", then "logo", then "alogo" when wanted.
  AvFilterInOutPtr outputs = make_link("in", g->source);
  AvFilterInOutPtr inputs = make_link("out", g->sink);
  if (!outputs || !inputs) {
    TC_LOG(AV_LOG_ERROR, "init_graph: ENOMEM\n");
    return nullptr;
  }
  AVFilterInOut* tail = outputs.get();
  const struct {
    bool wanted;
    const char* name;
    const char* args;
    AVFilterContext** slot;
  } extra[] = {{want_logo, "logo", logo_args, &g->logo_source}, {want_alogo, "alogo", alogo_args, &g->alogo_source}};
  for (const auto& e : extra) {
    if (!e.wanted)
      continue;
    *e.slot = create_filter(g.get(), buffer, e.name, e.args);
    if (*e.slot == nullptr)
      return nullptr;
    AvFilterInOutPtr link = make_link(e.name, *e.slot);
    if (!link) {
      TC_LOG(AV_LOG_ERROR, "init_graph: ENOMEM\n");
      return nullptr;
    }
    tail->next = link.release();
    tail = tail->next;
  }
  if (!link_and_configure(g.get(), filter_spec, std::move(outputs), std::move(inputs)) ||
      !fits_video_encoder(g.get(), encoder))
    return nullptr;
  set_sink_frame_size(g.get(), encoder);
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
