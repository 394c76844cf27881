// Module "dvb_dektec": transport-stream receive ports on card inputs.
#include <erl_nif.h>

#include <mutex>
#include <new>

#include "dvb_input.h"
#include "dvb_input_nifs.h"
#include "nif/args.h"
#include "nif/resource.h"

NIF_DEFINE_ATOMS(DVB_ATOMS)

namespace {

using namespace Dtapi;

constexpr int kMaxHwFuncs = 40;
constexpr int kNameSize = 64;

// {error, {Reason, Line}}: Line is fixed per error site and part of the interface.
ERL_NIF_TERM line_error(ErlNifEnv* env, ERL_NIF_TERM reason, int line) {
  return enif_make_tuple2(env, atm_error, enif_make_tuple2(env, reason, enif_make_int(env, line)));
}

// What an argument the host sent is not; with the line of the call, the module's reply for it.
enum class BadArg { kNotAResource, kNotAnInteger };

ERL_NIF_TERM bad_argument(ErlNifEnv* env, BadArg what, int line) {
  return line_error(env, what == BadArg::kNotAResource ? atm_arg0_not_a_resource : atm_arg1_not_an_integer, line);
}

ERL_NIF_TERM step_atom(cardio::InputStep step) {
  switch (step) {
    case cardio::InputStep::kAttachSerial: return atm_attach_serial;
    case cardio::InputStep::kIoConfig: return atm_ioconfig;
    case cardio::InputStep::kAttachInput: return atm_attach_input;
    case cardio::InputStep::kInputReset: return atm_input_reset;
    case cardio::InputStep::kRxControl: return atm_rx_control;
    case cardio::InputStep::kSetIoConfig: return atm_set_io_config;
    case cardio::InputStep::kPolarity: return atm_polarity;
    case cardio::InputStep::kLock: return atm_dt_rlock;
    case cardio::InputStep::kReceive: return atm_dtrxcrl_rcv;
  }
  return atm_undefined;
}

// {error, {Step, {Code, Text}}}
ERL_NIF_TERM step_error(ErlNifEnv* env, const cardio::StepFailure& f) {
  ERL_NIF_TERM detail = enif_make_tuple2(env, enif_make_uint(env, f.code),
                                         enif_make_string(env, DtapiResult2Str(f.code), ERL_NIF_LATIN1));
  return enif_make_tuple2(env, atm_error, enif_make_tuple2(env, step_atom(f.step), detail));
}

// The owner died: stop and detach now; the handle stays safe until the host drops it.
void dt_input_down(ErlNifEnv*, void* obj, ErlNifPid*, ErlNifMonitor*) {
  auto* in = static_cast<dt_input*>(obj);
  dvb_stop(in);
  std::lock_guard<nif::Mutex> serial(in->teardown);
  std::lock_guard<nif::Mutex> guard(in->lock);
  in->owner_down = true;
}

nif::ResourceType<dt_input> dt_inputs{"dt_input_resource", {dt_input_down, nullptr}};

// Options: {Key, Value} pairs; other elements and unknown keys are skipped, later pairs win.
void read_options(ErlNifEnv* env, ERL_NIF_TERM list, cardio::dt_params& params) {
  ERL_NIF_TERM head;
  while (enif_get_list_cell(env, list, &head, &list)) {
    int arity = 0;
    const ERL_NIF_TERM* pair = nullptr;
    if (!enif_get_tuple(env, head, &arity, &pair) || arity != 2)
      continue;
    if (enif_is_identical(pair[0], atm_serial)) {
      params.serial = nif::read<int64_t>(env, pair[1]).value_or(0);
    } else if (enif_is_identical(pair[0], atm_port)) {
      if (const std::optional<unsigned> port = nif::read<unsigned>(env, pair[1]))
        params.port = *port;
    } else if (enif_is_identical(pair[0], atm_polarity)) {
      params.polarity = enif_is_identical(pair[1], atm_normal)   ? Polarity::NORMAL
                        : enif_is_identical(pair[1], atm_invert) ? Polarity::INVERT
                                                                 : Polarity::AUTO;
    }
  }
}

// A failed start undoes everything before it answers (the destructor may run later, on another
// thread).
struct DestroyUnlessStarted {
  dt_input* in;
  bool started = false;
  ~DestroyUnlessStarted() {
    if (!started)
      dvb_destroy(in);
  }
};

}  // namespace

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

  // The handle, when there is one, is the only reference.
  nif::Resource<dt_input> handle = dt_inputs.make();
  if (!handle)
    return line_error(env, atm_enomem, 241);
  dt_input* in = handle.get();
  DestroyUnlessStarted undo{in};
  cardio::dt_params params;
  read_options(env, argv[0], params);

  if (!in->valid())
    return line_error(env, atm_enomem, 257);
  in->device.reset(new (std::nothrow) DtDevice);
  in->channel.reset(new (std::nothrow) DtInpChannel);
  if (!in->device || !in->channel)
    return line_error(env, atm_bad_alloc, 327);

  cardio::InputPort port;
  std::optional<cardio::StepFailure> failed = cardio::input_configure(*in->device, *in->channel, params, port);
  in->demodulator = port.demodulator;
  in->iq_virtual = port.iq_virtual;
  in->attached = port.attached;
  if (failed)
    return step_error(env, *failed);

  {
    // Held so that an owner dying right now tears down after the reader is running.
    std::lock_guard<nif::Mutex> serial(in->teardown);
    if (enif_self(env, &in->owner) == nullptr || enif_monitor_process(env, in, &in->owner, &in->monitor) != 0)
      return line_error(env, atm_monitor, 307);
    if (!dvb_start_reader(in))
      return line_error(env, atm_thread, 314);
  }
  undo.started = true;
  return enif_make_tuple2(env, atm_ok, handle.term(env));
}

ERL_NIF_TERM dt_stop_input0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  dt_input* in = dt_inputs.get(env, argv[0]);
  if (in == nullptr)
    return bad_argument(env, BadArg::kNotAResource, 213);
  dvb_stop(in);
  return atm_ok;
}

ERL_NIF_TERM dt_request_read0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  dt_input* in = dt_inputs.get(env, argv[0]);
  if (in == nullptr)
    return bad_argument(env, BadArg::kNotAResource, 398);
  // Any integer of 64 bits, kept modulo 2^32 as the level's word.
  std::optional<uint64_t> bytes = nif::read<uint64_t>(env, argv[1]);
  if (!bytes)
    bytes = nif::read<int64_t>(env, argv[1]);
  if (!bytes)
    return bad_argument(env, BadArg::kNotAnInteger, 402);
  std::lock_guard<nif::Mutex> guard(in->lock);
  if (in->owner_down)
    return line_error(env, atm_owner_down, 405);
  in->requested = static_cast<uint32_t>(*bytes);
  return atm_ok;
}

namespace {

ERL_NIF_TERM status_flag(int value) { return value == 1 ? atm_true : value == 0 ? atm_false : atm_undefined; }

}  // namespace

ERL_NIF_TERM dt_input_status0(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  dt_input* in = dt_inputs.get(env, argv[0]);
  if (in == nullptr)
    return bad_argument(env, BadArg::kNotAResource, 164);
  if (!in->channel)
    return line_error(env, atm_null_device, 167);
  int v[6] = {};
  int bitrate = 0;
  {
    // Under the reader lock, so a teardown cannot detach the channel in the middle.
    std::lock_guard<nif::Mutex> guard(in->lock);
    if (in->channel->GetStatus(v[0], v[1], v[2], v[3], v[4], v[5]) != Code::OK)
      return line_error(env, atm_error, 181);
    if (in->channel->GetTsRateBps(bitrate) != Code::OK)
      return line_error(env, atm_error, 187);
  }
  ERL_NIF_TERM keys[] = {atm_has_carrier, atm_has_lock, atm_has_rate, atm_bitrate};
  ERL_NIF_TERM values[] = {v[2] == 1 ? atm_true : atm_false, status_flag(v[3]), status_flag(v[4]),
                           enif_make_int(env, bitrate)};
  ERL_NIF_TERM map;
  if (!enif_make_map_from_arrays(env, keys, values, 4, &map))
    return line_error(env, atm_make_map, 203);
  return enif_make_tuple2(env, atm_ok, map);
}

namespace {

// The resource type, opened by the load hook and again by the upgrade hook: taking it over moves
// it to the new code, so the old handles keep working and the type outlives the old code.
bool open_types(ErlNifEnv* env) { return nif::open_resource_types(env, {&dt_inputs}); }

int load(ErlNifEnv* env, void**, ERL_NIF_TERM) {
  nif_make_atoms(env, DVB_ATOMS);
  return open_types(env) ? 0 : 1;
}

int reload(ErlNifEnv*, void**, ERL_NIF_TERM) { return 0; }
int upgrade(ErlNifEnv* env, void**, void**, ERL_NIF_TERM) { return open_types(env) ? 0 : 1; }
void unload(ErlNifEnv*, void*) {}

ErlNifFunc functions[] = {DVB_NIFS(NIF_FUNCTION_ENTRY)};

}  // namespace

ERL_NIF_INIT(dvb_dektec, functions, load, reload, upgrade, unload)
