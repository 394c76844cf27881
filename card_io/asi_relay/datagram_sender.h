// Sends transport-stream datagrams in bursts: many datagrams for one system call, each still
// exactly one datagram of kDatagram bytes on the wire.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace asirelay {

constexpr int kTsPacket = 188;
constexpr int kDatagram = 7 * kTsPacket;  // 1316 bytes fit an Ethernet MTU
// 48 datagrams are 63168 bytes: the most that fits the 65507-byte payload of one segmented
// message.
constexpr int kSegmentsPerMessage = 48;
// One read and one system call carry at most two such messages: at the highest ASI rate that is
// one wake-up every 4.7 ms, and no burst on the wire is longer than 96 datagrams (126 kB).
constexpr int kBurstDatagrams = 2 * kSegmentsPerMessage;
constexpr int kBurstBytes = kBurstDatagrams * kDatagram;

class DatagramSender {
 public:
  // `sock` is a connected UDP socket. Without `segment` every datagram is a message of its own,
  // as after the kernel refused segmentation.
  explicit DatagramSender(int sock, bool segment = true);

  // Sends `count` (1..kBurstDatagrams) datagrams laid end to end in `data`, in one system call.
  // Answers the bytes sent, count * kDatagram when all went, or -1.
  [[nodiscard]] ssize_t send(const char* data, int count);

  // False once the kernel refused segmentation offload and bursts go out by sendmmsg.
  [[nodiscard]] bool segmenting() const { return segmenting_; }

 private:
  // One message per `per_message` datagrams, all by sendmmsg.
  [[nodiscard]] ssize_t send_messages(const char* data, int count, int per_message);

  int sock_;
  bool segmenting_;
};

}  // namespace asirelay

namespace asirelay {

// How long the relay sleeps between FIFO reads: about as long as the input needs to gather one
// burst, learnt from the bytes it delivered, within [kMinWaitUs, kMaxWaitUs]. The upper bound
// keeps a slow stream's packets from waiting long in the FIFO; until a rate is known the relay
// polls at kMaxWaitUs.
class FifoPacer {
 public:
  static constexpr int64_t kMinWaitUs = 200;
  static constexpr int64_t kMaxWaitUs = 5000;
  static constexpr int64_t kWindowNs = 200'000'000;  // rate measured over this much time

  // `bytes` were read at `now_ns` (monotonic).
  void took(int64_t now_ns, int64_t bytes);
  // The sleep before the next read, with `backlog` bytes already waiting in the FIFO.
  [[nodiscard]] int64_t wait_us(int64_t backlog) const;
  // Bytes per second, 0 until one window has passed.
  [[nodiscard]] double rate() const { return rate_; }

 private:
  int64_t window_start_ns_ = -1;
  int64_t window_bytes_ = 0;
  double rate_ = 0;
};

}  // namespace asirelay
