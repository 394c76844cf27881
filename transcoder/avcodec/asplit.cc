// Audio splitter: multichannel audio (raw PCM in a binary, or a decoder's zero-copy audio
// handle) runs through a libavfilter graph with one mono sink per channel, and the host gets
// every channel back as a PCM term of its own. Timestamps stay in 1/sample rate throughout.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "atoms.h"
#include "av_ptr.h"
#include "avcodec_atoms.h"
#include "avcodec_nifs.h"
#include "avcodec_resources.h"
#include "decoder.h"
#include "log_class.h"
#include "nif/args.h"

#include "options.h"
#include "terms.h"
#include "worker.h"

namespace {

inline constexpr size_t kTextCapacity = 1024;       // filter spec and format name, NUL included
inline constexpr size_t kLayoutTextCapacity = 128;
// Channel masks name at most 64 channels; a larger count is a bad option, not a huge graph.
inline constexpr unsigned kMaxChannels = 64;

// The splitter's codec: the graph owns the filters the other pointers refer to.
struct AudioSplitter final : WorkerCodec {
  unsigned channels = 0;
  FilterGraphPtr graph;  // "in", and the sinks "out0" ... one per channel
  AVChannelLayout layout{};
  int sample_rate = 0;
  AVSampleFormat sample_fmt = AV_SAMPLE_FMT_NONE;

  AudioSplitter() = default;
  ~AudioSplitter() override { av_channel_layout_uninit(&layout); }

  // asplit0_nif's task: Handle, Audio, Pts.
  [[nodiscard]] ERL_NIF_TERM run_task(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) override;
};

// A failing set-up or split step: the host sees {error, {Step, Line}}.
struct StepError {
  const char* step;
  int line;
};

ERL_NIF_TERM step_error(ErlNifEnv* env, StepError e) {
  return enif_make_tuple2(env, atm_error, enif_make_tuple2(env, enif_make_atom(env, e.step), enif_make_int(env, e.line)));
}

struct SplitterOptions {
  char filter[kTextCapacity] = {};
  unsigned channels = 0;
  unsigned sample_rate = 0;
  char sample_fmt_name[kTextCapacity] = {};
  AVSampleFormat sample_fmt = AV_SAMPLE_FMT_NONE;
};

// Reads the option map in the documented order; false with the option-error term in *err.
bool read_options(ErlNifEnv* env, ERL_NIF_TERM map, SplitterOptions* o, ERL_NIF_TERM* err) {
  if (!map_string(env, map, atm_filter, o->filter, sizeof o->filter, err))
    return false;
  if (!map_uint(env, map, atm_channels, &o->channels, err))
    return false;
  if (o->channels == 0 || o->channels > kMaxChannels) {
    *err = option_error(env, atm_channels, enif_make_uint(env, o->channels));
    return false;
  }
  if (!map_uint(env, map, atm_sample_rate, &o->sample_rate, err))
    return false;
  if (!map_string(env, map, atm_sample_fmt, o->sample_fmt_name, sizeof o->sample_fmt_name, err))
    return false;
  o->sample_fmt = av_get_sample_fmt(o->sample_fmt_name);
  if (o->sample_fmt == AV_SAMPLE_FMT_NONE) {
    ERL_NIF_TERM value;
    enif_get_map_value(env, map, atm_sample_fmt, &value);
    *err = option_error(env, atm_sample_fmt, value);
    return false;
  }
  ERL_NIF_TERM decoder;
  if (!map_key(env, map, atm_decoder, &decoder, err))
    return false;
  if (decoder_workers.get(env, decoder) == nullptr) {
    *err = option_error(env, atm_decoder, decoder);
    return false;
  }
  return true;
}

// Where each failed build step is reported to the host.
StepError splitter_step(GraphStep step) {
  switch (step) {
    case GraphStep::kFilterMissing: return {"avfilter_get_by_name", 1031};
    case GraphStep::kSourceCreate: return {"avfilter_graph_create_filter", 1035};
    case GraphStep::kSinkAlloc: return {"avfilter_graph_alloc_filter", 1047};
    case GraphStep::kSinkFormat: return {"av_opt_set_int_list", 1051};
    case GraphStep::kSinkLayout: return {"av_opt_set_int_list", 1055};
    case GraphStep::kSinkRate: return {"av_opt_set_int_list", 1060};
    case GraphStep::kSinkInit: return {"avfilter_init_dict", 1064};
    case GraphStep::kParse: return {"avfilter_graph_parse_ptr", 1095};
    case GraphStep::kConfig: return {"avfilter_graph_config", 1099};
    case GraphStep::kNoMemory:
    case GraphStep::kNone: break;
  }
  return {"enomem", 1022};
}

// Builds the graph "in" -> filter spec -> "out0".."outN-1", one mono sink per channel in the
// splitter's format and rate; on failure everything built so far is freed with the returned
// (null) owner.
std::unique_ptr<AudioSplitter> build_splitter(const SplitterOptions& o, StepError* err) {
  auto s = std::make_unique<AudioSplitter>();
  s->channels = o.channels;
  s->sample_rate = static_cast<int>(o.sample_rate);
  s->sample_fmt = o.sample_fmt;
  av_channel_layout_default(&s->layout, static_cast<int>(o.channels));

  char layout_text[kLayoutTextCapacity];
  if (av_channel_layout_describe(&s->layout, layout_text, sizeof layout_text) < 0)
    layout_text[0] = '\0';
  char source_args[2 * kTextCapacity];
  std::snprintf(source_args, sizeof source_args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", 1,
                s->sample_rate, s->sample_rate, o.sample_fmt_name, layout_text);
  TC_LOG(AV_LOG_VERBOSE, "%s: filter:(%s), input: (%s) out_channels: %u\n", "init_asplitter", o.filter, source_args,
         o.channels);

  GraphDescription d{.media = GraphMedia::kAudio};
  d.sources.push_back({"in", source_args, std::nullopt});
  for (unsigned i = 0; i < o.channels; ++i) {
    d.sinks.push_back({.name = "out" + std::to_string(i), .sample_fmt = o.sample_fmt, .ch_layouts = "mono",
                       .sample_rate = s->sample_rate});
  }
  d.filter_spec = o.filter;
  d.threads = 2;
  GraphBuild built = build_graph(d);
  if (!built.graph) {
    *err = splitter_step(built.failed);
    return nullptr;
  }
  s->graph = std::move(built.graph);
  return s;
}

// A frame over the host's PCM bytes (no copy: the source copies it when it is pushed).
AvFramePtr frame_over_binary(const AudioSplitter& s, const ErlNifBinary& pcm, StepError* err) {
  AvFramePtr frame(av_frame_alloc());
  if (frame == nullptr) {
    *err = {"enomem", 906};
    return nullptr;
  }
  const int64_t frame_bytes = static_cast<int64_t>(s.channels) * av_get_bytes_per_sample(s.sample_fmt);
  const int64_t samples = frame_bytes == 0 ? 0 : static_cast<int64_t>(pcm.size) / frame_bytes;
  frame->format = s.sample_fmt;
  frame->sample_rate = s.sample_rate;
  if (av_channel_layout_copy(&frame->ch_layout, &s.layout) < 0) {
    *err = {"enomem", 906};
    return nullptr;
  }
  // Planar audio with more channels than the frame's fixed plane array goes through extended_data,
  // which the frame then owns.
  const bool planar = av_sample_fmt_is_planar(s.sample_fmt) != 0;
  if (planar && s.channels > AV_NUM_DATA_POINTERS) {
    frame->extended_data = static_cast<uint8_t**>(av_calloc(s.channels, sizeof(uint8_t*)));
    if (frame->extended_data == nullptr) {
      frame->extended_data = frame->data;
      *err = {"enomem", 906};
      return nullptr;
    }
  }
  if (samples > INT_MAX ||
      av_samples_fill_arrays(frame->extended_data, frame->linesize, pcm.data, static_cast<int>(s.channels),
                             static_cast<int>(samples), s.sample_fmt, 1) < 0) {
    *err = {"av_samples_fill_arrays", 922};
    return nullptr;
  }
  frame->nb_samples = static_cast<int>(samples);
  if (frame->extended_data != frame->data) {
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i)
      frame->data[i] = frame->extended_data[i];
  }
  return frame;
}

}  // namespace

ERL_NIF_TERM AudioSplitter::run_task(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  AudioSplitter* s = this;
  StepError err{};
  AvFramePtr frame;
  const AVFrame* held = zero_copy_frame(env, argv[1]);
  if (held != nullptr) {
    frame.reset(av_frame_clone(held));
    if (frame == nullptr)
      return step_error(env, {"enomem", 901});
  } else {
    ErlNifBinary pcm;
    if (!nif::read_into(env, argv[1], &pcm))
      return step_error(env, {"arg_1_must_be_binary", 894});
    frame = frame_over_binary(*s, pcm, &err);
    if (frame == nullptr)
      return step_error(env, err);
    ErlNifSInt64 pts;
    if (!nif::read_into(env, argv[2], &pts))
      return step_error(env, {"arg_2_must_be_pts", 927});
    frame->pts = pts;
  }

  if (av_buffersrc_add_frame_flags(s->graph->source, frame.get(), AV_BUFFERSRC_FLAG_PUSH) < 0)
    return step_error(env, {"av_buffersrc_add_frame_flags", 933});
  frame.reset();

  // Newest first: the list runs from the last sink's last frame back to sink 0's first.
  const auto to_term = held != nullptr ? zerocopy_aframe_to_term : pcm_frame_to_term;
  ERL_NIF_TERM list = enif_make_list(env, 0);
  for (unsigned i = 0; i < s->channels; ++i) {
    for (;;) {
      AvFramePtr out(av_frame_alloc());
      if (out == nullptr)
        return step_error(env, {"enomem", 943});
      const int rc = av_buffersink_get_frame(s->graph->sinks[i], out.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
        break;
      if (rc < 0)
        return step_error(env, {"av_buffersink_get_frame", 951});
      const ERL_NIF_TERM pcm = to_term(env, std::move(out));
      list = enif_make_list_cell(env, enif_make_tuple2(env, enif_make_uint(env, i), pcm), list);
    }
  }
  return enif_make_tuple2(env, atm_ok, list);
}

// init_asplitter0_nif(Options) -> {ok, Handle} | option error | {error, Reason}
AVCODEC_NIF(init_asplitter0_nif) {
  if (!enif_is_map(env, argv[0]))
    return step_error(env, {"bad_map", 980});
  auto o = std::make_unique<SplitterOptions>();
  ERL_NIF_TERM err;
  if (!read_options(env, argv[0], o.get(), &err))
    return err;
  StepError step{};
  std::unique_ptr<AudioSplitter> splitter = build_splitter(*o, &step);
  if (splitter == nullptr)
    return step_error(env, step);

  const std::string handle_text = "filter " + std::string(o->filter) + ",out_channels=" + std::to_string(o->channels);
  const std::optional<ERL_NIF_TERM> handle = Worker::start(env, asplit_workers, std::move(splitter), handle_text, "");
  if (!handle)
    return error_reply(env, "failed_to_init_asplitter");
  return enif_make_tuple2(env, atm_ok, *handle);
}

// asplit0_nif(Handle, Audio, Pts) -> {ref, Ref}; badarg for anything but a splitter handle.
AVCODEC_NIF(asplit0_nif) {
  Worker* w = asplit_workers.get(env, argv[0]);
  if (w == nullptr)
    return enif_make_badarg(env);
  return w->schedule(env, argc, argv);
}
