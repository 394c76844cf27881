// Module "dektec_asi_out": transport streams written to card ASI outputs during the call.
#include <erl_nif.h>

#include <algorithm>
#include <new>

#include "asi_output.h"
#include "nif_util.h"

namespace {

using namespace Dtapi;

#define ASI_OUT_ATOMS(X) \
  X(ok)                  \
  X(error)               \
  X(true)                \
  X(false)               \
  X(undefined)           \
  X(enomem)              \
  X(eagain)              \
  X(attach_serial)       \
  X(attach_port)         \
  X(ioconfig)            \
  X(reset)               \
  X(ioconfig_channel)    \
  X(tx_mode)             \
  X(tx_rate)             \
  X(fifo_size)           \
  X(fifo_load)           \
  X(fifo)                \
  X(cpu)                 \
  X(dma)

#define ASI_OUT_DEFINE_ATOM(name) ERL_NIF_TERM atm_##name;
ASI_OUT_ATOMS(ASI_OUT_DEFINE_ATOM)
#undef ASI_OUT_DEFINE_ATOM

ErlNifResourceType* dt_output_type = nullptr;

constexpr int kMaxPort = 16;

ERL_NIF_TERM error(ErlNifEnv* env, ERL_NIF_TERM reason) { return enif_make_tuple2(env, atm_error, reason); }

// Idle, detach and free the kit objects of an open port.
void close_port(dt_output* out) {
  if (!out->channel || !out->device)
    return;
  out->channel->SetTxControl(TxControl::IDLE);
  out->channel->Detach(DetachMode::INSTANT);
  out->device->Detach();
  out->channel.reset();
  out->device.reset();
}

// Runs the attach steps; the failing step's atom, or 0 when the port is ready.
ERL_NIF_TERM attach_steps(dt_output* out, int64_t serial, int port, int rate) {
  DtDevice& dev = *out->device;
  DtOutpChannel& ch = *out->channel;
  if (dev.AttachToSerial(serial) != Code::OK)
    return atm_attach_serial;
  if (dev.SetIoConfig(port, IoGroup::IODIR, IoValue::OUTPUT, IoValue::OUTPUT, -1, -1) != Code::OK)
    return atm_ioconfig;
  if (ch.AttachToPort(&dev, port, false) != Code::OK)
    return atm_attach_port;
  if (ch.Reset(ResetMode::ALL) != Code::OK || ch.SetTxControl(TxControl::IDLE) != Code::OK)
    return atm_reset;
  if (ch.SetIoConfig(IoGroup::IOSTD, IoValue::ASI, -1, -1, -1) != Code::OK)
    return atm_ioconfig_channel;
  if (ch.SetTxMode(TxMode::TS188, TxMode::STUFFING) != Code::OK)
    return atm_tx_mode;
  if (ch.SetTsRateBps(rate) != Code::OK)
    return atm_tx_rate;
  ch.ClearFifo();
  if (ch.SetTxControl(TxControl::HOLD) != Code::OK)
    return atm_reset;
  int size = 0;
  if (ch.GetFifoSize(size) != Code::OK)
    return atm_fifo_size;
  out->fifo_size = size;
  return 0;
}

ERL_NIF_TERM dt_attach_output(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  ErlNifSInt64 serial = 0;
  int port = 0, rate = 0;
  if (!enif_get_int64(env, argv[0], &serial) || !enif_get_int(env, argv[1], &port) || port < 1 ||
      port > kMaxPort || !enif_get_int(env, argv[2], &rate))
    return enif_make_badarg(env);

  void* mem = enif_alloc_resource(dt_output_type, sizeof(dt_output));
  if (mem == nullptr)
    return error(env, atm_enomem);
  auto* out = new (mem) dt_output();
  // The handle, when there is one, is the only reference. A failure detaches before it answers,
  // since the destructor may run later on another thread.
  struct Release {
    dt_output* out;
    bool attached = false;
    ~Release() {
      if (!attached)
        close_port(out);
      enif_release_resource(out);
    }
  } release{out};

  out->device.reset(new (std::nothrow) DtDevice);
  out->channel.reset(new (std::nothrow) DtOutpChannel);
  if (!out->device || !out->channel)
    return error(env, atm_enomem);
  if (ERL_NIF_TERM step = attach_steps(out, serial, port, rate); step != 0)
    return error(env, step);

  out->serial = serial;
  out->port = port;
  out->rate = rate;
  out->sending = false;
  out->threshold = std::min(kStartThreshold, threshold_cap(out->fifo_size));
  release.attached = true;
  return enif_make_tuple2(env, atm_ok, enif_make_resource(env, out));
}

ERL_NIF_TERM write_reply(ErlNifEnv* env, bool sending, int before, int after) {
  return enif_make_tuple3(env, atm_ok, sending ? atm_true : atm_false,
                          enif_make_tuple2(env, enif_make_int(env, before), enif_make_int(env, after)));
}

ERL_NIF_TERM dt_write(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  auto* out = get_resource<dt_output>(env, argv[0], dt_output_type);
  ErlNifBinary data;
  if (out == nullptr || !enif_inspect_binary(env, argv[1], &data))
    return enif_make_badarg(env);
  std::lock_guard<std::mutex> serial(out->calls);
  if (!out->channel)
    return enif_make_badarg(env);
  DtOutpChannel& ch = *out->channel;

  int before = 0;
  if (ch.GetFifoLoad(before, 0) != Code::OK)
    return error(env, atm_fifo_load);
  // In 64 bits: a binary may be larger than any FIFO.
  if (static_cast<int64_t>(data.size) + before > out->fifo_size)
    return enif_make_tuple4(env, atm_error, atm_eagain, enif_make_int(env, before), enif_make_int(env, out->fifo_size));
  if (ch.Write(reinterpret_cast<const char*>(data.data), static_cast<int>(data.size), 0) != Code::OK)
    return error(env, atm_enomem);

  int after = 0;
  if (ch.GetFifoLoad(after, 0) != Code::OK)
    return error(env, atm_fifo_load);
  if (out->sending) {
    if (after < out->threshold - kHysteresis) {
      out->sending = false;
      if (ch.SetTxControl(TxControl::HOLD) != Code::OK)
        return error(env, atm_reset);
    }
    int status = 0, latched = 0;
    ch.GetFlags(status, latched);
    if (status & TxFlag::CPU)
      return error(env, atm_cpu);
    if (status & TxFlag::DMA)
      return error(env, atm_dma);
    if (status & TxFlag::UNDERFLOW) {
      out->threshold = std::min(out->threshold + kHysteresis, threshold_cap(out->fifo_size));
      ERL_NIF_TERM detail = enif_make_tuple3(env, enif_make_int(env, after), enif_make_int64(env, out->threshold),
                                             enif_make_int(env, out->fifo_size));
      return enif_make_tuple3(env, atm_error, atm_fifo, detail);
    }
  } else if (after > out->threshold + kHysteresis) {
    if (ch.SetTxControl(TxControl::SEND) != Code::OK)
      return error(env, atm_reset);
    out->sending = true;
  }
  return write_reply(env, out->sending, before, after);
}

ERL_NIF_TERM dt_close(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  auto* out = get_resource<dt_output>(env, argv[0], dt_output_type);
  if (out == nullptr)
    return enif_make_badarg(env);
  std::lock_guard<std::mutex> serial(out->calls);
  close_port(out);
  return atm_ok;
}

void dt_output_dtor(ErlNifEnv*, void* obj) {
  auto* out = static_cast<dt_output*>(obj);
  close_port(out);
  out->~dt_output();
}

int load(ErlNifEnv* env, void**, ERL_NIF_TERM) {
#define ASI_OUT_MAKE_ATOM(name) atm_##name = enif_make_atom(env, #name);
  ASI_OUT_ATOMS(ASI_OUT_MAKE_ATOM)
#undef ASI_OUT_MAKE_ATOM
  // Opened (or taken over from code deleted before) on every load: a type the library still
  // points at from an earlier load may be freed with that code.
  ErlNifResourceType* type = enif_open_resource_type(
      env, nullptr, "dt_output_resource", dt_output_dtor,
      static_cast<ErlNifResourceFlags>(ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER), nullptr);
  if (type == nullptr)
    return 1;
  dt_output_type = type;
  return 0;
}

ErlNifFunc functions[] = {
    {"dt_attach_output", 3, dt_attach_output, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"dt_write", 2, dt_write, ERL_NIF_DIRTY_JOB_CPU_BOUND},
    {"dt_close", 1, dt_close, ERL_NIF_DIRTY_JOB_IO_BOUND},
};

}  // namespace

ERL_NIF_INIT(dektec_asi_out, functions, load, nullptr, nullptr, nullptr)
