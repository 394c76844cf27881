// An ASI output port that holds its FIFO until it is filled past a threshold, then sends.
#pragma once

#include <cstdint>
#include <memory>

#include "dtapi.h"
#include "nif/mutex.h"

// 100 transport-stream packets on either side of the threshold.
inline constexpr int64_t kHysteresis = 18800;
inline constexpr int64_t kStartThreshold = 262144;

// The body of a "dt_output_resource". Its destructor closes the port.
struct dt_output {
  std::unique_ptr<Dtapi::DtDevice> device;
  std::unique_ptr<Dtapi::DtOutpChannel> channel;  // null once closed
  int64_t serial = 0;
  int32_t port = 0;
  bool sending = false;
  int32_t rate = 0;
  int32_t fifo_size = 0;
  int64_t threshold = 0;
  nif::Mutex calls{"dt_output"};  // dt_write and dt_close on one port never overlap

  dt_output() = default;
  dt_output(const dt_output&) = delete;
  dt_output& operator=(const dt_output&) = delete;
  ~dt_output();
};

// The threshold may rise only so far that a load above threshold + kHysteresis still fits in
// the FIFO, so a holding port can always start again.
inline int64_t threshold_cap(int64_t fifo_size) { return fifo_size - 2 * kHysteresis; }
