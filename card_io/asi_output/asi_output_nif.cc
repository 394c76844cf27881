// Module "dektec_asi_out": transport streams written to card ASI outputs during the call.
#include <erl_nif.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "asi_output.h"
#include "asi_output_nifs.h"
#include "nif/args.h"
#include "nif/atoms.h"
#include "nif/resource.h"

using namespace Dtapi;

// X(handle suffix, text)
#define ASI_OUT_ATOMS(X)                                                                             \
  X(ok, "ok") X(error, "error") X(true, "true") X(false, "false") X(undefined, "undefined")          \
  X(enomem, "enomem") X(eagain, "eagain") X(attach_serial, "attach_serial")                         \
  X(attach_port, "attach_port") X(ioconfig, "ioconfig") X(reset, "reset")                           \
  X(ioconfig_channel, "ioconfig_channel") X(tx_mode, "tx_mode") X(tx_rate, "tx_rate")               \
  X(fifo_size, "fifo_size") X(fifo_load, "fifo_load") X(fifo, "fifo") X(cpu, "cpu") X(dma, "dma")

namespace {

NIF_DEFINE_ATOMS(ASI_OUT_ATOMS)

constexpr int kMaxPort = 16;

ERL_NIF_TERM error(ErlNifEnv* env, ERL_NIF_TERM reason) { return enif_make_tuple2(env, atm_error, reason); }

// Every argument the host sends of the wrong type or range is refused the same way.
ERL_NIF_TERM bad_argument(ErlNifEnv* env) { return enif_make_badarg(env); }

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

nif::ResourceType<dt_output> dt_outputs{"dt_output_resource"};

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

}  // namespace

dt_output::~dt_output() { close_port(this); }

ERL_NIF_TERM dt_attach_output(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  const auto args = nif::read_args<int64_t, int, int>(env, argv);
  if (!args)
    return bad_argument(env);
  const auto [serial, port, rate] = *args;
  if (port < 1 || port > kMaxPort)
    return bad_argument(env);

  // The handle, when there is one, is the only reference.
  nif::Resource<dt_output> handle = dt_outputs.make();
  if (!handle || !handle->calls.valid())
    return error(env, atm_enomem);
  dt_output* out = handle.get();
  // A failure detaches before it answers, since the destructor may run later on another thread.
  struct CloseUnlessAttached {
    dt_output* out;
    bool attached = false;
    ~CloseUnlessAttached() {
      if (!attached)
        close_port(out);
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
  return enif_make_tuple2(env, atm_ok, handle.term(env));
}

namespace {

ERL_NIF_TERM write_reply(ErlNifEnv* env, bool sending, int before, int after) {
  return enif_make_tuple3(env, atm_ok, sending ? atm_true : atm_false,
                          enif_make_tuple2(env, enif_make_int(env, before), enif_make_int(env, after)));
}

}  // namespace

ERL_NIF_TERM dt_write(ErlNifEnv* env, int, const ERL_NIF_TERM argv[]) {
  dt_output* out = dt_outputs.get(env, argv[0]);
  const std::optional<ErlNifBinary> bytes = nif::read<ErlNifBinary>(env, argv[1]);
  if (out == nullptr || !bytes)
    return bad_argument(env);
  const ErlNifBinary& data = *bytes;
  std::lock_guard<nif::Mutex> serial(out->calls);
  if (!out->channel)
    return bad_argument(env);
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
  dt_output* out = dt_outputs.get(env, argv[0]);
  if (out == nullptr)
    return bad_argument(env);
  std::lock_guard<nif::Mutex> serial(out->calls);
  close_port(out);
  return atm_ok;
}

namespace {

// Opened (or taken over from code deleted before) on every load: a type the library still
// points at from an earlier load may be freed with that code. No upgrade hook: the VM refuses
// to load the module again over this library while it is loaded.
int load(ErlNifEnv* env, void**, ERL_NIF_TERM) {
  nif_make_atoms(env, ASI_OUT_ATOMS);
  return nif::open_resource_types(env, {&dt_outputs}) ? 0 : 1;
}

ErlNifFunc functions[] = {ASI_OUT_NIFS(NIF_FUNCTION_ENTRY)};

}  // namespace

ERL_NIF_INIT(dektec_asi_out, functions, load, nullptr, nullptr, nullptr)
