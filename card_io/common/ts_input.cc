/*
 * Brings an input port from attach to receiving in three calls, made in this order: configure,
 * wait for lock, start. Configuring stops at the first checked kit call that fails and reports its
 * step and code. What it learns about the port goes into InputPort, which later decides whether
 * and how the lock wait polls.
 */
#include "ts_input.h"

namespace cardio {

using namespace Dtapi;

std::optional<StepFailure> input_configure(DtDevice& device, DtInpChannel& channel, const dt_params& params,
                                           InputPort& port) {
  int number = static_cast<int>(params.port);
  if (DtResult r = device.AttachToSerial(params.serial); r != Code::OK)
    return StepFailure{InputStep::kAttachSerial, r};
  if (DtResult r = device.SetIoConfig(number, IoGroup::IODIR, IoValue::INPUT, IoValue::INPUT, -1, -1); r != Code::OK)
    return StepFailure{InputStep::kIoConfig, r};
  if (DtResult r = channel.AttachToPort(&device, number, true, false); r != Code::OK)
    return StepFailure{InputStep::kAttachInput, r};
  // Set before the next step can fail, so an early return below still tells the caller to detach.
  port.attached = true;
  if (DtResult r = channel.Reset(ResetMode::ALL); r != Code::OK)
    return StepFailure{InputStep::kInputReset, r};
  // Receive goes idle before the FIFO and flags are cleared, so that old data does not mix with
  // what arrives after input_start.
  if (DtResult r = channel.SetRxControl(RxControl::IDLE); r != Code::OK)
    return StepFailure{InputStep::kRxControl, r};
  DtCaps caps = channel.GetCaps();
  port.demodulator = caps.Has(DtCaps::DEMOD);
  port.iq_virtual = caps.Has(DtCaps::RX_IQ) && caps.Has(DtCaps::VIRTUAL);
  channel.ClearFifo();
  channel.ClearFlags(-1);
  if (DtResult r = channel.SetIoConfig(IoGroup::IOSTD, IoValue::ASI, -1, -1, -1); r != Code::OK)
    return StepFailure{InputStep::kSetIoConfig, r};
  channel.SetRxMode(params.rx_mode);
  if (DtResult r = channel.PolarityControl(params.polarity); r != Code::OK)
    return StepFailure{InputStep::kPolarity, r};
  return std::nullopt;
}

LockOutcome input_wait_lock(DtInpChannel& channel, const InputPort& port, const std::function<bool()>& stopped,
                            const std::function<void()>& pause, DtResult& code) {
  code = Code::OK;
  // This answer comes before `stopped` is asked, so such callers must check for a stop themselves.
  if (!port.demodulator)
    return LockOutcome::kLocked;
  for (;;) {
    // An empty `stopped` means the wait cannot be cancelled; `pause` has no such check and must be
    // callable.
    if (stopped && stopped())
      return LockOutcome::kStopped;
    bool locked = false;
    if (port.iq_virtual) {
      // Only the lock statistic can fail the wait: a status that cannot be read is no lock yet.
      int packet_size = 0, sync = 0, carrier = 0, lock = 0, rate_ok = 0, violations = 0;
      locked = channel.GetStatus(packet_size, sync, carrier, lock, rate_ok, violations) == Code::OK && carrier == 1;
    } else if ((code = channel.GetStatistic(Statistic::DEMOD_LOCK, locked)) != Code::OK) {
      return LockOutcome::kFailed;
    }
    if (locked)
      return LockOutcome::kLocked;
    pause();
  }
}

std::optional<StepFailure> input_start(DtInpChannel& channel) {
  if (DtResult r = channel.SetRxControl(RxControl::RCV); r != Code::OK)
    return StepFailure{InputStep::kReceive, r};
  return std::nullopt;
}

}  // namespace cardio
