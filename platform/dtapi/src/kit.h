// Internals of the card kit stand-in shared by its source files: the rig (cards and ports),
// the clock, port holding, and the wrapper that logs every call and applies injected faults.
// The transport-stream side and the SDI side both build on this. Not for the card libraries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "byte_fifo.h"
#include "dtapi.h"
#include "dtapi_rig.h"

namespace dtkit {

using Dtapi::DtResult;
using Code = Dtapi::Code;

// Kit time in nanoseconds: the monotonic clock, or a manual one that only tests move.
class Clock {
 public:
  int64_t now() const;
  bool manual() const;
  void use_manual();  // continues from the current time
  void use_real();    // continues from the current time
  void advance(int64_t ns);
  // Sleeps until kit time reaches `deadline_ns`. Answers false as soon as `cancelled()` is true;
  // it is checked when the sleep starts, whenever the manual clock moves and on wake_all(), under
  // the clock's lock, which holders of kit().mu take: it must not take kit().mu.
  bool sleep_until(int64_t deadline_ns, const std::function<bool()>& cancelled);
  void wake_all();

 private:
  int64_t real_now_locked() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool manual_ = false;
  int64_t manual_now_ = 0;
  int64_t real_offset_ = 0;  // added to the monotonic clock so switching never jumps back
};
Clock& clock();

// A byte stream moving at a constant rate from `origin_ns`: how many bytes are due by a time.
class RateTimeline {
 public:
  void start(int64_t now_ns, int64_t rate_bps);
  void stop() { running_ = false; }
  bool running() const { return running_; }
  int64_t rate() const { return rate_bps_; }
  // Bytes due since the previous call, up to `now_ns`.
  int64_t take_due(int64_t now_ns);

 private:
  bool running_ = false;
  int64_t rate_bps_ = 0;
  int64_t origin_ns_ = 0;
  int64_t taken_ = 0;  // bytes handed out since origin
};

// A transport-stream source feeding an input.
struct Generator {
  std::string data;
  size_t pos = 0;
  bool loop = true;
  RateTimeline timeline;
};

// A Read waiting for its bytes: the card moves them into `buffer` once the FIFO holds `size`.
struct PendingRead {
  char* buffer = nullptr;
  size_t size = 0;
  std::atomic<bool> done{false};  // set under the kit lock, read by the sleeping reader
};

struct Port {
  int64_t serial = 0;
  int number = 0;  // 1-based
  Dtapi::DtHwFuncDesc desc;
  std::map<int, Dtapi::DtIoConfig> io;          // by group
  std::map<std::string, std::string> settings;  // rig keys the core does not read (SDI side)
  uint64_t holder = 0;                          // token of the channel or matrix holding it

  // Transport-stream state.
  bool can_input = false;
  bool can_output = false;
  ByteFifo rx_fifo;
  ByteFifo tx_fifo;
  int rx_control = Dtapi::RxControl::IDLE;
  int tx_control = Dtapi::TxControl::IDLE;
  int rx_mode = -1;
  int polarity = -1;
  int tx_mode = -1;
  int tx_stuffing = -1;
  int tx_rate_bps = 0;
  int flags_new = 0;      // raised since the previous GetFlags
  int flags_latched = 0;  // raised since the last ClearFlags
  RateTimeline tx_timeline;
  Port* loop_to = nullptr;  // the input this output is wired to
  Port* loop_from = nullptr;
  std::string sent;         // output bytes no input took (bounded)
  std::optional<Generator> generator;
  PendingRead* pending_read = nullptr;  // the holder's waiting Read, if any
  dtrig::Lock lock_mode = dtrig::Lock::kAfterDelay;
  int64_t lock_delay_ns = 0;
  int64_t attached_at_ns = 0;
  std::optional<std::vector<int>> status_override;

  bool is_demod() const { return desc.caps.Has(Dtapi::DtCaps::DEMOD); }
  void raise(int flags) {
    flags_new |= flags;
    flags_latched |= flags;
  }
};

struct Card {
  int64_t serial = 0;
  int type_number = 0;
  std::vector<std::unique_ptr<Port>> ports;
};

// Every card and port of the rig. `mu` guards all of it and every Port; take it before
// touching either, and never hold it across a callback into a card library.
struct Kit {
  std::mutex mu;
  std::vector<std::unique_ptr<Card>> cards;
  std::map<uint64_t, int64_t> devices;  // attached DtDevice tokens -> serial
  uint64_t next_token = 1;

  Card* card(int64_t serial);
  Port* port(int64_t serial, int number);
  uint64_t new_token() { return next_token++; }
  // Moves every output FIFO, loop and generator forward to `now_ns`, then hands waiting Reads
  // their bytes.
  void advance(int64_t now_ns);
  // True while the pump moves the rig: a generator feeds an input or a Read waits.
  bool pumping() const;
};
// The rig, read on first use from the file named by dtrig::kRigEnv, else the default rig.
Kit& kit();

// Makes sure the pump runs: it advances the kit every millisecond while `pumping()`. Callers
// must not hold kit().mu.
void wake_pump();

// The injected fault a call answers, if any (loads the rig on first use).
std::optional<DtResult> take_fault(const char* name, int64_t serial, int port);
// Appends a call to the log; `name` is a string literal.
void log_call(const char* name, int64_t serial, int port, DtResult result);

// Appends a FIFO data call to the log only while a test asked for those (dtrig::LogFifoCalls).
void log_fifo_call(const char* name, int64_t serial, int port, DtResult result);

enum class Logged { kAlways, kFifoData };

// Runs one kit call: answers an injected fault instead of running `body`, and logs the call
// with its result. `body` takes kit().mu itself when it needs it.
template <class Body>
DtResult call(const char* name, int64_t serial, int port, Body&& body, Logged logged = Logged::kAlways) {
  std::optional<DtResult> injected = take_fault(name, serial, port);
  DtResult result = injected ? *injected : body();
  if (logged == Logged::kAlways)
    log_call(name, serial, port, result);
  else
    log_fifo_call(name, serial, port, result);
  return result;
}

// Takes `port` for `token`: IN_USE while another token holds it. Callers hold kit().mu.
DtResult hold_port(Port& port, uint64_t token);
// Frees `port` when `token` holds it. Callers hold kit().mu.
void release_port(Port& port, uint64_t token);

// The port that an attached device and port number name, or the code that says why none.
// Callers hold kit().mu.
DtResult find_port(uint64_t device_token, int64_t serial, int number, Port** out);

// I/O configuration of a port: the value a group reads before anyone set it (false when the port
// has no such group), the value it reads now, whether an entry is accepted, and applying it.
// Callers hold kit().mu.
bool default_io(const Port& port, int group, Dtapi::DtIoConfig& out);
Dtapi::DtIoConfig current_io(const Port& port, int group);
DtResult check_io_config(const Port& port, int group, int value);
void apply_io_config(Port& port, const Dtapi::DtIoConfig& entry);

// One-line description of a port's kind ("ASI input"); a setting of the rig read as an integer.
const char* port_kind_text(const Dtapi::DtHwFuncDesc& desc);
int int_setting(const Port& port, const char* key, int fallback);

}  // namespace dtkit
