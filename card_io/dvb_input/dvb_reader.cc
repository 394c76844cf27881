// The reader thread of a receive port and the port's stop and teardown.
#include <sys/time.h>

#include <chrono>

#include "dvb_input.h"
#include "nif/binary.h"

namespace {

using Dtapi::Code;
using Dtapi::DtResult;

constexpr auto kFifoPollPause = std::chrono::microseconds(200);
constexpr auto kFifoRetryPause = std::chrono::microseconds(1000);

// The flag is written by the thread that calls dvb_stop, so it is read under the lock.
bool stopped(dt_input* in) {
  std::lock_guard<nif::Mutex> guard(in->lock);
  return in->stop;
}

// Sleeps up to `pause`, or less when the port is stopped meanwhile.
void pause_for(dt_input* in, std::chrono::microseconds pause) {
  std::unique_lock<nif::Mutex> guard(in->lock);
  // The predicate is tested before sleeping too, so a stop set just before this call is not
  // missed. The lock is released during the sleep.
  in->wake.wait_for(guard, pause, [in] { return in->stop; });
}

// The null caller environment marks a send from a thread outside the scheduler. A successful send
// invalidates the terms in `env`, so each environment carries one message.
void send_to_owner(dt_input* in, ErlNifEnv* env, ERL_NIF_TERM msg) { enif_send(nullptr, &in->owner, env, msg); }

void send_error(dt_input* in, ERL_NIF_TERM reason) {
  nif::UniqueEnv env(enif_alloc_env());
  if (env)
    send_to_owner(in, env.get(), enif_make_tuple2(env.get(), atm_error, reason));
}

int64_t realtime_us() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Delivers every whole packet the FIFO holds; false when the reader must end.
bool deliver(dt_input* in, int load) {
  // A load of 1000 gives 5 packets, 940 bytes; the other 60 stay in the FIFO for a later delivery.
  int n = load > 0 ? load / cardio::kTsPacket * cardio::kTsPacket : 0;
  nif::UniqueEnv env(enif_alloc_env());
  if (!env)
    return false;
  ERL_NIF_TERM data;
  unsigned char* bytes = enif_make_new_binary(env.get(), static_cast<size_t>(n), &data);
  if (bytes == nullptr) {
    send_to_owner(in, env.get(), enif_make_tuple2(env.get(), atm_error, atm_enomem));
    return false;
  }
  if (in->channel->Read(reinterpret_cast<char*>(bytes), n) != Code::OK) {
    send_to_owner(in, env.get(), enif_make_tuple2(env.get(), atm_error, atm_dtreaderror));
    return false;
  }
  int64_t now = realtime_us();
  send_to_owner(in, env.get(), enif_make_tuple3(env.get(), atm_asi_mpts, enif_make_int64(env.get(), now), data));
  return true;
}

void* reader_main(void* arg) {
  auto* in = static_cast<dt_input*>(arg);
  if (stopped(in))
    return nullptr;

  cardio::InputPort port{in->demodulator, in->iq_virtual, true};
  DtResult code = Code::OK;
  cardio::LockOutcome lock = cardio::input_wait_lock(
      *in->channel, port, [in] { return stopped(in); },
      [in] { pause_for(in, std::chrono::microseconds(cardio::kLockCheckUs)); }, code);
  if (lock == cardio::LockOutcome::kStopped)
    return nullptr;
  if (lock == cardio::LockOutcome::kFailed) {
    send_error(in, atm_dt_rlock);
    return nullptr;
  }
  if (cardio::input_start(*in->channel)) {
    send_error(in, atm_dtrxcrl_rcv);
    return nullptr;
  }

  while (!stopped(in)) {
    int load = 0;
    // A failed load query does not end the reader; it tries again after a pause.
    if (in->channel->GetFifoLoad(load) != Code::OK) {
      pause_for(in, kFifoRetryPause);
      continue;
    }
    bool due = false;
    {
      // Test and reset share one lock hold, so a level requested during the delivery below
      // survives for the next round. A request for 100000 bytes applies once, then the level
      // returns to 50760.
      std::lock_guard<nif::Mutex> guard(in->lock);
      if (static_cast<uint32_t>(load) >= in->requested) {
        due = true;
        in->requested = cardio::kDefaultReadLevel;
      }
    }
    if (!due) {
      pause_for(in, kFifoPollPause);
      continue;
    }
    if (!deliver(in, load))
      break;
  }
  return nullptr;
}

}  // namespace

bool dvb_start_reader(dt_input* in) {
  {
    std::lock_guard<nif::Mutex> guard(in->lock);
    // Must precede the thread's creation, because reader_main returns at once if it finds stop
    // set.
    in->stop = false;
  }
  char name[] = "dt_reader";
  // The thread holds a bare pointer to the record, so the record may not be freed before the join
  // in dvb_stop.
  in->reader_running = enif_thread_create(name, &in->reader, reader_main, in, nullptr) == 0;
  return in->reader_running;
}

void dvb_stop(dt_input* in) {
  if (!in->valid())
    return;
  // Lock order is `teardown`, then `lock`.
  std::lock_guard<nif::Mutex> serial(in->teardown);
  {
    // Released again before the join: the reader takes this lock in its checks and pauses, and
    // would otherwise block forever.
    std::lock_guard<nif::Mutex> guard(in->lock);
    in->stop = true;
  }
  in->wake.notify_all();
  // A reader that ended by itself after an error still has reader_running set and is joined here.
  if (in->reader_running) {
    enif_thread_join(in->reader, nullptr);
    in->reader_running = false;
  }
  // The reader is gone, but status calls may still be using the channel under this lock.
  std::lock_guard<nif::Mutex> guard(in->lock);
  if (in->attached && in->device) {
    in->channel->SetRxControl(Dtapi::RxControl::IDLE);
    in->channel->Detach(Dtapi::DetachMode::INSTANT);
    in->device->Detach();
    in->attached = false;
  }
}

void dvb_destroy(dt_input* in) {
  dvb_stop(in);
  // Taken after dvb_stop, which locks and releases the same mutex itself.
  std::unique_lock<nif::Mutex> serial;
  if (in->valid())
    serial = std::unique_lock<nif::Mutex>(in->teardown);
  // The channel goes before the device it was attached through.
  in->channel.reset();
  in->device.reset();
}

dt_input::~dt_input() { dvb_destroy(this); }
