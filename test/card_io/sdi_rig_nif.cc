// Test-only native module "sdi_rig": the SDI side of the card kit stand-in's control API for
// EUnit suites (what outputs published, input signals and statuses, row set-up). Never installed.
#include <erl_nif.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdi_rig.h"

namespace {

ERL_NIF_TERM atom(ErlNifEnv* env, const char* name) { return enif_make_atom(env, name); }
ERL_NIF_TERM ok(ErlNifEnv* env) { return atom(env, "ok"); }
ERL_NIF_TERM boolean(ErlNifEnv* env, bool b) { return atom(env, b ? "true" : "false"); }

ERL_NIF_TERM binary(ErlNifEnv* env, const void* data, size_t size) {
  ERL_NIF_TERM term;
  unsigned char* p = enif_make_new_binary(env, size, &term);
  if (size != 0)
    std::memcpy(p, data, size);
  return term;
}

template <class T, class F>
ERL_NIF_TERM list_of(ErlNifEnv* env, const std::vector<T>& items, F&& each) {
  std::vector<ERL_NIF_TERM> terms;
  for (const T& item : items)
    terms.push_back(each(item));
  return enif_make_list_from_array(env, terms.data(), static_cast<unsigned>(terms.size()));
}

ERL_NIF_TERM map_of(ErlNifEnv* env, std::initializer_list<std::pair<const char*, ERL_NIF_TERM>> pairs) {
  ERL_NIF_TERM map = enif_make_new_map(env);
  for (const auto& [k, v] : pairs)
    enif_make_map_put(env, map, atom(env, k), v, &map);
  return map;
}

bool get_port(ErlNifEnv* env, const ERL_NIF_TERM argv[], ErlNifSInt64& serial, int& port) {
  return enif_get_int64(env, argv[0], &serial) && enif_get_int(env, argv[1], &port);
}

ERL_NIF_TERM keep_frames(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  ErlNifSInt64 serial = 0;
  int port = 0;
  unsigned depth = 0;
  if (!get_port(env, argv, serial, port) || !enif_get_uint(env, argv[2], &depth))
    return enif_make_badarg(env);
  dtrig::KeepSdiFrames(serial, port, depth);
  return ok(env);
}

ERL_NIF_TERM frame_term(ErlNifEnv* env, const dtrig::SdiFrame& f) {
  auto fields = list_of(env, f.fields, [&](const std::string& s) { return binary(env, s.data(), s.size()); });
  auto audio = list_of(env, f.audio, [&](const dtrig::SdiAudio& a) {
    return enif_make_tuple3(env, boolean(env, a.carried), enif_make_int(env, a.capacity),
                            binary(env, a.samples.data(), 4 * a.samples.size()));
  });
  auto services = list_of(env, f.services, [&](const Dtapi::DtMxAudioService& s) {
    return enif_make_tuple3(env, boolean(env, s.enable),
                            list_of(env, s.channels, [&](int c) { return enif_make_int(env, c); }),
                            enif_make_int(env, s.service_type));
  });
  auto anc = list_of(env, f.anc, [&](const dtrig::SdiAnc& a) {
    return map_of(env, {{"did", enif_make_int(env, a.did)},
                        {"sdid", enif_make_int(env, a.sdid)},
                        {"line", enif_make_int(env, a.line)},
                        {"stream", enif_make_int(env, a.stream)},
                        {"checksum", enif_make_int(env, a.checksum)},
                        {"words", binary(env, a.words.data(), 2 * a.words.size())}});
  });
  auto teletext = list_of(env, f.teletext, [&](const Dtapi::DtMxTeletextPacket& t) {
    return enif_make_tuple2(env, enif_make_int(env, t.line), binary(env, t.data, sizeof t.data));
  });
  return map_of(env, {{"number", enif_make_int64(env, f.number)},
                      {"vidstd", enif_make_int(env, f.vidstd)},
                      {"pixel_format", enif_make_int(env, f.pixel_format)},
                      {"line_size", enif_make_int(env, f.line_size)},
                      {"fields", fields},
                      {"audio", audio},
                      {"services", services},
                      {"anc", anc},
                      {"teletext_valid", boolean(env, f.teletext_valid)},
                      {"teletext", teletext}});
}

ERL_NIF_TERM take_frames(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  ErlNifSInt64 serial = 0;
  int port = 0;
  if (!get_port(env, argv, serial, port))
    return enif_make_badarg(env);
  return list_of(env, dtrig::TakeSdiFrames(serial, port), [&](const dtrig::SdiFrame& f) { return frame_term(env, f); });
}

ERL_NIF_TERM output_stats(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  ErlNifSInt64 serial = 0;
  int port = 0;
  if (!get_port(env, argv, serial, port))
    return enif_make_badarg(env);
  const dtrig::SdiOutputStats s = dtrig::OutputStats(serial, port);
  return map_of(env, {{"published", enif_make_int64(env, s.published)},
                      {"service_faults", enif_make_int64(env, s.service_faults)}});
}

// wait_published(Serial, Port, Count, TimeoutMs) -> true | false
ERL_NIF_TERM wait_published(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  ErlNifSInt64 serial = 0;
  int port = 0;
  ErlNifSInt64 count = 0;
  int timeout = 0;
  if (!get_port(env, argv, serial, port) || !enif_get_int64(env, argv[2], &count) || !enif_get_int(env, argv[3], &timeout))
    return enif_make_badarg(env);
  return boolean(env, dtrig::WaitPublished(serial, port, count, timeout));
}

ERL_NIF_TERM reset(ErlNifEnv* env, int, const ERL_NIF_TERM[]) {
  dtrig::ResetSdi();
  return ok(env);
}

ERL_NIF_TERM set_signal(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  ErlNifSInt64 serial = 0;
  int port = 0;
  int vidstd = 0;
  if (!get_port(env, argv, serial, port) || !enif_get_int(env, argv[2], &vidstd))
    return enif_make_badarg(env);
  dtrig::SetSignal(serial, port, vidstd);
  return ok(env);
}

ERL_NIF_TERM inject_frame_status(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  ErlNifSInt64 serial = 0;
  int port = 0;
  int status = 0;
  int count = 0;
  if (!get_port(env, argv, serial, port) || !enif_get_int(env, argv[2], &status) || !enif_get_int(env, argv[3], &count))
    return enif_make_badarg(env);
  dtrig::InjectFrameStatus(serial, port, status, count);
  return ok(env);
}

ERL_NIF_TERM inspect_row(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  ErlNifSInt64 serial = 0;
  int port = 0;
  if (!get_port(env, argv, serial, port))
    return enif_make_badarg(env);
  const dtrig::SdiRowView v = dtrig::InspectRow(serial, port);
  const Dtapi::DtMxRowConfig& c = v.config;
  const auto& aux = c.aux.config;
  auto channels = list_of(env, c.audio.channels, [&](const Dtapi::DtMxAudioConfig& a) {
    return enif_make_tuple4(env, enif_make_int(env, a.index), boolean(env, a.enable),
                            enif_make_int(env, a.sample_format), enif_make_int(env, a.data_mode));
  });
  auto obj = [&](int i) {
    return enif_make_tuple2(env, boolean(env, aux.objs[i].enable), enif_make_int(env, aux.objs[i].mode));
  };
  return map_of(env, {{"attached", boolean(env, v.attached)},
                      {"output", boolean(env, v.output)},
                      {"vidstd", enif_make_int(env, v.vidstd)},
                      {"pixel_offset", enif_make_int(env, v.pixel_offset)},
                      {"configured", boolean(env, v.configured)},
                      {"callbacks", enif_make_int(env, v.callbacks)},
                      {"delay", enif_make_int(env, v.delay_frames)},
                      {"started", boolean(env, v.started)},
                      {"pixel_format", enif_make_int(env, c.video.config.pixel_format)},
                      {"audio", boolean(env, c.audio.enable)},
                      {"channels", channels},
                      {"aux", boolean(env, c.aux.enable)},
                      {"history", boolean(env, aux.enable_history)},
                      {"anc", obj(Dtapi::DtMxAuxDataConfig::kObjAnc)},
                      {"teletext", obj(Dtapi::DtMxAuxDataConfig::kObjTeletext)},
                      {"insert_vanc", boolean(env, aux.insert_vanc)}});
}

ErlNifFunc funcs[] = {
    {"keep_frames", 3, keep_frames, 0},
    {"take_frames", 2, take_frames, 0},
    {"output_stats", 2, output_stats, 0},
    {"wait_published", 4, wait_published, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"reset", 0, reset, 0},
    {"set_signal", 3, set_signal, 0},
    {"inject_frame_status", 4, inject_frame_status, 0},
    {"inspect_row", 2, inspect_row, 0},
};

}  // namespace

ERL_NIF_INIT(sdi_rig, funcs, nullptr, nullptr, nullptr, nullptr)
