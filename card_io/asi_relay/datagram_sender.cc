/*
 * Cuts a run of bytes into fixed-size UDP datagrams, passes them to the kernel in bursts, and
 * works out how large the next burst should be. The sender keeps kernel segmentation while the
 * socket accepts it and otherwise builds one message per datagram. The pacer turns reported byte
 * counts and times into a rate, then the rate into a burst size.
 */
#include "datagram_sender.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace asirelay {

DatagramSender::DatagramSender(int sock, bool segment) : sock_(sock) {
  int size = kDatagram;
  segmenting_ = segment && setsockopt(sock_, SOL_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
}

ssize_t DatagramSender::send(const char* data, int count) {
  if (count < 1 || count > kBurstDatagrams) {
    errno = EINVAL;
    return -1;
  }
  if (segmenting_) {
    ssize_t sent = send_messages(data, count, kSegmentsPerMessage);
    // A device without checksum offload refuses segmented sends (EIO): fall back for good.
    if (sent >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT))
      return sent;
    segmenting_ = false;
  }
  return send_messages(data, count, 1);
}

ssize_t DatagramSender::send_messages(const char* data, int count, int per_message) {
  iovec parts[kBurstDatagrams];
  mmsghdr messages[kBurstDatagrams];
  // Zeroed headers carry no destination, so the messages go to the peer the socket is connected
  // to.
  std::memset(messages, 0, sizeof messages);
  int used = 0;
  // With 48 per message, a count of 50 gives two messages, of 48 and 2 datagrams.
  for (int first = 0; first < count; first += per_message, ++used) {
    int n = std::min(per_message, count - first);
    parts[used].iov_base = const_cast<char*>(data + static_cast<std::ptrdiff_t>(first) * kDatagram);
    parts[used].iov_len = static_cast<size_t>(n) * kDatagram;
    messages[used].msg_hdr.msg_iov = &parts[used];
    messages[used].msg_hdr.msg_iovlen = 1;
  }
  int done = 0;
  // sendmmsg may take fewer messages than offered; the loop resumes at the first one not taken.
  while (done < used) {
    int n = sendmmsg(sock_, messages + done, static_cast<unsigned>(used - done), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return -1;
    done += n;
  }
  return static_cast<ssize_t>(count) * kDatagram;
}

}  // namespace asirelay

namespace asirelay {

void FifoPacer::took(int64_t now_ns, int64_t bytes) {
  if (window_start_ns_ < 0) {
    window_start_ns_ = now_ns;  // the first read drains what gathered before: no rate yet
    return;
  }
  window_bytes_ += bytes;
  int64_t elapsed = now_ns - window_start_ns_;
  if (elapsed >= kWindowNs) {
    rate_ = static_cast<double>(window_bytes_) * 1e9 / static_cast<double>(elapsed);
    window_start_ns_ = now_ns;
    window_bytes_ = 0;
  }
}

int FifoPacer::burst() const {
  if (rate_ <= 0)
    return kBurstDatagrams;
  // At 5264000 bytes per second, 5 ms gather 26320 bytes, which is 20 datagrams.
  double gathered = rate_ * static_cast<double>(kGatherUs) / 1e6 / kDatagram;
  return static_cast<int>(std::clamp(gathered, 1.0, static_cast<double>(kBurstDatagrams)));
}

}  // namespace asirelay
