// A transport-stream receive port: its record, the reader thread and the teardown.
#pragma once

#include <erl_nif.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dtapi.h"
#include "ts_input.h"

// The atoms of module "dvb_dektec".
#define DVB_ATOMS(X) \
  X(ok)              \
  X(error)           \
  X(true)            \
  X(false)           \
  X(undefined)       \
  X(enomem)          \
  X(eagain)          \
  X(dtreaderror)     \
  X(invert)          \
  X(normal)          \
  X(auto)            \
  X(dt_rlock)        \
  X(dtrxcrl_rcv)     \
  X(asi_mpts)        \
  X(polarity)        \
  X(port)            \
  X(serial)          \
  X(has_carrier)     \
  X(has_lock)        \
  X(has_rate)        \
  X(bitrate)

#define DVB_DECLARE_ATOM(name) extern ERL_NIF_TERM atm_##name;
DVB_ATOMS(DVB_DECLARE_ATOM)
#undef DVB_DECLARE_ATOM

// A host mutex usable with std::lock_guard and std::condition_variable_any.
struct NifMutex {
  ErlNifMutex* handle = nullptr;
  void lock() { enif_mutex_lock(handle); }
  void unlock() { enif_mutex_unlock(handle); }
};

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
  NifMutex lock;  // "dt_reader": stop, requested level, attached, owner_down
  ErlNifPid owner{};
  bool stop = false;
  uint32_t requested = 0;
  ErlNifMonitor monitor{};

  bool owner_down = false;           // torn down after the owner died
  std::condition_variable_any wake;  // ends the reader's pauses as soon as stop is set
  std::mutex teardown;               // one start, stop or teardown at a time
};

// Starts the reader thread; false when it cannot be created. Callers hold `teardown`.
bool dvb_start_reader(dt_input* in);
// Ends the reader and detaches the port; the record keeps its objects. Idempotent.
void dvb_stop(dt_input* in);
// dvb_stop, then frees the lock and the kit objects (the destructor).
void dvb_destroy(dt_input* in);
