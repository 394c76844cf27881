// Logo and burn-in overlays on a running software video encoder: the encoder's input graph is
// replaced by one with "logo"/"alogo" sources or another filter spec, after the frames still in
// the old graph have been encoded; burned-in text changes through drawtext's "reinit" command.
//
// Each call holds the encoder's task lock for its whole run, so no encode task sees a graph or
// logo picture half replaced.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include "atoms.h"
#include "av_ptr.h"
#include "avcodec_nifs.h"
#include "encoder.h"
#include "filter_graph.h"
#include "nif/args.h"
#include "png_loader.h"
#include "terms.h"
#include "worker.h"

namespace {

inline constexpr size_t kMaxSpecBytes = 1023;      // filter specs and source texts
inline constexpr size_t kMaxFilterNameBytes = 31;  // drawtext instance names
inline constexpr size_t kMaxBurnTextBytes = 1023;

// Which graph source a logo position feeds, and how its picture is sized.
enum class LogoKind { kNone, kLogo, kALogo };

struct LogoPlacement {
  LogoKind kind = LogoKind::kNone;
  int width = 0;  // 0: the PNG's own size
  int height = 0;
  AVRational sar{1, 1};
};

// 0 and 2 place a "logo" for the input geometry, 1 and 3 an "alogo" for the output geometry;
// 2 and 3 stretch the picture over the whole frame. Other positions are neither.
LogoPlacement logo_placement(int position, const SizeOptions& size) {
  switch (position) {
    case 0:
      return {LogoKind::kLogo, 0, 0, size.in_sar};
    case 1:
      return {LogoKind::kALogo, 0, 0, size.sar};
    case 2:
      return {LogoKind::kLogo, size.in_width, size.in_height, size.in_sar};
    case 3:
      return {LogoKind::kALogo, size.width, size.height, size.sar};
    default:
      return {};
  }
}

// The encoder behind argument 0, which must be a video encoder: an audio encoder's graph is not
// one these calls may replace.
EncoderHandle video_encoder(ErlNifEnv* env, ERL_NIF_TERM term) {
  const EncoderHandle h = get_encoder(env, term);
  if (h.encoder == nullptr || h.encoder->media_type != AVMEDIA_TYPE_VIDEO)
    return {};
  return h;
}

// A host binary as a C string of at most `max` bytes (an embedded NUL ends it early).
std::string binary_text(const ErlNifBinary& bin, size_t max) {
  const char* data = reinterpret_cast<const char*>(bin.data);
  return std::string(data, strnlen(data, std::min(bin.size, max)));
}

std::string in_source_args(const AvEncoder& enc) { return encoder_video_source_args(enc, enc.ctx->sample_aspect_ratio); }

// Encodes what the old graph still holds into *list, then installs `next` (none leaves the
// encoder without a graph). Frames the flush cannot encode are lost with the old graph.
void replace_graph(ErlNifEnv* env, AvEncoder* enc, FilterGraphPtr next, ERL_NIF_TERM* list) {
  static_cast<void>(flush_graph_to_encoder(env, enc, list));  // a failed flush loses only those frames
  enc->graph = std::move(next);
}

// The graph for a change of one logo kind: `own_args` describes that kind's source (empty: the
// kind goes away), the host's text for the other kind keeps that one's source.
FilterGraphPtr logo_graph(const AvEncoder& enc, LogoKind kind, const std::string& spec, const std::string& own_args,
                          const ErlNifBinary& alogo_text, const ErlNifBinary& logo_text) {
  if (kind == LogoKind::kNone)
    return nullptr;
  const bool is_logo = kind == LogoKind::kLogo;
  const std::string logo_args = is_logo ? own_args : binary_text(logo_text, kMaxSpecBytes);
  const std::string alogo_args = is_logo ? binary_text(alogo_text, kMaxSpecBytes) : own_args;
  return init_graph_with_logo(enc.ctx.get(), spec.c_str(), in_source_args(enc).c_str(), logo_args.c_str(),
                              alogo_args.c_str());
}

AvFramePtr& logo_slot(AvEncoder& enc, LogoKind kind) {
  return kind == LogoKind::kLogo ? enc.logo_frame : enc.alogo_frame;
}

ERL_NIF_TERM reversed(ErlNifEnv* env, ERL_NIF_TERM list) {
  ERL_NIF_TERM out = list;
  enif_make_reverse_list(env, list, &out);
  return out;
}

// Arguments shared by set_logo_bin0 and remove_logo_bin0.
struct LogoCall {
  EncoderHandle h;
  int position = 0;
  ErlNifBinary png{};  // set_logo_bin0 only
  ErlNifBinary spec{}, alogo_text{}, logo_text{};
};

// Reads Encoder, Position, the PNG when `with_png`, then FilterSpec, ALogoArgs and LogoArgs. The
// reasons number the texts as set_logo_bin0 does, which has the PNG in between.
bool read_logo_call(ErlNifEnv* env, const ERL_NIF_TERM argv[], bool with_png, LogoCall* c, ERL_NIF_TERM* err) {
  c->h = video_encoder(env, argv[0]);
  const char* reason = nullptr;
  if (c->h.encoder == nullptr)
    reason = "arg_0_must_be_encoder";
  else if (!nif::read_into(env, argv[1], &c->position))
    reason = "arg_1_must_int";
  else if (with_png && !nif::read_into(env, argv[2], &c->png))
    reason = "arg_2_must_bin";
  const ERL_NIF_TERM* texts = argv + (with_png ? 3 : 2);
  if (reason == nullptr && !nif::read_into(env, texts[0], &c->spec))
    reason = "arg_3_must_bin";
  else if (reason == nullptr && !nif::read_into(env, texts[1], &c->alogo_text))
    reason = "arg_4_must_bin";
  else if (reason == nullptr && !nif::read_into(env, texts[2], &c->logo_text))
    reason = "arg_5_must_bin";
  if (reason != nullptr)
    *err = error_reply(env, reason);
  return reason == nullptr;
}

}  // namespace

// set_logo_bin0(Encoder, Position, Png, FilterSpec, ALogoArgs, LogoArgs)
//   -> {Status, ArgsText, Packets} | {error, Reason}
AVCODEC_NIF(set_logo_bin0) {
  LogoCall c;
  ERL_NIF_TERM err;
  if (!read_logo_call(env, argv, true, &c, &err))
    return err;
  if (c.spec.size > kMaxSpecBytes || c.alogo_text.size > kMaxSpecBytes || c.logo_text.size > kMaxSpecBytes)
    return error_reply(env, "too_long_params");

  const auto codec_lock = c.h.worker->lock_codec();
  AvEncoder& enc = *c.h.encoder;
  ERL_NIF_TERM list = enif_make_list(env, 0);
  std::string args;
  auto answer = [&](ERL_NIF_TERM status) {
    return enif_make_tuple3(env, status, enif_make_string(env, args.c_str(), ERL_NIF_LATIN1), reversed(env, list));
  };
  if (c.png.size == 0)
    return answer(error_reply(env, "empty_logo_data"));

  const LogoPlacement place = logo_placement(c.position, enc.video_opts.size);
  // The loader reads the PNG only within its size; it never needs a terminator.
  LoadedImage image = load_png_image(c.png.data, c.png.size, ImageRequest{place.width, place.height, place.sar});
  if (!image.picture)
    return answer(error_reply(env, "load_image_bin"));
  args = image_source_args(image, enc.ctx->time_base);
  AvFramePtr picture = std::move(image.picture);
  FilterGraphPtr next =
      logo_graph(enc, place.kind, binary_text(c.spec, kMaxSpecBytes), args, c.alogo_text, c.logo_text);
  if (place.kind != LogoKind::kNone && !next)
    return answer(error_reply(env, "init_graph_with_logo"));
  replace_graph(env, &enc, std::move(next), &list);
  if (place.kind != LogoKind::kNone)
    logo_slot(enc, place.kind) = std::move(picture);
  return answer(atm_ok);
}

// remove_logo_bin0(Encoder, Position, FilterSpec, ALogoArgs, LogoArgs) -> {Status, Packets} | {error, Reason}
AVCODEC_NIF(remove_logo_bin0) {
  LogoCall c;
  ERL_NIF_TERM err;
  if (!read_logo_call(env, argv, false, &c, &err))
    return err;

  const auto codec_lock = c.h.worker->lock_codec();
  AvEncoder& enc = *c.h.encoder;
  ERL_NIF_TERM list = enif_make_list(env, 0);
  const LogoKind kind = logo_placement(c.position, enc.video_opts.size).kind;
  FilterGraphPtr next = logo_graph(enc, kind, binary_text(c.spec, kMaxSpecBytes), "", c.alogo_text, c.logo_text);
  if (kind != LogoKind::kNone && !next)
    return enif_make_tuple2(env, error_reply(env, "init_graph_with_logo"), list);
  replace_graph(env, &enc, std::move(next), &list);
  if (kind != LogoKind::kNone)
    logo_slot(enc, kind).reset();
  return enif_make_tuple2(env, atm_ok, reversed(env, list));
}

// set_burn0(Encoder, FilterSpec) -> {ok, Packets} | {error, Reason}
AVCODEC_NIF(set_burn0) {
  const EncoderHandle h = video_encoder(env, argv[0]);
  if (h.encoder == nullptr)
    return error_reply(env, "arg_0_must_be_encoder");
  ErlNifBinary spec_bin;
  if (!nif::read_into(env, argv[1], &spec_bin))
    return error_reply(env, "arg_1_must_bin");
  const std::string spec = binary_text(spec_bin, kMaxSpecBytes);
  if (spec.empty())
    return error_reply(env, "no_filter");

  const auto codec_lock = h.worker->lock_codec();
  AvEncoder& enc = *h.encoder;
  FilterGraphPtr next = init_graph(enc.ctx.get(), GraphKind::kVideo, spec.c_str(), in_source_args(enc).c_str());
  if (!next)
    return error_reply(env, "filter_error");
  ERL_NIF_TERM list = enif_make_list(env, 0);
  // The logo pictures stay with the encoder, unused while this graph has no logo sources.
  replace_graph(env, &enc, std::move(next), &list);
  return enif_make_tuple2(env, atm_ok, reversed(env, list));
}

// burn_text0(Encoder, Name, Text) -> ok | {error, Reason}
AVCODEC_NIF(burn_text0) {
  const EncoderHandle h = video_encoder(env, argv[0]);
  if (h.encoder == nullptr)
    return error_reply(env, "arg_0_must_be_encoder");
  ErlNifBinary name_bin, text_bin;
  if (!nif::read_into(env, argv[1], &name_bin))
    return error_reply(env, "arg_1_must_bin");
  if (!nif::read_into(env, argv[2], &text_bin))
    return error_reply(env, "arg_2_must_bin");

  const std::string target = "drawtext@" + binary_text(name_bin, kMaxFilterNameBytes);
  const std::string text = binary_text(text_bin, kMaxBurnTextBytes);

  const auto codec_lock = h.worker->lock_codec();
  if (reinit_drawtext_text(h.encoder->graph.get(), target.c_str(), text.c_str()) < 0)
    return error_reply(env, "filter_error");
  return atm_ok;
}
