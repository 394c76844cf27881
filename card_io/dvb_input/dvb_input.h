// A transport-stream receive port: its record, the reader thread and the teardown.
#pragma once

#include <erl_nif.h>

#include <condition_variable>
#include <cstdint>
#include <memory>

#include "dtapi.h"
#include "nif/atoms.h"
#include "nif/mutex.h"
#include "ts_input.h"

// The atoms of module "dvb_dektec", made by the load hook (defined in dvb_input_nif.cc).
// X(handle suffix, text)
#define DVB_ATOMS(X)                                                                               \
  X(ok, "ok") X(error, "error") X(true, "true") X(false, "false") X(undefined, "undefined")          \
  X(enomem, "enomem") X(eagain, "eagain") X(dtreaderror, "dtreaderror") X(invert, "invert")         \
  X(normal, "normal") X(auto, "auto") X(dt_rlock, "dt_rlock") X(dtrxcrl_rcv, "dtrxcrl_rcv")         \
  X(asi_mpts, "asi_mpts") X(polarity, "polarity") X(port, "port") X(serial, "serial")               \
  X(has_carrier, "has_carrier") X(has_lock, "has_lock") X(has_rate, "has_rate")                     \
  X(bitrate, "bitrate") X(attach_serial, "attach_serial") X(ioconfig, "ioconfig")                   \
  X(attach_input, "attach_input") X(input_reset, "input_reset") X(rx_control, "rx_control")        \
  X(set_io_config, "set_io_config") X(bad_alloc, "bad_alloc") X(monitor, "monitor")                \
  X(thread, "thread") X(arg0_not_a_resource, "arg0_not_a_resource")                                \
  X(arg1_not_an_integer, "arg1_not_an_integer") X(owner_down, "owner_down")                       \
  X(null_device, "null_device") X(make_map, "make_map")

NIF_DECLARE_ATOMS(DVB_ATOMS)

// The body of a "dt_input_resource". The kit objects and the reader lock live until the
// destructor, so a handle whose port was stopped or torn down stays safe to call.
struct dt_input {
  std::unique_ptr<Dtapi::DtDevice> device;
  std::unique_ptr<Dtapi::DtInpChannel> channel;
  bool demodulator = false;
  bool iq_virtual = false;
  bool attached = false;
  ErlNifTid reader{};
  bool reader_running = false;
  nif::Mutex lock{"dt_reader"};  // stop, requested level, attached, owner_down
  ErlNifPid owner{};
  bool stop = false;
  uint32_t requested = 0;
  ErlNifMonitor monitor{};

  bool owner_down = false;           // torn down after the owner died
  std::condition_variable_any wake;  // ends the reader's pauses as soon as stop is set
  nif::Mutex teardown{"dt_teardown"};  // one start, stop or teardown at a time

  dt_input() = default;
  dt_input(const dt_input&) = delete;
  dt_input& operator=(const dt_input&) = delete;
  ~dt_input();  // dvb_destroy

  [[nodiscard]] bool valid() const { return lock.valid() && teardown.valid(); }
};

// Starts the reader thread; false when it cannot be created. Callers hold `teardown`.
[[nodiscard]] bool dvb_start_reader(dt_input* in);
// Ends the reader and detaches the port; the record keeps its objects. Idempotent.
void dvb_stop(dt_input* in);
// dvb_stop, then frees the kit objects (the destructor, and a start that failed).
void dvb_destroy(dt_input* in);
