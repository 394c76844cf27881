// Transport-stream channels: DtInpChannel and DtOutpChannel over the rig's ports.
#include "kit.h"

namespace Dtapi {

using dtkit::call;
using dtkit::kit;
using dtkit::Logged;
using dtkit::Port;

namespace {

// The highest transport-stream rate ASI carries: 270 Mbaud of 10-bit symbols, 188 packet bytes
// in every 190 symbols (two sync symbols per packet).
constexpr int64_t kMaxTsRateBps = 216000000LL * 188 / 190;

// Tells attach which capability and which configured I/O direction the port must have.
enum class Dir { kIn, kOut };

// A free port has holder 0, and so does the token of a detached channel; without the token != 0
// test such a channel would seem to hold any free port. Callers hold kit().mu.
Port* held_port(uint64_t token, int64_t serial, int number) {
  Port* p = kit().port(serial, number);
  return p != nullptr && token != 0 && p->holder == token ? p : nullptr;
}

// The port a channel holds, with the rig moved to now; null when it holds none. While the pump
// moves the rig on the real clock, FIFO data calls (a polling program's hot path) leave that to
// it and take the FIFOs as the last millisecond left them, as a card's DMA does. Callers hold
// kit().mu.
Port* current_port(uint64_t token, int64_t serial, int number, Logged logged) {
  Port* p = held_port(token, serial, number);
  // With a manual clock, or with no pump running, nothing else may be moving the rig, so even FIFO
  // data calls must advance it here or a polling loop would never see new data.
  if (p != nullptr && (logged == Logged::kAlways || dtkit::clock().manual() || !kit().pumping()))
    kit().advance(dtkit::clock().now());
  return p;
}

// Runs `body` on the port a channel holds, under the kit lock, with the rig moved to now.
template <class F>
DtResult on_port(const char* name, uint64_t token, int64_t serial, int number, F&& body,
                 Logged logged = Logged::kAlways) {
  // The lock is held for the whole body and std::mutex is not recursive, so a body must not call
  // anything that takes kit().mu again, such as IsAttached or GetCaps.
  return call(name, serial, number, [&]() -> DtResult {
    std::lock_guard<std::mutex> lock(kit().mu);
    Port* p = current_port(token, serial, number, logged);
    return p != nullptr ? body(*p) : Code::NOT_ATTACHED;
  }, logged);
}

// Records the control and lets the generator's timeline follow it. Repeating RCV does not restart
// a running timeline, so the stream keeps its place. A port without a generator just stores the
// value.
void set_rx_control(Port& p, int control, int64_t now) {
  p.rx_control = control;
  if (!p.generator)
    return;
  auto& t = p.generator->timeline;
  if (control == RxControl::RCV && !t.running())
    t.start(now, t.rate());
  else if (control != RxControl::RCV)
    t.stop();
}

// HOLD stops the timeline just as IDLE does; the stored value keeps the two apart, and has_source
// counts a held output as driving the line. SEND on a running timeline changes nothing. The rate
// must be set before SEND, which SetTxControl checks.
void set_tx_control(Port& p, int control, int64_t now) {
  p.tx_control = control;
  if (control == TxControl::SEND && !p.tx_timeline.running())
    p.tx_timeline.start(now, p.tx_rate_bps);
  else if (control != TxControl::SEND)
    p.tx_timeline.stop();
}

// Gives up a port: transmit and receive stop and the FIFOs empty.
void release(Port& p, uint64_t token, int64_t now) {
  // A token that no longer holds the port must not disturb its present holder.
  if (p.holder != token)
    return;
  set_rx_control(p, RxControl::IDLE, now);
  set_tx_control(p, TxControl::IDLE, now);
  p.pending_read = nullptr;  // a waiting Read ends at its deadline, unanswered
  p.rx_fifo.clear();
  p.tx_fifo.clear();
  // The port is given up last, once nothing of this channel's data or activity is left on it for
  // the next holder.
  dtkit::release_port(p, token);
}

// Releases a channel's port from its destructor, without a logged call.
void release_quietly(uint64_t token, int64_t serial, int number) {
  // Token 0 means the channel never attached or has detached already, so the kit lock is not
  // needed.
  if (token == 0)
    return;
  std::lock_guard<std::mutex> lock(kit().mu);
  if (Port* p = held_port(token, serial, number)) {
    // Catches the rig up first, so the time until now is played out while the channel still holds
    // the port.
    kit().advance(dtkit::clock().now());
    release(*p, token, dtkit::clock().now());
  }
}

// Shared by both channel classes; token, serial and port refer to the channel's own members. They
// are written only once every check has passed and probe is false, so a failed or probing call
// leaves the channel as it was.
DtResult attach(const char* name, Dir dir, DtDevice* device, int number, bool probe, uint64_t& token,
                int64_t& serial, int& port) {
  // Read ahead of the null check because call takes the serial as an argument; a null device is
  // reported with serial 0.
  int64_t dev_serial = device != nullptr ? device->Serial() : 0;
  return call(name, dev_serial, number, [&]() -> DtResult {
    if (device == nullptr)
      return Code::INVALID_ARG;
    std::lock_guard<std::mutex> lock(kit().mu);
    // Looks at the port this channel already holds, not the one requested, so a channel must
    // detach before it moves to another port.
    if (held_port(token, serial, port) != nullptr)
      return Code::ALREADY_ATTACHED;
    Port* p = nullptr;
    if (DtResult r = dtkit::find_port(device->Token(), dev_serial, number, &p); r != Code::OK)
      return r;
    bool in = dir == Dir::kIn;
    if ((in && !p->can_input) || (!in && !p->can_output))
      return Code::INVALID_MODE;
    // The holder may equally be another channel of this same program.
    if (p->holder != 0)
      return Code::IN_USE;
    // A port that can do both directions must already be configured for the one wanted; attaching
    // does not switch it.
    if (dtkit::current_io(*p, IoGroup::IODIR).value != (in ? IoValue::INPUT : IoValue::OUTPUT))
      return Code::INVALID_MODE;
    // A probe answers whether attaching would work now but reserves nothing, so a later attach can
    // still fail with IN_USE.
    if (probe)
      return Code::OK;
    int64_t now = dtkit::clock().now();
    // The time before the attachment is played out while the port still has no holder.
    kit().advance(now);
    token = kit().new_token();
    serial = dev_serial;
    port = number;
    dtkit::hold_port(*p, token);
    // The lock delay in locked counts from this moment.
    p->attached_at_ns = now;
    p->flags_new = p->flags_latched = 0;
    return Code::OK;
  });
}

// Reading consumes the new flags but not the latched ones, which stay until ClearFlags, a Reset
// with ALL or the next attach. A second call straight after the first thus returns only what has
// been raised in between.
DtResult get_flags(Port& p, int& flags, int& latched) {
  flags = p.flags_new;
  latched = p.flags_latched;
  p.flags_new = 0;
  return Code::OK;
}

// Clears just the bits set in the mask, in both sets: 0b0110 with mask 0b0010 leaves 0b0100.
DtResult clear_flags(Port& p, int flags) {
  p.flags_new &= ~flags;
  p.flags_latched &= ~flags;
  return Code::OK;
}

// Checks before applying, so a refused setting leaves the port unchanged. Only group and value are
// checked; subvalue and the extras are handed on as given.
DtResult set_io_config(Port& p, int group, int value, int subvalue, int64_t extra1, int64_t extra2) {
  if (DtResult r = dtkit::check_io_config(p, group, value); r != Code::OK)
    return r;
  dtkit::apply_io_config(p, DtIoConfig{p.number, group, value, subvalue, extra1, extra2});
  return Code::OK;
}

// Neither logs nor moves the rig. A channel that holds no port gets empty capabilities rather than
// an error.
DtCaps caps_of(uint64_t token, int64_t serial, int number) {
  std::lock_guard<std::mutex> lock(kit().mu);
  Port* p = held_port(token, serial, number);
  return p != nullptr ? p->desc.caps : DtCaps{};
}

// Asks the port rather than trusting the token alone, so it turns false as soon as the port has
// another holder.
bool is_held(uint64_t token, int64_t serial, int number) {
  std::lock_guard<std::mutex> lock(kit().mu);
  return held_port(token, serial, number) != nullptr;
}

// The delay runs from the attach, not from the start of reception: attached at 1000 ms with a
// delay of 500 ms, the port is locked from 1500 ms on. Every other lock mode, kFailing included,
// reads as not locked.
bool locked(const Port& p, int64_t now) {
  return p.lock_mode == dtrig::Lock::kAfterDelay && now - p.attached_at_ns >= p.lock_delay_ns;
}

// Whether anything drives the input's line: a generator, or a looped output that holds or sends.
bool has_source(const Port& p) {
  // A generator with data counts even after a stream that does not loop has played to its end;
  // measured_rate does not count it then.
  if (p.generator && !p.generator->data.empty())
    return true;
  const Port* out = p.loop_from;
  return out != nullptr && out->holder != 0 &&
         (out->tx_control == TxControl::HOLD || out->tx_control == TxControl::SEND);
}

// A generator that has run out without looping is passed over, and the looped output is tried
// next. That output must be in SEND: one in HOLD drives the line but carries no packets, so the
// rate is 0.
int measured_rate(const Port& p) {
  if (p.generator && !p.generator->data.empty() &&
      (p.generator->loop || p.generator->pos < p.generator->data.size()))
    return static_cast<int>(p.generator->timeline.rate());
  const Port* out = p.loop_from;
  if (out != nullptr && out->holder != 0 && out->tx_control == TxControl::SEND)
    return out->tx_rate_bps;
  return 0;
}

}  // namespace

// ---- DtInpChannel ---------------------------------------------------------------------------

DtInpChannel::DtInpChannel() = default;
// Without this, a channel destroyed while attached would leave its port IN_USE for everyone else.
DtInpChannel::~DtInpChannel() { release_quietly(token_, serial_, port_); }

DtResult DtInpChannel::AttachToPort(DtDevice* device, int port, bool, bool probe) {
  // Every attach is exclusive here: our libraries never share an input.
  return attach("DtInpChannel::AttachToPort", Dir::kIn, device, port, probe, token_, serial_, port_);
}

DtResult DtInpChannel::Detach(int) {
  DtResult r = on_port("DtInpChannel::Detach", token_, serial_, port_, [&](Port& p) {
    release(p, token_, dtkit::clock().now());
    return Code::OK;
  });
  // Cleared only after on_port, which needs the token to find the port. It is cleared whatever the
  // result, and a second Detach returns NOT_ATTACHED.
  token_ = 0;
  return r;
}

bool DtInpChannel::IsAttached() const { return is_held(token_, serial_, port_); }
DtCaps DtInpChannel::GetCaps() const { return caps_of(token_, serial_, port_); }

// FIFO mode drops the buffered data but lets reception go on; ALL also clears both flag sets and
// stops reception. An unknown mode is refused before anything changes.
DtResult DtInpChannel::Reset(int mode) {
  return on_port("DtInpChannel::Reset", token_, serial_, port_, [&](Port& p) -> DtResult {
    if (mode != ResetMode::FIFO && mode != ResetMode::ALL)
      return Code::INVALID_ARG;
    p.rx_fifo.clear();
    if (mode == ResetMode::ALL) {
      p.flags_new = p.flags_latched = 0;
      set_rx_control(p, RxControl::IDLE, dtkit::clock().now());
    }
    return Code::OK;
  });
}

DtResult DtInpChannel::ClearFifo() {
  return on_port("DtInpChannel::ClearFifo", token_, serial_, port_, [](Port& p) {
    p.rx_fifo.clear();
    return Code::OK;
  });
}

DtResult DtInpChannel::ClearFlags(int flags) {
  return on_port("DtInpChannel::ClearFlags", token_, serial_, port_, [&](Port& p) { return clear_flags(p, flags); });
}

DtResult DtInpChannel::GetFlags(int& flags, int& latched) {
  return on_port("DtInpChannel::GetFlags", token_, serial_, port_,
                 [&](Port& p) { return get_flags(p, flags, latched); });
}

DtResult DtInpChannel::SetIoConfig(int group, int value, int subvalue, int64_t extra1, int64_t extra2) {
  return on_port("DtInpChannel::SetIoConfig", token_, serial_, port_,
                 [&](Port& p) { return set_io_config(p, group, value, subvalue, extra1, extra2); });
}

DtResult DtInpChannel::SetRxMode(int mode) {
  return on_port("DtInpChannel::SetRxMode", token_, serial_, port_, [&](Port& p) -> DtResult {
    if (mode != RxMode::TS188)
      return Code::INVALID_ARG;
    p.rx_mode = mode;
    return Code::OK;
  });
}

DtResult DtInpChannel::PolarityControl(int polarity) {
  return on_port("DtInpChannel::PolarityControl", token_, serial_, port_, [&](Port& p) -> DtResult {
    if (polarity != Polarity::AUTO && polarity != Polarity::NORMAL && polarity != Polarity::INVERT)
      return Code::INVALID_ARG;
    p.polarity = polarity;
    return Code::OK;
  });
}

DtResult DtInpChannel::SetRxControl(int control) {
  DtResult r = on_port("DtInpChannel::SetRxControl", token_, serial_, port_, [&](Port& p) -> DtResult {
    if (control != RxControl::IDLE && control != RxControl::RCV)
      return Code::INVALID_ARG;
    set_rx_control(p, control, dtkit::clock().now());
    return Code::OK;
  });
  // Wakes the pump only when reception was really switched on, and after on_port has returned, so
  // kit().mu is free again.
  if (r == Code::OK && control == RxControl::RCV)
    dtkit::wake_pump();
  return r;
}

// Only the lock of a demodulator port is offered. A port in kFailing mode reports DEVICE_FAULT
// instead of unlocked, and value is left untouched on any error.
DtResult DtInpChannel::GetStatistic(int statistic, bool& value) {
  return on_port("DtInpChannel::GetStatistic", token_, serial_, port_, [&](Port& p) -> DtResult {
    if (statistic != Statistic::DEMOD_LOCK || !p.is_demod())
      return Code::NOT_SUPPORTED;
    if (p.lock_mode == dtrig::Lock::kFailing)
      return Code::DEVICE_FAULT;
    value = locked(p, dtkit::clock().now());
    return Code::OK;
  });
}

DtResult DtInpChannel::GetStatus(int& packet_size, int& sync_mode, int& carrier, int& lock, int& rate_ok,
                                 int& violations) {
  return on_port("DtInpChannel::GetStatus", token_, serial_, port_, [&](Port& p) -> DtResult {
    // An override replaces the computed status only if it has exactly six entries, in the order of
    // the parameters; one of any other size is ignored.
    if (p.status_override && p.status_override->size() == 6) {
      const std::vector<int>& v = *p.status_override;
      packet_size = v[0], sync_mode = v[1], carrier = v[2], lock = v[3], rate_ok = v[4], violations = v[5];
      return Code::OK;
    }
    bool is_locked = locked(p, dtkit::clock().now());
    bool source = has_source(p);
    // An IQ input has a carrier once its stream locks; a demodulator once it locks or a stream
    // drives it; ASI inputs once something drives the line.
    bool has_carrier = p.desc.caps.Has(DtCaps::RX_IQ) ? is_locked : source || (p.is_demod() && is_locked);
    carrier = has_carrier ? 1 : 0;
    // A demodulator with a stream but still inside its lock delay shows carrier 1 and lock 0. An
    // input that is not a demodulator has lock as soon as something drives it.
    lock = (p.is_demod() ? is_locked : source) ? 1 : 0;
    rate_ok = measured_rate(p) > 0 ? 1 : 0;
    // Follows the carrier, not the lock, so 188 can be reported before the lock is reached.
    packet_size = has_carrier ? 188 : 0;
    sync_mode = 0;
    violations = 0;
    return Code::OK;
  });
}

// An idle line is not an error: the call succeeds with a rate of 0.
DtResult DtInpChannel::GetTsRateBps(int& bps) {
  return on_port("DtInpChannel::GetTsRateBps", token_, serial_, port_, [&](Port& p) {
    bps = measured_rate(p);
    return Code::OK;
  });
}

DtResult DtInpChannel::GetFifoLoad(int& load) {
  return on_port("DtInpChannel::GetFifoLoad", token_, serial_, port_, [&](Port& p) {
    load = static_cast<int>(p.rx_fifo.size());
    return Code::OK;
  }, Logged::kFifoData);
}

// All or nothing: asking for 376 bytes with 188 in the FIFO returns FIFO_SHORT and leaves those
// 188 in place. A size of 0 succeeds even with a null buffer. The sign is checked first because
// the comparison casts size to an unsigned type.
DtResult DtInpChannel::Read(char* buffer, int size) {
  return on_port("DtInpChannel::Read", token_, serial_, port_, [&](Port& p) -> DtResult {
    if (size < 0 || (size > 0 && buffer == nullptr))
      return Code::INVALID_ARG;
    if (static_cast<size_t>(size) > p.rx_fifo.size())
      return Code::FIFO_SHORT;
    p.rx_fifo.pop(buffer, static_cast<size_t>(size));
    return Code::OK;
  }, Logged::kFifoData);
}

// Does not use on_port, which would hold the kit lock during the wait and keep the rig from
// moving. Instead it registers a request under the lock, waits without it, and takes the lock
// again to settle the outcome.
DtResult DtInpChannel::Read(char* buffer, int size, int timeout_ms) {
  return call("DtInpChannel::Read", serial_, port_, [&]() -> DtResult {
    // Lives on this thread's stack while the port points to it, so the port must have dropped the
    // pointer, under the lock, before this function returns.
    dtkit::PendingRead pending;
    int64_t deadline = 0;
    {
      std::lock_guard<std::mutex> lock(kit().mu);
      Port* p = current_port(token_, serial_, port_, Logged::kFifoData);
      if (p == nullptr)
        return Code::NOT_ATTACHED;
      // A timeout of -1 waits without limit; anything lower is refused.
      if (size < 0 || (size > 0 && buffer == nullptr) || timeout_ms < -1)
        return Code::INVALID_ARG;
      if (static_cast<size_t>(size) <= p->rx_fifo.size()) {
        p->rx_fifo.pop(buffer, static_cast<size_t>(size));
        return Code::OK;
      }
      if (p->pending_read != nullptr)
        return Code::IN_USE;  // another thread of this channel waits already
      pending.buffer = buffer;
      pending.size = static_cast<size_t>(size);
      p->pending_read = &pending;
      // Milliseconds become nanoseconds in 64 bits, since 3000 ms is already 3,000,000,000 ns and
      // too large for a 32-bit int. A timeout of 0 puts the deadline at now.
      deadline = timeout_ms < 0 ? INT64_MAX : dtkit::clock().now() + int64_t{timeout_ms} * 1000000;
    }
    // Whoever moves the rig next, the pump at the latest, fills the buffer as a card's DMA would.
    dtkit::wake_pump();
    dtkit::clock().sleep_until(deadline, [&] { return pending.done.load(); });
    std::lock_guard<std::mutex> lock(kit().mu);
    // Checked again under the lock: a request filled between the deadline and this point counts as
    // success, as its bytes have already left the FIFO.
    if (pending.done)
      return Code::OK;
    // Another thread may have detached the channel during the wait; release has then already taken
    // the request off the port.
    Port* p = held_port(token_, serial_, port_);
    if (p == nullptr)
      return Code::NOT_ATTACHED;
    // Removes only its own request, since after a detach and a new attach the port may hold
    // another thread's.
    if (p->pending_read == &pending)
      p->pending_read = nullptr;
    return Code::TIMEOUT;
  }, Logged::kFifoData);
}

// ---- DtOutpChannel --------------------------------------------------------------------------

DtOutpChannel::DtOutpChannel() = default;
DtOutpChannel::~DtOutpChannel() { release_quietly(token_, serial_, port_); }

DtResult DtOutpChannel::AttachToPort(DtDevice* device, int port, bool probe) {
  return attach("DtOutpChannel::AttachToPort", Dir::kOut, device, port, probe, token_, serial_, port_);
}

// Bytes still in the FIFO are dropped, not sent, so a caller that needs them on the line must wait
// for the FIFO load to reach 0 first. The argument is ignored.
DtResult DtOutpChannel::Detach(int) {
  DtResult r = on_port("DtOutpChannel::Detach", token_, serial_, port_, [&](Port& p) {
    release(p, token_, dtkit::clock().now());
    return Code::OK;
  });
  token_ = 0;
  return r;
}

bool DtOutpChannel::IsAttached() const { return is_held(token_, serial_, port_); }
DtCaps DtOutpChannel::GetCaps() const { return caps_of(token_, serial_, port_); }

// Works like the input's Reset on the transmit side. The bit rate survives even ALL, so SEND can
// follow without another SetTsRateBps.
DtResult DtOutpChannel::Reset(int mode) {
  return on_port("DtOutpChannel::Reset", token_, serial_, port_, [&](Port& p) -> DtResult {
    if (mode != ResetMode::FIFO && mode != ResetMode::ALL)
      return Code::INVALID_ARG;
    p.tx_fifo.clear();
    if (mode == ResetMode::ALL) {
      p.flags_new = p.flags_latched = 0;
      set_tx_control(p, TxControl::IDLE, dtkit::clock().now());
    }
    return Code::OK;
  });
}

// Leaves the transmit control and the timeline alone, so an output in SEND stays in SEND with an
// empty FIFO.
DtResult DtOutpChannel::ClearFifo() {
  return on_port("DtOutpChannel::ClearFifo", token_, serial_, port_, [](Port& p) {
    p.tx_fifo.clear();
    return Code::OK;
  });
}

DtResult DtOutpChannel::ClearFlags(int flags) {
  return on_port("DtOutpChannel::ClearFlags", token_, serial_, port_, [&](Port& p) { return clear_flags(p, flags); });
}

DtResult DtOutpChannel::GetFlags(int& flags, int& latched) {
  return on_port("DtOutpChannel::GetFlags", token_, serial_, port_,
                 [&](Port& p) { return get_flags(p, flags, latched); });
}

DtResult DtOutpChannel::SetIoConfig(int group, int value, int subvalue, int64_t extra1, int64_t extra2) {
  return on_port("DtOutpChannel::SetIoConfig", token_, serial_, port_,
                 [&](Port& p) { return set_io_config(p, group, value, subvalue, extra1, extra2); });
}

// The total capacity, whatever the load; Write is limited by the free part.
DtResult DtOutpChannel::GetFifoSize(int& size) {
  return on_port("DtOutpChannel::GetFifoSize", token_, serial_, port_, [&](Port& p) {
    size = static_cast<int>(p.tx_fifo.capacity());
    return Code::OK;
  });
}

DtResult DtOutpChannel::GetFifoLoad(int& load, int) {
  return on_port("DtOutpChannel::GetFifoLoad", token_, serial_, port_, [&](Port& p) {
    load = static_cast<int>(p.tx_fifo.size());
    return Code::OK;
  }, Logged::kFifoData);
}

DtResult DtOutpChannel::SetTxMode(int mode, int stuffing) {
  return on_port("DtOutpChannel::SetTxMode", token_, serial_, port_, [&](Port& p) -> DtResult {
    // Both arguments are checked before either is stored, so a refused call never leaves a
    // half-changed mode.
    if (mode != TxMode::TS188 || (stuffing != TxMode::NO_STUFFING && stuffing != TxMode::STUFFING))
      return Code::INVALID_ARG;
    p.tx_mode = mode;
    p.tx_stuffing = stuffing;
    return Code::OK;
  });
}

DtResult DtOutpChannel::SetTsRateBps(int bps) {
  return on_port("DtOutpChannel::SetTsRateBps", token_, serial_, port_, [&](Port& p) -> DtResult {
    // The upper limit works out at 213,726,315 bit/s, which also fits an int.
    if (bps <= 0 || bps > kMaxTsRateBps)
      return Code::INVALID_ARG;
    p.tx_rate_bps = bps;
    // A running timeline restarts from now at the new rate; on_port has already moved the rig up
    // to now at the old one. A stopped timeline picks the rate up at the next SEND.
    if (p.tx_timeline.running())
      p.tx_timeline.start(dtkit::clock().now(), bps);
    return Code::OK;
  });
}

DtResult DtOutpChannel::SetTxControl(int control) {
  return on_port("DtOutpChannel::SetTxControl", token_, serial_, port_, [&](Port& p) -> DtResult {
    if (control != TxControl::IDLE && control != TxControl::HOLD && control != TxControl::SEND)
      return Code::INVALID_ARG;
    // Without a rate there is nothing to pace the output, so SetTsRateBps must come first. HOLD
    // needs no rate, so the FIFO can be filled beforehand.
    if (control == TxControl::SEND && p.tx_rate_bps <= 0)
      return Code::INVALID_MODE;
    set_tx_control(p, control, dtkit::clock().now());
    return Code::OK;
  });
}

// All or nothing: 376 bytes with only 188 free return FIFO_FULL and queue nothing, so the caller
// can retry the same block whole. It never waits for room, and the last argument is ignored.
DtResult DtOutpChannel::Write(const char* data, int size, int) {
  return on_port("DtOutpChannel::Write", token_, serial_, port_, [&](Port& p) -> DtResult {
    if (size < 0 || (size > 0 && data == nullptr))
      return Code::INVALID_ARG;
    if (static_cast<size_t>(size) > p.tx_fifo.free())
      return Code::FIFO_FULL;
    p.tx_fifo.push(data, static_cast<size_t>(size));
    return Code::OK;
  }, Logged::kFifoData);
}

}  // namespace Dtapi
