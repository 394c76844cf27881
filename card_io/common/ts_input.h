// Bring-up of a transport-stream input port, shared by the receive module and the relay:
// attach the card by serial, make the port an input, attach it, reset, configure ASI, wait
// for a demodulator to lock and start receiving.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "dtapi.h"

namespace cardio {

// 50760 bytes are 270 transport-stream packets.
inline constexpr uint32_t kDefaultReadLevel = 50760;
inline constexpr int kTsPacket = 188;
// Between two lock checks of a demodulator input.
inline constexpr int64_t kLockCheckUs = 500000;

// Input parameters of one start.
struct dt_params {
  int64_t serial = 0;
  uint32_t port = 0;
  int32_t rx_mode = Dtapi::RxMode::TS188;
  int32_t polarity = Dtapi::Polarity::AUTO;
};

// The steps that can fail, in order.
enum class InputStep {
  kAttachSerial,
  kIoConfig,
  kAttachInput,
  kInputReset,
  kRxControl,
  kSetIoConfig,
  kPolarity,
  kLock,
  kReceive,
};

struct StepFailure {
  InputStep step;
  Dtapi::DtResult code;
};

// What the bring-up learned about the port.
struct InputPort {
  bool demodulator = false;  // waits for lock before receiving
  bool iq_virtual = false;   // lock is read from the status instead of the lock statistic
  bool attached = false;     // the port is attached and must be detached
};

// Attaches the card and configures the port, up to and including the polarity; receive stays
// idle. `port.attached` tells the caller what to undo, also after a failure.
std::optional<StepFailure> input_configure(Dtapi::DtDevice& device, Dtapi::DtInpChannel& channel,
                                           const dt_params& params, InputPort& port);

enum class LockOutcome { kLocked, kStopped, kFailed };

// Waits for a demodulator input's lock: checks, and while unlocked calls `pause` (which
// sleeps kLockCheckUs or less). `stopped` is asked before every check. kFailed only when the
// lock statistic cannot be read, with the kit's result in `code`; an IQ input whose status
// cannot be read counts as unlocked. Inputs without a demodulator answer kLocked at once.
LockOutcome input_wait_lock(Dtapi::DtInpChannel& channel, const InputPort& port, const std::function<bool()>& stopped,
                            const std::function<void()>& pause, Dtapi::DtResult& code);

// Starts receiving.
std::optional<StepFailure> input_start(Dtapi::DtInpChannel& channel);

}  // namespace cardio
