// Module "dvb_dektec": transport-stream receive ports on card inputs.
#include <erl_nif.h>

#include <new>

#include "dvb_input.h"
#include "nif_util.h"

#define DVB_DEFINE_ATOM(name) ERL_NIF_TERM atm_##name;
DVB_ATOMS(DVB_DEFINE_ATOM)
#undef DVB_DEFINE_ATOM

namespace {

using namespace Dtapi;

ErlNifResourceType* dt_input_type = nullptr;

constexpr int kMaxHwFuncs = 40;
constexpr int kNameSize = 64;

// {error, {Reason, Line}}: Line is fixed per error site and part of the interface.
ERL_NIF_TERM line_error(ErlNifEnv* env, const char* reason, int line) {
  return enif_make_tuple2(env, atm_error, enif_make_tuple2(env, enif_make_atom(env, reason), enif_make_int(env, line)));
}

const char* step_name(cardio::InputStep step) {
  switch (step) {
    case cardio::InputStep::kAttachSerial: return "attach_serial";
    case cardio::InputStep::kIoConfig: return "ioconfig";
    case cardio::InputStep::kAttachInput: return "attach_input";
    case cardio::InputStep::kInputReset: return "input_reset";
    case cardio::InputStep::kRxControl: return "rx_control";
    case cardio::InputStep::kSetIoConfig: return "set_io_config";
    case cardio::InputStep::kPolarity: return "polarity";
    case cardio::InputStep::kLock: return "dt_rlock";
    case cardio::InputStep::kReceive: return "dtrxcrl_rcv";
  }
  return "undefined";
}

// {error, {Step, {Code, Text}}}
ERL_NIF_TERM step_error(ErlNifEnv* env, const cardio::StepFailure& f) {
  ERL_NIF_TERM detail = enif_make_tuple2(env, enif_make_uint(env, f.code),
                                         enif_make_string(env, DtapiResult2Str(f.code), ERL_NIF_LATIN1));
  return enif_make_tuple2(env, atm_error, enif_make_tuple2(env, enif_make_atom(env, step_name(f.step)), detail));
}

// Options: {Key, Value} pairs; other elements and unknown keys are skipped, later pairs win.
void read_options(ErlNifEnv* env, ERL_NIF_TERM list, cardio::dt_params& params) {
  ERL_NIF_TERM head;
  while (enif_get_list_cell(env, list, &head, &list)) {
    int arity = 0;
    const ERL_NIF_TERM* pair = nullptr;
    if (!enif_get_tuple(env, head, &arity, &pair) || arity != 2)
      continue;
    if (enif_is_identical(pair[0], atm_serial)) {
      ErlNifSInt64 serial = 0;
      params.serial = enif_get_int64(env, pair[1], &serial) ? serial : 0;
    } else if (enif_is_identical(pair[0], atm_port)) {
      unsigned port = 0;
      if (enif_get_uint(env, pair[1], &port))
        params.port = port;
    } else if (enif_is_identical(pair[0], atm_polarity)) {
      params.polarity = enif_is_identical(pair[1], atm_normal)   ? Polarity::NORMAL
                        : enif_is_identical(pair[1], atm_invert) ? Polarity::INVERT
                                                                 : Polarity::AUTO;
    }
  }
}

// The caller's reference to a new record. A failed start undoes everything before it answers
// (the destructor may run later, on another thread); a successful one leaves the handle as the
// only reference.
struct StartRef {
  dt_input* in;
  bool started = false;
  ~StartRef() {
    if (!started)
      dvb_destroy(in);
    enif_release_resource(in);
  }
};

ERL_NIF_TERM nif_loaded(ErlNifEnv*, int, const ERL_NIF_TERM[]) { return atm_true; }

ERL_NIF_TERM dt_input_list0(ErlNifEnv* env, int, const ERL_NIF_TERM[]) {
  DtHwFuncDesc descs[kMaxHwFuncs];
  int found = 0;
  ERL_NIF_TERM list = enif_make_list(env, 0);
  if (DtapiHwFuncScan(kMaxHwFuncs, found, descs, false, 0) != Code::OK)
    return enif_make_tuple2(env, atm_ok, list);
  for (int i = found - 1; i >= 0; --i) {
    const DtHwFuncDesc& d = descs[i];
    if ((d.channel_type & ChanType::INPUT) == 0 && !d.caps.Has(DtCaps::INPUT))
      continue;
    char name[kNameSize] = {};
    DtapiDtHwFuncDesc2String(&d, 1, name, kNameSize);
    name[kNameSize - 1] = '\0';
    ERL_NIF_TERM entry = enif_make_tuple3(env, enif_make_int64(env, d.serial), enif_make_int(env, d.port),
                                          enif_make_string(env, name, ERL_NIF_LATIN1));
    list = enif_make_list_cell(env, entry, list);
  }
  return enif_make_tuple2(env, atm_ok, list);
}

ERL_NIF_TERM dt_start_input0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  if (!enif_is_list(env, argv[0]))
    return enif_make_badarg(env);

  void* mem = enif_alloc_resource(dt_input_type, sizeof(dt_input));
  if (mem == nullptr)
    return line_error(env, "enomem", 241);
  auto* in = new (mem) dt_input();
  StartRef ref{in};
  cardio::dt_params params;
  read_options(env, argv[0], params);

  in->lock.handle = enif_mutex_create(const_cast<char*>("dt_reader"));
  if (in->lock.handle == nullptr)
    return line_error(env, "enomem", 257);
  in->device.reset(new (std::nothrow) DtDevice);
  in->channel.reset(new (std::nothrow) DtInpChannel);
  if (!in->device || !in->channel)
    return line_error(env, "bad_alloc", 327);

  cardio::InputPort port;
  std::optional<cardio::StepFailure> failed = cardio::input_configure(*in->device, *in->channel, params, port);
  in->demodulator = port.demodulator;
  in->iq_virtual = port.iq_virtual;
  in->attached = port.attached;
  if (failed)
    return step_error(env, *failed);

  {
    // Held so that an owner dying right now tears down after the reader is running.
    std::lock_guard<std::mutex> serial(in->teardown);
    if (enif_self(env, &in->owner) == nullptr || enif_monitor_process(env, in, &in->owner, &in->monitor) != 0)
      return line_error(env, "monitor", 307);
    if (!dvb_start_reader(in))
      return line_error(env, "thread", 314);
  }
  ref.started = true;
  return enif_make_tuple2(env, atm_ok, enif_make_resource(env, in));
}

ERL_NIF_TERM dt_stop_input0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  auto* in = get_resource<dt_input>(env, argv[0], dt_input_type);
  if (in == nullptr)
    return line_error(env, "arg0_not_a_resource", 213);
  dvb_stop(in);
  return atm_ok;
}

ERL_NIF_TERM dt_request_read0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  auto* in = get_resource<dt_input>(env, argv[0], dt_input_type);
  if (in == nullptr)
    return line_error(env, "arg0_not_a_resource", 398);
  ErlNifSInt64 bytes = 0;
  ErlNifUInt64 ubytes = 0;
  if (enif_get_int64(env, argv[1], &bytes))
    ubytes = static_cast<ErlNifUInt64>(bytes);
  else if (!enif_get_uint64(env, argv[1], &ubytes))
    return line_error(env, "arg1_not_an_integer", 402);
  if (in->lock.handle == nullptr)
    return line_error(env, "owner_down", 405);
  std::lock_guard<NifMutex> guard(in->lock);
  if (in->owner_down)
    return line_error(env, "owner_down", 405);
  in->requested = static_cast<uint32_t>(ubytes);
  return atm_ok;
}

ERL_NIF_TERM status_flag(int value) { return value == 1 ? atm_true : value == 0 ? atm_false : atm_undefined; }

ERL_NIF_TERM dt_input_status0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  auto* in = get_resource<dt_input>(env, argv[0], dt_input_type);
  if (in == nullptr)
    return line_error(env, "arg0_not_a_resource", 164);
  if (!in->channel || in->lock.handle == nullptr)
    return line_error(env, "null_device", 167);
  int v[6] = {};
  int bitrate = 0;
  {
    // Under the reader lock, so a teardown cannot detach the channel in the middle.
    std::lock_guard<NifMutex> guard(in->lock);
    if (in->channel->GetStatus(v[0], v[1], v[2], v[3], v[4], v[5]) != Code::OK)
      return line_error(env, "error", 181);
    if (in->channel->GetTsRateBps(bitrate) != Code::OK)
      return line_error(env, "error", 187);
  }
  ERL_NIF_TERM keys[] = {atm_has_carrier, atm_has_lock, atm_has_rate, atm_bitrate};
  ERL_NIF_TERM values[] = {v[2] == 1 ? atm_true : atm_false, status_flag(v[3]), status_flag(v[4]),
                           enif_make_int(env, bitrate)};
  ERL_NIF_TERM map;
  if (!enif_make_map_from_arrays(env, keys, values, 4, &map))
    return line_error(env, "make_map", 203);
  return enif_make_tuple2(env, atm_ok, map);
}

void dt_input_dtor(ErlNifEnv*, void* obj) {
  auto* in = static_cast<dt_input*>(obj);
  dvb_destroy(in);
  in->~dt_input();
}

// The owner died: stop and detach now; the handle stays safe until the host drops it.
void dt_input_down(ErlNifEnv*, void* obj, ErlNifPid*, ErlNifMonitor*) {
  auto* in = static_cast<dt_input*>(obj);
  dvb_stop(in);
  std::lock_guard<std::mutex> serial(in->teardown);
  if (in->lock.handle != nullptr) {
    std::lock_guard<NifMutex> guard(in->lock);
    in->owner_down = true;
  }
}

// The resource type, opened by the load hook and again by the upgrade hook: taking it over moves
// it to the new code, so the old handles keep working and the type outlives the old code.
bool open_types(ErlNifEnv* env) {
  ErlNifResourceTypeInit init{};
  init.dtor = dt_input_dtor;
  init.down = dt_input_down;
  ErlNifResourceType* type = enif_open_resource_type_x(
      env, "dt_input_resource", &init, static_cast<ErlNifResourceFlags>(ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER),
      nullptr);
  if (type == nullptr)
    return false;
  dt_input_type = type;
  return true;
}

int load(ErlNifEnv* env, void**, ERL_NIF_TERM) {
#define DVB_MAKE_ATOM(name) atm_##name = enif_make_atom(env, #name);
  DVB_ATOMS(DVB_MAKE_ATOM)
#undef DVB_MAKE_ATOM
  return open_types(env) ? 0 : 1;
}

int reload(ErlNifEnv*, void**, ERL_NIF_TERM) { return 0; }
int upgrade(ErlNifEnv* env, void**, void**, ERL_NIF_TERM) { return open_types(env) ? 0 : 1; }
void unload(ErlNifEnv*, void*) {}

ErlNifFunc functions[] = {
    {"nif_loaded", 0, nif_loaded, 0},
    {"dt_input_list0", 0, dt_input_list0, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"dt_start_input0", 1, dt_start_input0, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"dt_stop_input0", 1, dt_stop_input0, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"dt_request_read0", 2, dt_request_read0, 0},
    {"dt_input_status0", 1, dt_input_status0, ERL_NIF_DIRTY_JOB_IO_BOUND},
};

}  // namespace

ERL_NIF_INIT(dvb_dektec, functions, load, reload, upgrade, unload)
