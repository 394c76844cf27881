// The card kit as our card libraries use it: cards, ports, transport-stream channels and (in
// dtapi_matrix.h) the SDI matrix. This is the stand-in's own declaration of that surface, not
// a vendor header: names follow what our code calls, layouts are ours.
//
// Every call answers 0 (Code::OK) or a result code in [4096, 8192); DtapiResult2Str names each
// code. Calls never throw. The stand-in is configured only by test code (control/dtapi_rig.h).
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

namespace Dtapi {

using DtResult = unsigned int;

// Result codes. The SDI libraries add step offsets in multiples of 4096 to these, so every
// code stays below 8192.
struct Code {
  enum : DtResult {
    OK = 0,
    ATTACHED = 4096,          // answered by the SDI engines for a device that is not attached
    NOT_ATTACHED = 4097,      // the object is not attached to a card or port
    NO_SUCH_DEVICE = 4098,    // no card with that serial number
    NO_SUCH_PORT = 4099,      // the card has no such port
    INVALID_ARG = 4100,       // an argument outside its range
    INVALID_MODE = 4101,      // the port cannot do that in its current direction or state
    DEVICE_FAULT = 4102,      // the card failed the operation (default injected failure)
    ALREADY_ATTACHED = 4103,  // the object is already attached
    IN_USE = 4104,            // the port is held by another channel
    FIFO_FULL = 4105,         // a write larger than the free transmit FIFO space
    FIFO_SHORT = 4106,        // a read larger than the receive FIFO load
    NOT_STARTED = 4107,       // the matrix scheduler is not running
    NOT_SUPPORTED = 4119,
    OUT_OF_MEM = 4127,
    TIMEOUT = 4157,
    BIND = 4167,
    INVALID_VIDSTD = 4240,
    INVALID_STREAM = 4247,
    INVALID_LINKSTD = 4300,
  };
};

// Port capabilities (numbers of a DtCaps set).
struct DtCaps {
  enum : int {
    GENREF = 33,
    INPUT = 49,
    MATRIX2 = 65,
    VIRTUAL = 74,
    SDI_12G = 75,
    SDI_3G = 76,
    SDI_6G = 77,
    DEMOD = 81,
    HDSDI = 84,
    SDI = 91,
    OUTPUT = 100,  // the port can transmit
    ASI = 101,     // the port carries ASI
    RX_IQ = 193,
  };
  static constexpr int kMaxCap = 256;

  bool Has(int cap) const { return cap >= 0 && cap < kMaxCap && bits.test(static_cast<size_t>(cap)); }
  DtCaps& Add(int cap) {
    if (cap >= 0 && cap < kMaxCap)
      bits.set(static_cast<size_t>(cap));
    return *this;
  }

  std::bitset<kMaxCap> bits;
};

// Channel-type word of a hardware function.
struct ChanType {
  enum : int { INPUT = 0x1, OUTPUT = 0x2 };
};

// I/O configuration groups and values.
struct IoGroup {
  enum : int { IODIR = 0, IOSTD = 1, GENLOCKED = 15, GENREF = 16 };
};
struct IoValue {
  enum : int {
    TRUE = 18,
    FALSE = 19,
    INPUT = 21,
    OUTPUT = 25,
    ASI = 34,
    // SDI I/O standards; the subvalue is the video standard.
    SDI = 40,
    HDSDI = 41,
    SDI_3G = 42,
    SDI_6G = 43,
    SDI_12G = 44,
  };
};

struct RxMode {
  enum : int { TS188 = 17 };  // 188-byte transport-stream packets
};
struct TxMode {
  enum : int { TS188 = 17 };
  enum : int { NO_STUFFING = 0, STUFFING = 1 };
};
struct RxControl {
  enum : int { IDLE = 0, RCV = 1 };
};
struct TxControl {
  enum : int { IDLE = 1, HOLD = 2, SEND = 3 };
};
struct Polarity {
  enum : int { AUTO = 0, NORMAL = 2, INVERT = 3 };
};
struct Statistic {
  enum : int { DEMOD_LOCK = 512 };  // bool: the demodulator is locked
};
// Transmit flags (GetFlags). Each is latched when it happens; see GetFlags for how it is read.
struct TxFlag {
  enum : int {
    UNDERFLOW = 0x2,  // the FIFO ran empty while sending
    CPU = 0x100,      // the host did not keep the card fed in time (raised by the rig only)
    DMA = 0x200,      // a transfer to the card failed (raised by the rig only)
  };
};
// Receive flags.
struct RxFlag {
  enum : int { OVERFLOW = 0x2 };  // bytes arrived while the receive FIFO was full and were lost
};
// Reset modes.
struct ResetMode {
  enum : int { FIFO = 0, ALL = 1 };
};
// Detach modes.
struct DetachMode {
  enum : int { PLAIN = 0, INSTANT = 1 };
};

// One entry of a port's I/O configuration.
struct DtIoConfig {
  int port = 0;  // 1-based
  int group = 0;
  int value = -1;
  int subvalue = -1;
  int64_t extra1 = -1;
  int64_t extra2 = -1;
};

// One hardware function: one port of one card.
struct DtHwFuncDesc {
  int64_t serial = 0;
  int type_number = 0;  // the card model number
  int channel_type = 0; // ChanType bits
  DtCaps caps;
  int port = 0;  // 1-based
};

class DtDevice;

// ---- Free functions ---------------------------------------------------------------------

// Scans up to `max_entries` ports of all cards into `out` (room for max_entries); `found` is
// the number written.
DtResult DtapiHwFuncScan(int max_entries, int& found, DtHwFuncDesc* out, bool include_network = false,
                         int scan_order = 0);
// One-line text of a hardware function into `text` (always NUL-terminated within `size`).
// `style` 1 is the short form.
DtResult DtapiDtHwFuncDesc2String(const DtHwFuncDesc* desc, int style, char* text, int size);
// Name of a result code ("OK", "IN_USE", ...); "UNKNOWN" for a code the kit never returns.
const char* DtapiResult2Str(DtResult code);

// ---- Cards ------------------------------------------------------------------------------

class DtDevice {
 public:
  DtDevice();
  ~DtDevice();
  DtDevice(const DtDevice&) = delete;
  DtDevice& operator=(const DtDevice&) = delete;

  DtResult AttachToSerial(int64_t serial);
  bool IsAttached() const;
  DtResult Detach();

  // Genlock state (1 no reference, 2 locking, 3 locked, 4 invalid) and the reference's
  // configured and detected video standards.
  DtResult GetGenlockState(int& state, int& ref_vidstd, int& detected_vidstd);
  DtResult GetIoConfig(int port, int group, int& value);
  DtResult GetIoConfig(int port, int group, int& value, int& subvalue);
  DtResult SetIoConfig(int port, int group, int value, int subvalue = -1, int64_t extra1 = -1,
                       int64_t extra2 = -1);
  // Applies all entries or none: the first refused entry's code is answered.
  DtResult SetIoConfig(const DtIoConfig* entries, int count);

  int64_t Serial() const { return serial_; }
  // Identifies this attach inside the kit; 0 while not attached.
  uint64_t Token() const { return token_; }

  // One descriptor per port, in port order (entry port - 1); empty while not attached.
  std::vector<DtHwFuncDesc> hw_funcs;

 private:
  int64_t serial_ = 0;
  uint64_t token_ = 0;  // the attach this object holds
};

// ---- Transport-stream channels ------------------------------------------------------------

class DtInpChannel {
 public:
  DtInpChannel();
  ~DtInpChannel();
  DtInpChannel(const DtInpChannel&) = delete;
  DtInpChannel& operator=(const DtInpChannel&) = delete;

  // `probe` true only asks whether the port is free: IN_USE while another channel holds it.
  DtResult AttachToPort(DtDevice* device, int port, bool exclusive = true, bool probe = false);
  DtResult Detach(int mode);
  bool IsAttached() const;
  DtCaps GetCaps() const;  // empty while not attached

  DtResult Reset(int mode);
  DtResult ClearFifo();
  DtResult ClearFlags(int flags);
  DtResult GetFlags(int& flags, int& latched);
  DtResult SetIoConfig(int group, int value, int subvalue = -1, int64_t extra1 = -1, int64_t extra2 = -1);
  DtResult SetRxMode(int mode);
  DtResult PolarityControl(int polarity);
  DtResult SetRxControl(int control);
  DtResult GetStatistic(int statistic, bool& value);
  // Six status values: packet size, sync mode, carrier, lock, rate valid, violations.
  DtResult GetStatus(int& packet_size, int& sync_mode, int& carrier, int& lock, int& rate_ok,
                     int& violations);
  DtResult GetTsRateBps(int& bps);
  DtResult GetFifoLoad(int& load);
  // Copies exactly `size` bytes from the receive FIFO; FIFO_SHORT when it holds fewer.
  DtResult Read(char* buffer, int size);
  // Waits up to `timeout_ms` (-1: without limit) for `size` bytes, which the card moves into
  // `buffer` as they arrive; TIMEOUT leaves them in the FIFO.
  DtResult Read(char* buffer, int size, int timeout_ms);

 private:
  uint64_t token_ = 0;
  int64_t serial_ = 0;
  int port_ = 0;
};

class DtOutpChannel {
 public:
  DtOutpChannel();
  ~DtOutpChannel();
  DtOutpChannel(const DtOutpChannel&) = delete;
  DtOutpChannel& operator=(const DtOutpChannel&) = delete;

  DtResult AttachToPort(DtDevice* device, int port, bool probe = false);
  DtResult Detach(int mode);
  bool IsAttached() const;
  DtCaps GetCaps() const;

  DtResult Reset(int mode);
  DtResult ClearFifo();
  DtResult ClearFlags(int flags);
  // `flags`: the flags raised since the previous GetFlags on this port (each event is seen
  // once here); `latched`: every flag raised since the last ClearFlags.
  DtResult GetFlags(int& flags, int& latched);
  DtResult SetIoConfig(int group, int value, int subvalue = -1, int64_t extra1 = -1, int64_t extra2 = -1);
  DtResult GetFifoSize(int& size);
  DtResult GetFifoLoad(int& load, int sub_channel = 0);
  DtResult SetTxMode(int mode, int stuffing);
  DtResult SetTsRateBps(int bps);
  DtResult SetTxControl(int control);
  // Appends `size` bytes to the transmit FIFO; FIFO_FULL (nothing written) when they do not fit.
  DtResult Write(const char* data, int size, int flags = 0);

 private:
  uint64_t token_ = 0;
  int64_t serial_ = 0;
  int port_ = 0;
};

}  // namespace Dtapi

#include "dtapi_matrix.h"
