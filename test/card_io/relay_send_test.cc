// The relay's burst sender and pacing, on a loopback UDP pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "datagram_sender.h"

namespace {

using asirelay::DatagramSender;
using asirelay::FifoPacer;
using asirelay::kBurstDatagrams;
using asirelay::kDatagram;

class Loopback {
 public:
  Loopback() {
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(rx_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(rx_, reinterpret_cast<sockaddr*>(&addr), &len);
    connected_ = connect(tx_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval timeout{5, 0};
    setsockopt(rx_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Loopback() {
    close(rx_);
    close(tx_);
  }
  int tx() const { return tx_; }
  bool connected() const { return connected_; }

  // The next `n` datagrams as received, each as its own vector.
  std::vector<std::vector<unsigned char>> receive(int n) {
    std::vector<std::vector<unsigned char>> out;
    std::vector<unsigned char> buf(65536);
    for (int i = 0; i < n; ++i) {
      ssize_t got = recv(rx_, buf.data(), buf.size(), 0);
      if (got < 0)
        break;
      out.emplace_back(buf.begin(), buf.begin() + got);
    }
    return out;
  }

 private:
  int rx_ = -1;
  int tx_ = -1;
  bool connected_ = false;
};

// Datagram i carries i in every byte.
std::vector<char> stream(int datagrams) {
  std::vector<char> data(static_cast<size_t>(datagrams) * kDatagram);
  for (int i = 0; i < datagrams; ++i)
    std::memset(&data[static_cast<size_t>(i) * kDatagram], i, kDatagram);
  return data;
}

TEST(DatagramSender, BurstsArriveAsWholeDatagramsInOrder) {
  for (bool segment : {true, false}) {
    for (int count : {1, 2, 47, 48, 49, 95, kBurstDatagrams}) {
      SCOPED_TRACE(testing::Message() << "segment " << segment << " count " << count);
      Loopback net;
      ASSERT_TRUE(net.connected());
      DatagramSender sender(net.tx(), segment);
      std::vector<char> data = stream(count);
      ASSERT_EQ(sender.send(data.data(), count), static_cast<ssize_t>(count) * kDatagram);
      auto got = net.receive(count);
      ASSERT_EQ(got.size(), static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(got[i].size(), static_cast<size_t>(kDatagram)) << "datagram " << i;
        EXPECT_EQ(got[i].front(), static_cast<unsigned char>(i));
        EXPECT_EQ(got[i].back(), static_cast<unsigned char>(i));
      }
    }
  }
}

TEST(DatagramSender, RefusesCountsOutsideOneBurst) {
  Loopback net;
  DatagramSender sender(net.tx());
  std::vector<char> data = stream(kBurstDatagrams + 1);
  for (int count : {0, -1, kBurstDatagrams + 1}) {
    errno = 0;
    EXPECT_EQ(sender.send(data.data(), count), -1) << count;
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(DatagramSender, ReportsAFailedSend) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);  // never connected: no destination
  DatagramSender sender(sock);
  std::vector<char> data = stream(3);
  EXPECT_EQ(sender.send(data.data(), 3), -1);
  close(sock);
}

TEST(FifoPacer, AsksForWhatTheInputGathersInOneWait) {
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kAsiBytesPerSecond = 26'715'789;  // 213.7 Mbit/s
  struct Case {
    const char* name;
    int64_t bytes_per_second;  // -1: no rate learnt yet
    int want;
  };
  const Case cases[] = {
      {"no rate yet asks for a whole burst", -1, kBurstDatagrams},
      {"highest ASI rate fills a whole burst", kAsiBytesPerSecond, kBurstDatagrams},
      {"8 Mbit/s gathers three datagrams", 1'000'000, 3},
      {"a trickle still asks for one", 10'000, 1},
      {"a stopped input asks for a whole burst again", 0, kBurstDatagrams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FifoPacer pacer;
    if (c.bytes_per_second >= 0) {
      pacer.took(0, 0);  // the first read only starts the clock
      for (int64_t t = 1; t <= 10; ++t)
        pacer.took(t * kSecond / 10, c.bytes_per_second / 10);
    }
    EXPECT_EQ(pacer.burst(), c.want);
  }
}

}  // namespace
