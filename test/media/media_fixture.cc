// Test-only native library (module "media_fixture"): makes test media for the Erlang suites
// with libavcodec's encoders. Never installed. Bad arguments raise badarg; encoder failures
// answer {error, Text}.
//
//   encode_video(Codec, Pattern, Width, Height, Frames, Opts) -> {ok, Packets, Extradata}
//     Pattern: gray | bars | gradient | counter | {solid, Y, U, V}
//     Opts: pix_fmt, fps (25), first_index (0), gop, bframes, threads (1), global_header
//           (false), format (length_prefixed | annexb), codec_opts (#{Key => Value}),
//           wallclock ([{Index, Value}], H.264: an SEI with the marker before that picture)
//     Packets: [{Pts, Dts, Key, Bytes}] in output order, timestamps in 1/90000
//   encode_audio(Codec, Pattern, SampleRate, Channels, Samples, Opts) -> {ok, Packets, Extradata}
//     Pattern: silence | {sine, Hz}; Opts: sample_fmt, frame_samples (1024), codec_opts
//     Packets: timestamps in 1/SampleRate
//   picture(PixFmt, Pattern, Width, Height, Index) -> the planes without padding
//   sei_nal(Wallclock) -> the SEI NAL unit carrying the wall clock (no start code or length)
//   counter_luma(Index) -> luma of the counter block of picture Index
//   decode_semiplanar(Decoder, [{Pts, Bytes}], LengthPrefixed) -> {ok, [{Pts, W, H, Bytes}]}
//     pictures as a GPU decoder gives them (NV12, or P016 above 8 bits), in output order
#include <erl_nif.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "media_gen.h"

namespace {

using media::Bytes;

bool get_text(ErlNifEnv* env, ERL_NIF_TERM term, std::string* out) {
  char buf[256];
  ErlNifBinary bin;
  if (enif_get_atom(env, term, buf, sizeof buf, ERL_NIF_LATIN1) > 0) {
    *out = buf;
    return true;
  }
  if (enif_inspect_binary(env, term, &bin)) {
    out->assign(reinterpret_cast<const char*>(bin.data), bin.size);
    return true;
  }
  if (enif_get_string(env, term, buf, sizeof buf, ERL_NIF_LATIN1) > 0) {
    *out = buf;
    return true;
  }
  return false;
}

bool is_atom(ErlNifEnv* env, ERL_NIF_TERM term, const char* name) {
  char buf[64];
  return enif_get_atom(env, term, buf, sizeof buf, ERL_NIF_LATIN1) > 0 && std::strcmp(buf, name) == 0;
}

bool lookup(ErlNifEnv* env, ERL_NIF_TERM map, const char* key, ERL_NIF_TERM* value) {
  return enif_get_map_value(env, map, enif_make_atom(env, key), value);
}

// Optional integer option; false only when present and not an integer.
bool opt_int(ErlNifEnv* env, ERL_NIF_TERM map, const char* key, int* out) {
  ERL_NIF_TERM v;
  return !lookup(env, map, key, &v) || enif_get_int(env, v, out);
}

bool opt_bool(ErlNifEnv* env, ERL_NIF_TERM map, const char* key, bool* out) {
  ERL_NIF_TERM v;
  if (!lookup(env, map, key, &v))
    return true;
  *out = is_atom(env, v, "true");
  return *out || is_atom(env, v, "false");
}

bool opt_codec_opts(ErlNifEnv* env, ERL_NIF_TERM map, std::vector<std::pair<std::string, std::string>>* out) {
  ERL_NIF_TERM v;
  if (!lookup(env, map, "codec_opts", &v))
    return true;
  ErlNifMapIterator it;
  if (!enif_map_iterator_create(env, v, &it, ERL_NIF_MAP_ITERATOR_FIRST))
    return false;
  bool ok = true;
  ERL_NIF_TERM k, val;
  while (ok && enif_map_iterator_get_pair(env, &it, &k, &val)) {
    std::string ks, vs;
    long n;
    if (!get_text(env, k, &ks))
      ok = false;
    else if (enif_get_long(env, val, &n))
      vs = std::to_string(n);
    else if (!get_text(env, val, &vs))
      ok = false;
    out->emplace_back(ks, vs);
    enif_map_iterator_next(env, &it);
  }
  enif_map_iterator_destroy(env, &it);
  return ok;
}

bool get_pattern(ErlNifEnv* env, ERL_NIF_TERM term, media::Pattern* p) {
  using Kind = media::Pattern::Kind;
  const ERL_NIF_TERM* t;
  int arity;
  int y, u, v;
  if (is_atom(env, term, "gray")) {
    *p = media::Pattern{};
  } else if (is_atom(env, term, "bars")) {
    p->kind = Kind::kBars;
  } else if (is_atom(env, term, "gradient")) {
    p->kind = Kind::kGradient;
  } else if (is_atom(env, term, "counter")) {
    p->kind = Kind::kCounter;
  } else if (enif_get_tuple(env, term, &arity, &t) && arity == 4 && is_atom(env, t[0], "solid") &&
             enif_get_int(env, t[1], &y) && enif_get_int(env, t[2], &u) && enif_get_int(env, t[3], &v)) {
    p->kind = Kind::kSolid;
    p->y = static_cast<uint8_t>(y);
    p->u = static_cast<uint8_t>(u);
    p->v = static_cast<uint8_t>(v);
  } else {
    return false;
  }
  return true;
}

bool get_pix_fmt(ErlNifEnv* env, ERL_NIF_TERM term, AVPixelFormat* out) {
  std::string name;
  if (!get_text(env, term, &name))
    return false;
  *out = av_get_pix_fmt(name.c_str());
  return *out != AV_PIX_FMT_NONE;
}

ERL_NIF_TERM make_bytes(ErlNifEnv* env, const Bytes& b) {
  ERL_NIF_TERM t;
  unsigned char* dst = enif_make_new_binary(env, b.size(), &t);
  if (!b.empty())
    std::memcpy(dst, b.data(), b.size());
  return t;
}

ERL_NIF_TERM reply(ErlNifEnv* env, const media::Encoded& e) {
  if (!e.error.empty())
    return enif_make_tuple2(env, enif_make_atom(env, "error"), make_bytes(env, Bytes(e.error.begin(), e.error.end())));
  ERL_NIF_TERM list = enif_make_list(env, 0);
  for (auto it = e.packets.rbegin(); it != e.packets.rend(); ++it) {
    ERL_NIF_TERM pkt = enif_make_tuple4(env, enif_make_int64(env, it->pts), enif_make_int64(env, it->dts),
                                        enif_make_atom(env, it->key ? "true" : "false"), make_bytes(env, it->data));
    list = enif_make_list_cell(env, pkt, list);
  }
  return enif_make_tuple3(env, enif_make_atom(env, "ok"), list, make_bytes(env, e.extradata));
}

ERL_NIF_TERM encode_video(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  media::VideoSpec spec;
  media::Pattern pattern;
  const ERL_NIF_TERM opts = argv[5];
  if (!get_text(env, argv[0], &spec.codec) || !get_pattern(env, argv[1], &pattern) ||
      !enif_get_int(env, argv[2], &spec.width) || !enif_get_int(env, argv[3], &spec.height) ||
      !enif_get_int(env, argv[4], &spec.frames) || !enif_is_map(env, opts))
    return enif_make_badarg(env);
  ERL_NIF_TERM v;
  if (lookup(env, opts, "pix_fmt", &v) && !get_pix_fmt(env, v, &spec.pix_fmt))
    return enif_make_badarg(env);
  if (!opt_int(env, opts, "fps", &spec.fps) || !opt_int(env, opts, "first_index", &spec.first_index) ||
      !opt_int(env, opts, "gop", &spec.gop) || !opt_int(env, opts, "bframes", &spec.bframes) ||
      !opt_int(env, opts, "threads", &spec.threads) || !opt_bool(env, opts, "global_header", &spec.global_header) ||
      !opt_codec_opts(env, opts, &spec.codec_opts) || spec.fps <= 0)
    return enif_make_badarg(env);
  if (lookup(env, opts, "format", &v)) {
    spec.annexb = is_atom(env, v, "annexb");
    if (!spec.annexb && !is_atom(env, v, "length_prefixed"))
      return enif_make_badarg(env);
  }
  if (lookup(env, opts, "wallclock", &v)) {
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, v, &head, &v)) {
      const ERL_NIF_TERM* t;
      int arity;
      media::WallclockMark mark;
      ErlNifUInt64 value;
      if (!enif_get_tuple(env, head, &arity, &t) || arity != 2 || !enif_get_int(env, t[0], &mark.index) ||
          !enif_get_uint64(env, t[1], &value))
        return enif_make_badarg(env);
      mark.wallclock = value;
      spec.wallclocks.push_back(mark);
    }
  }
  return reply(env, media::encode_video(spec, pattern));
}

ERL_NIF_TERM encode_audio(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  media::AudioSpec spec;
  media::AudioPattern pattern;
  const ERL_NIF_TERM opts = argv[5];
  const ERL_NIF_TERM* t;
  int arity;
  if (is_atom(env, argv[1], "silence"))
    pattern.kind = media::AudioPattern::Kind::kSilence;
  else if (!(enif_get_tuple(env, argv[1], &arity, &t) && arity == 2 && is_atom(env, t[0], "sine") &&
             enif_get_int(env, t[1], &pattern.hz)))
    return enif_make_badarg(env);
  if (!get_text(env, argv[0], &spec.codec) || !enif_get_int(env, argv[2], &spec.sample_rate) ||
      !enif_get_int(env, argv[3], &spec.channels) || !enif_get_int(env, argv[4], &spec.samples) ||
      !enif_is_map(env, opts) || spec.sample_rate <= 0 || spec.channels <= 0)
    return enif_make_badarg(env);
  ERL_NIF_TERM v;
  if (lookup(env, opts, "sample_fmt", &v)) {
    std::string name;
    if (!get_text(env, v, &name) || (spec.sample_fmt = av_get_sample_fmt(name.c_str())) == AV_SAMPLE_FMT_NONE)
      return enif_make_badarg(env);
  }
  if (!opt_int(env, opts, "frame_samples", &spec.frame_samples) || spec.frame_samples <= 0 ||
      !opt_codec_opts(env, opts, &spec.codec_opts))
    return enif_make_badarg(env);
  return reply(env, media::encode_audio(spec, pattern));
}

ERL_NIF_TERM picture(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  AVPixelFormat fmt;
  media::Pattern pattern;
  int w, h, index;
  if (!get_pix_fmt(env, argv[0], &fmt) || !get_pattern(env, argv[1], &pattern) || !enif_get_int(env, argv[2], &w) ||
      !enif_get_int(env, argv[3], &h) || !enif_get_int(env, argv[4], &index) || w <= 0 || h <= 0)
    return enif_make_badarg(env);
  AvFramePtr f = media::make_picture(fmt, pattern, w, h, index);
  if (!f)
    return enif_make_badarg(env);
  return make_bytes(env, media::picture_bytes(f.get()));
}

ERL_NIF_TERM sei_nal(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  ErlNifUInt64 wallclock;
  if (!enif_get_uint64(env, argv[0], &wallclock))
    return enif_make_badarg(env);
  return make_bytes(env, media::sei_wallclock_nal(wallclock));
}

ERL_NIF_TERM counter_luma(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  int index;
  if (!enif_get_int(env, argv[0], &index) || index < 0)
    return enif_make_badarg(env);
  return enif_make_int(env, media::counter_luma(index));
}

ERL_NIF_TERM decode_semiplanar(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  std::string decoder;
  if (!get_text(env, argv[0], &decoder))
    return enif_make_badarg(env);
  std::vector<media::Packet> packets;
  ERL_NIF_TERM list = argv[1], head;
  while (enif_get_list_cell(env, list, &head, &list)) {
    const ERL_NIF_TERM* t;
    int arity;
    media::Packet p;
    ErlNifBinary bin;
    if (!enif_get_tuple(env, head, &arity, &t) || arity != 2 || !enif_get_int64(env, t[0], &p.pts) ||
        !enif_inspect_binary(env, t[1], &bin))
      return enif_make_badarg(env);
    p.dts = p.pts;
    p.data.assign(bin.data, bin.data + bin.size);
    packets.push_back(std::move(p));
  }
  std::string error;
  const auto pictures = media::decode_semiplanar(decoder, packets, is_atom(env, argv[2], "true"), &error);
  if (!error.empty())
    return enif_make_tuple2(env, enif_make_atom(env, "error"), make_bytes(env, Bytes(error.begin(), error.end())));
  ERL_NIF_TERM out = enif_make_list(env, 0);
  for (auto it = pictures.rbegin(); it != pictures.rend(); ++it)
    out = enif_make_list_cell(env,
                              enif_make_tuple4(env, enif_make_int64(env, it->pts), enif_make_int(env, it->width),
                                               enif_make_int(env, it->height), make_bytes(env, it->data)),
                              out);
  return enif_make_tuple2(env, enif_make_atom(env, "ok"), out);
}

int load(ErlNifEnv*, void**, ERL_NIF_TERM) {
  return 0;
}

ErlNifFunc funcs[] = {
    {"encode_video", 6, encode_video, ERL_NIF_DIRTY_JOB_CPU_BOUND},
    {"encode_audio", 6, encode_audio, ERL_NIF_DIRTY_JOB_CPU_BOUND},
    {"picture", 5, picture, ERL_NIF_DIRTY_JOB_CPU_BOUND},
    {"sei_nal", 1, sei_nal, 0},
    {"counter_luma", 1, counter_luma, 0},
    {"decode_semiplanar", 3, decode_semiplanar, ERL_NIF_DIRTY_JOB_CPU_BOUND},
};

}  // namespace

ERL_NIF_INIT(media_fixture, funcs, load, nullptr, nullptr, nullptr)
