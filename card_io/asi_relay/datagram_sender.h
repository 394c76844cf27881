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

// How many datagrams the relay asks the card for in one Read: about what the input gathers in
// kGatherUs at the rate learnt from the bytes it delivered, 1 to kBurstDatagrams, and a whole
// burst until a rate is known. A Read waits at most kReadTimeoutMs for them; the relay then
// takes what the FIFO holds, so a slowing stream's packets do not wait long in the card.
class FifoPacer {
 public:
  static constexpr int64_t kGatherUs = 5000;
  static constexpr int kReadTimeoutMs = 10;
  static constexpr int64_t kWindowNs = 200'000'000;  // rate measured over this much time

  // `bytes` were read at `now_ns` (monotonic); 0 when a Read found nothing.
  void took(int64_t now_ns, int64_t bytes);
  // Datagrams for the next Read.
  [[nodiscard]] int burst() const;
  // Bytes per second, 0 until one window has passed.
  [[nodiscard]] double rate() const { return rate_; }

 private:
  int64_t window_start_ns_ = -1;
  int64_t window_bytes_ = 0;
  double rate_ = 0;
};

}  // namespace asirelay
