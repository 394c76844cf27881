// Module "dektec_matrix_out": SDI playout ports over the playout engine.
#include <erl_nif.h>

#include <new>
#include <string_view>
#include <vector>

#include "dtapi.h"
#include "mx_out.h"
#include "mx_out_atoms.h"
#include "mx_out_nifs.h"
#include "nif/args.h"
#include "nif/resource.h"
#include "port_users.h"
#include "sdi_port.h"
#include "video_formats.h"

using namespace Dtapi;

NIF_DEFINE_ATOMS(MX_OUT_ATOMS)

namespace {

// The body of a "dt_output_resource".
struct mx_out_resource {
  DtDevice* device = nullptr;
  MxOut* engine = nullptr;
  ErlNifPid owner{};
  ErlNifPid caller{};
  PortUsers users;

  mx_out_resource() = default;
  mx_out_resource(const mx_out_resource&) = delete;
  mx_out_resource& operator=(const mx_out_resource&) = delete;
  ~mx_out_resource() { release(); }

  // Deletes the engine (which stops playout) and then the card; a second call finds both gone.
  void release() {
    delete engine;
    engine = nullptr;
    delete device;
    device = nullptr;
  }
};

void release_matrix_resource(mx_out_resource* res) { res->release(); }

using PortUse = PortCall<mx_out_resource, release_matrix_resource>;

void mx_out_resource_stop(ErlNifEnv*, void*, ErlNifEvent, int) {}

void mx_out_resource_down(ErlNifEnv*, void* obj, ErlNifPid*, ErlNifMonitor*) {
  notify_owner_destroy(static_cast<mx_out_resource*>(obj)->owner);
}

nif::ResourceType<mx_out_resource> mx_out_ports{"dt_output_resource", {mx_out_resource_down, mx_out_resource_stop}};
std::vector<ERL_NIF_TERM> format_atoms;  // one per video_format_names() entry

// Every argument the host sends of the wrong type or shape is refused the same way.
ERL_NIF_TERM bad_argument(ErlNifEnv* env) { return enif_make_badarg(env); }

mx_out_resource* get_port(ErlNifEnv* env, ERL_NIF_TERM term) { return mx_out_ports.get(env, term); }

int video_standard_from_atom(ERL_NIF_TERM term) {
  const auto names = video_format_names();
  for (size_t i = 0; i < format_atoms.size(); ++i)
    if (enif_is_identical(term, format_atoms[i]))
      return names[i].standard;
  return -1;
}

ERL_NIF_TERM video_standard_atom(int standard) {
  const auto names = video_format_names();
  for (size_t i = 0; i < format_atoms.size(); ++i)
    if (names[i].standard == standard && names[i].report)
      return format_atoms[i];
  return atm_undefined;
}

ERL_NIF_TERM genlock_state_atom(int state) {
  switch (state) {
    case GenlockState::NO_REF: return atm_no_ref;
    case GenlockState::LOCKING: return atm_locking;
    case GenlockState::LOCKED: return atm_locked;
    case GenlockState::INVALID: return atm_invalid;
    default: return atm_unknown;
  }
}

// Points every genlock reference of the card at the standard: physical references read TRUE
// with the standard's I/O mode, virtual ones FALSE; ports already so are left alone.
uint32_t configure_genref_ports(DtDevice* device, int standard) {
  int value = 0;
  int subvalue = 0;
  if (DtResult r = DtapiVidStd2IoStd(DtVideoStandard{standard, 0}, value, subvalue); r != 0)
    return r;
  std::vector<DtIoConfig> entries;
  for (const DtHwFuncDesc& f : device->hw_funcs) {
    if (!f.caps.Has(DtCaps::GENREF))
      continue;
    int current = 0;
    if (DtResult r = device->GetIoConfig(f.port, IoGroup::GENREF, current); r != 0)
      return r;
    if (f.caps.Has(DtCaps::VIRTUAL)) {
      if (current != IoValue::FALSE)
        entries.push_back({f.port, IoGroup::GENREF, IoValue::FALSE, -1, -1, -1});
    } else if (current != IoValue::TRUE) {
      entries.push_back({f.port, IoGroup::GENREF, IoValue::TRUE, -1, subvalue, -1});
      entries.push_back({f.port, IoGroup::IOSTD, value, subvalue, -1, -1});
    }
  }
  return device->SetIoConfig(entries.data(), static_cast<int>(entries.size()));
}

// ---- attach0 --------------------------------------------------------------------------------

struct AttachOptions {
  int64_t serial = 0;
  int standard = -1;
  int port = 0;
  DtMxPixelFormat pixel = DT_PXFMT_UYVY422;
  bool genlock = false;
  int pixel_offset = 0;
};

// Reads the options in their documented order; the first failing check gives the error reply.
bool read_attach_options(ErlNifEnv* env, ERL_NIF_TERM map, AttachOptions* o, ERL_NIF_TERM* error) {
  ERL_NIF_TERM v;
  const std::optional<int64_t> serial =
      enif_get_map_value(env, map, atm_serial, &v) ? nif::read<int64_t>(env, v) : std::nullopt;
  if (!serial || *serial <= 0) {
    *error = sdi_error(env, atm_serial);
    return false;
  }
  o->serial = *serial;
  if (!enif_get_map_value(env, map, atm_video_format, &v) || (o->standard = video_standard_from_atom(v)) < 0) {
    *error = sdi_error(env, atm_unknown_format);
    return false;
  }
  const std::optional<int> port = enif_get_map_value(env, map, atm_port, &v) ? nif::read<int>(env, v) : std::nullopt;
  if (!port || *port <= 0) {
    *error = sdi_error(env, atm_port);
    return false;
  }
  o->port = *port;
  if (enif_get_map_value(env, map, atm_pixel, &v) && enif_is_identical(v, atm_v210))
    o->pixel = DT_PXFMT_V210;
  o->genlock = enif_get_map_value(env, map, atm_genlock, &v) && enif_is_identical(v, atm_true);
  if (o->genlock && enif_get_map_value(env, map, atm_pixel_offset, &v))
    o->pixel_offset = nif::read<int>(env, v).value_or(0);
  return true;
}

ERL_NIF_TERM props_term(ErlNifEnv* env, const DtMxVideoProps& p) {
  ERL_NIF_TERM keys[] = {atm_interlaced, atm_width, atm_height, atm_fps};
  ERL_NIF_TERM values[] = {p.IsInterlaced() ? atm_true : atm_false, enif_make_int(env, p.width),
                           enif_make_int(env, p.height),
                           enif_make_tuple2(env, enif_make_int(env, p.fps.num), enif_make_int(env, p.fps.den))};
  ERL_NIF_TERM map;
  enif_make_map_from_arrays(env, keys, values, 4, &map);
  return map;
}

ERL_NIF_TERM attach_port(ErlNifEnv* env, mx_out_resource* res, const AttachOptions& o) {
  if (auto error = sdi_attach_card(env, res, o.serial))
    return *error;
  const auto& funcs = res->device->hw_funcs;
  if (static_cast<size_t>(o.port) > funcs.size())
    return sdi_error(env, atm_port);
  if (!funcs[static_cast<size_t>(o.port - 1)].caps.Has(DtCaps::MATRIX2)) {
    return sdi_error(env, sdi_make_map(env, {{atm_reason, atm_capability}, {atm_capability, atm_matrix2}}));
  }
  try {
    res->engine = new MxOut(res->caller);
  } catch (const std::bad_alloc&) {
    return sdi_error(env, atm_enomem);
  }
  if (o.genlock)
    if (uint32_t r = configure_genref_ports(res->device, o.standard); r != 0)
      return sdi_kit_error(env, atm_init, r);
  if (uint32_t r = res->engine->Attach(res->device, o.standard, o.port, o.pixel, o.genlock, o.pixel_offset); r != 0)
    return sdi_kit_error(env, atm_init, r);
  return enif_make_tuple3(env, atm_ok, enif_make_resource(env, res), props_term(env, res->engine->GetProps()));
}

}  // namespace

ERL_NIF_TERM attach0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  const std::optional<ErlNifPid> owner = argc == 2 ? nif::read<ErlNifPid>(env, argv[1]) : std::nullopt;
  if (!owner || !enif_is_map(env, argv[0]))
    return bad_argument(env);
  AttachOptions o;
  ERL_NIF_TERM error;
  if (!read_attach_options(env, argv[0], &o, &error))
    return error;
  // The reply's handle owns the port; a failed attach frees it here through the destructor.
  nif::Resource<mx_out_resource> res = mx_out_ports.make();
  if (!res || !res->users.valid())
    return sdi_error(env, atm_enomem);
  res->owner = *owner;
  return attach_port(env, res.get(), o);
}

namespace {

// ---- set_config0 ----------------------------------------------------------------------------

bool channel_number(ErlNifEnv* env, ERL_NIF_TERM term, int* c) {
  const std::optional<int> n = nif::read<int>(env, term);
  *c = n.value_or(0);
  return n && *n >= 1 && *n <= DtMxAudioData::kMaxChannels;
}

// Channel numbers of a list; anything else is skipped.
std::vector<int> read_channels(ErlNifEnv* env, ERL_NIF_TERM list) {
  std::vector<int> out;
  ERL_NIF_TERM head;
  int c = 0;
  while (enif_get_list_cell(env, list, &head, &list))
    if (channel_number(env, head, &c))
      out.push_back(c);
  return out;
}

bool read_tracks(ErlNifEnv* env, ERL_NIF_TERM list, std::vector<AudioTrack>* out) {
  if (!enif_is_list(env, list))
    return false;
  ERL_NIF_TERM head;
  while (enif_get_list_cell(env, list, &head, &list)) {
    int arity = 0;
    const ERL_NIF_TERM* t = nullptr;
    if (!enif_get_tuple(env, head, &arity, &t) || arity != 2)
      return false;
    const std::optional<int> track = nif::read<int>(env, t[0]);
    if (!track || *track < 1 || *track > DtMxAudioData::kMaxServices || !enif_is_list(env, t[1]))
      return false;
    out->push_back({*track, read_channels(env, t[1])});
  }
  return true;
}

}  // namespace

ERL_NIF_TERM set_config0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  mx_out_resource* res = argc == 2 ? get_port(env, argv[0]) : nullptr;
  PortUse use(res);
  ERL_NIF_TERM channels_term;
  ERL_NIF_TERM tracks_term;
  if (!use || res->engine == nullptr || !enif_is_map(env, argv[1]) ||
      !enif_get_map_value(env, argv[1], atm_channels, &channels_term) || !enif_is_list(env, channels_term))
    return bad_argument(env);
  std::vector<AudioTrack> tracks;
  if (enif_get_map_value(env, argv[1], atm_tracks, &tracks_term) && !read_tracks(env, tracks_term, &tracks))
    return bad_argument(env);
  int delay = 0;
  if (uint32_t r = res->engine->SetConfig(read_channels(env, channels_term), tracks, &delay); r != 0)
    return sdi_kit_error(env, atm_init, r);
  return atm_ok;
}

namespace {

// ---- pushes ---------------------------------------------------------------------------------

constexpr size_t kTeletextBytes = 42;

// SCTE-104 message and teletext packets of push_video0's ancillary map.
bool read_ancillary(ErlNifEnv* env, ERL_NIF_TERM map, ErlNifBinary* scte104, bool* has_scte104,
                    std::vector<DtMxTeletextPacket>* teletext) {
  ErlNifMapIterator it;
  if (!enif_map_iterator_create(env, map, &it, ERL_NIF_MAP_ITERATOR_FIRST))
    return false;
  bool ok = true;
  ERL_NIF_TERM key;
  ERL_NIF_TERM value;
  while (ok && enif_map_iterator_get_pair(env, &it, &key, &value)) {
    if (enif_is_identical(key, atm_scte104)) {
      const std::optional<ErlNifBinary> message = nif::read<ErlNifBinary>(env, value);
      ok = message.has_value();
      *has_scte104 = ok;
      if (ok)
        *scte104 = *message;
    } else if (enif_is_number(env, key)) {
      const std::optional<int> line = nif::read<int>(env, key);
      const std::optional<ErlNifBinary> data = nif::read<ErlNifBinary>(env, value);
      ok = line && data && data->size >= kTeletextBytes;
      if (ok) {
        DtMxTeletextPacket& p = teletext->emplace_back();
        p.line = *line;
        std::memcpy(p.data, data->data, kTeletextBytes);
      }
    }
    enif_map_iterator_next(env, &it);
  }
  enif_map_iterator_destroy(env, &it);
  return ok;
}

}  // namespace

ERL_NIF_TERM push_video0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  mx_out_resource* res = argc == 4 ? get_port(env, argv[0]) : nullptr;
  PortUse use(res);
  const std::optional<ErlNifBinary> picture = use ? nif::read<ErlNifBinary>(env, argv[1]) : std::nullopt;
  const std::optional<double> pts = use ? sdi_read_pts(env, argv[2]) : std::nullopt;
  if (!use || res->engine == nullptr || !picture || !pts || !enif_is_map(env, argv[3]))
    return bad_argument(env);
  const ErlNifBinary& video = *picture;
  // The callback copies whole frames; a shorter binary is refused rather than read past.
  if (video.size < res->engine->FrameBytes())
    return bad_argument(env);
  ErlNifBinary scte104{};
  bool has_scte104 = false;
  std::vector<DtMxTeletextPacket> teletext;
  try {
    if (!read_ancillary(env, argv[3], &scte104, &has_scte104, &teletext))
      return bad_argument(env);
  } catch (const std::bad_alloc&) {
    return sdi_error(env, atm_enomem);
  }
  int full = 0;
  switch (res->engine->Push(video, *pts, &full, has_scte104 ? &scte104 : nullptr, teletext)) {
    case MxOut::PushResult::ok: return enif_make_tuple2(env, atm_ok, enif_make_int(env, full));
    case MxOut::PushResult::again: return enif_make_tuple2(env, atm_again, enif_make_int(env, 0));
    default: return sdi_error(env, atm_enomem);
  }
}

ERL_NIF_TERM push_audio0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  mx_out_resource* res = argc == 4 ? get_port(env, argv[0]) : nullptr;
  PortUse use(res);
  unsigned count = 0;
  const std::optional<ErlNifBinary> bytes = use ? nif::read<ErlNifBinary>(env, argv[2]) : std::nullopt;
  const std::optional<double> pts = use ? sdi_read_pts(env, argv[3]) : std::nullopt;
  if (!use || res->engine == nullptr || !enif_get_list_length(env, argv[1], &count) || count < 1 ||
      count > static_cast<unsigned>(DtMxAudioData::kMaxChannels) || !bytes || !pts)
    return bad_argument(env);
  const ErlNifBinary& samples = *bytes;
  // Planar: one slice per channel, of whole 4-byte samples.
  const size_t slice = samples.size / count;
  if (samples.size % count != 0 || slice % 4 != 0)
    return bad_argument(env);
  ERL_NIF_TERM list = argv[1];
  ERL_NIF_TERM head;
  for (size_t i = 0; enif_get_list_cell(env, list, &head, &list); ++i) {
    int channel = 0;
    if (!channel_number(env, head, &channel))
      return bad_argument(env);
    try {
      res->engine->PushAudio(channel, samples.data + i * slice, slice, *pts);
    } catch (const std::bad_alloc&) {
      return sdi_error(env, atm_enomem);
    }
  }
  return atm_ok;
}

namespace {

// ---- start0, stop0, destroy0, stats0 --------------------------------------------------------

}  // namespace

ERL_NIF_TERM start0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  mx_out_resource* res = argc == 1 ? get_port(env, argv[0]) : nullptr;
  PortUse use(res);
  if (!use || res->engine == nullptr)
    return bad_argument(env);
  if (uint32_t r = res->engine->Start(); r != 0)
    return sdi_kit_error(env, atm_start, r);
  return atm_ok;
}

ERL_NIF_TERM stop0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  return sdi_stop<mx_out_resource, release_matrix_resource>(env, argc == 1 ? get_port(env, argv[0]) : nullptr);
}

ERL_NIF_TERM destroy0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  return sdi_destroy<mx_out_resource, release_matrix_resource>(env, argc == 1 ? get_port(env, argv[0]) : nullptr);
}

ERL_NIF_TERM stats0(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) {
  mx_out_resource* res = argc == 1 ? get_port(env, argv[0]) : nullptr;
  PortUse use(res);
  if (!use || res->device == nullptr)
    return bad_argument(env);
  DtDevice* device = res->device;
  int state = 0;
  int ref_std = -1;
  int detected_std = -1;
  ERL_NIF_TERM map = enif_make_new_map(env);
  DtResult r = device->GetGenlockState(state, ref_std, detected_std);
  if (r == Code::NOT_SUPPORTED) {
    enif_make_map_put(env, map, atm_genlock, atm_not_supported, &map);
    return enif_make_tuple2(env, atm_ok, map);
  }
  if (r != 0)
    return sdi_error(env, enif_make_uint(env, r));
  enif_make_map_put(env, map, atm_genlock, genlock_state_atom(state), &map);
  for (const DtHwFuncDesc& f : device->hw_funcs) {
    if (!f.caps.Has(DtCaps::GENREF))
      continue;
    int value = 0;
    if (DtResult g = device->GetIoConfig(f.port, IoGroup::GENREF, value); g != 0)
      return sdi_error(env, enif_make_uint(env, g));
    if (value != IoValue::TRUE)
      continue;
    ERL_NIF_TERM keys[] = {atm_port, atm_external, atm_vstd, atm_vstd_detected};
    ERL_NIF_TERM values[] = {enif_make_int(env, f.port), f.caps.Has(DtCaps::VIRTUAL) ? atm_false : atm_true,
                             video_standard_atom(ref_std), video_standard_atom(detected_std)};
    ERL_NIF_TERM genref;
    enif_make_map_from_arrays(env, keys, values, 4, &genref);
    enif_make_map_put(env, map, atm_genref, genref, &map);
    break;
  }
  return enif_make_tuple2(env, atm_ok, map);
}

ERL_NIF_TERM nif_loaded(ErlNifEnv*, int, const ERL_NIF_TERM[]) { return atm_true; }

namespace {

// ---- module -----------------------------------------------------------------------------

// The resource type, opened by the load hook and again by the upgrade hook: taking it over moves
// it to the new code, so the old handles keep working and the type outlives the old code.
bool mx_out_open_types(ErlNifEnv* env) { return nif::open_resource_types(env, {&mx_out_ports}); }

int mx_out_load(ErlNifEnv* env, void**, ERL_NIF_TERM) {
  nif_make_atoms(env, MX_OUT_ATOMS);
  format_atoms.clear();
  for (const VideoFormatName& n : video_format_names())
    format_atoms.push_back(enif_make_atom(env, n.text));
  return mx_out_open_types(env) ? 0 : 1;
}

int mx_out_reload(ErlNifEnv*, void**, ERL_NIF_TERM) { return 0; }
int mx_out_upgrade(ErlNifEnv* env, void**, void**, ERL_NIF_TERM) { return mx_out_open_types(env) ? 0 : 1; }
void mx_out_unload(ErlNifEnv*, void*) {}

ErlNifFunc mx_out_funcs[] = {MX_OUT_NIFS(NIF_FUNCTION_ENTRY)};

}  // namespace

ERL_NIF_INIT(dektec_matrix_out, mx_out_funcs, mx_out_load, mx_out_reload, mx_out_upgrade, mx_out_unload)
