// Runs asi_input_relay on a rig whose input is fed at the highest ASI transport-stream rate and
// receives its multicast datagrams here. Every packet carries a running number, so a lost or
// reordered datagram shows as a gap. Reports datagrams lost and the relay's CPU time per second
// of stream; exits 1 when anything was lost.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kPacket = 188;
constexpr int kDatagram = 7 * kPacket;
constexpr uint32_t kFilePackets = 7 * 4000;        // the generator loops over this many
constexpr long kMaxAsiRateBps = 216000000L * 188 / 190;  // 270 Mbaud, two sync symbols a packet
constexpr const char* kGroup = "239.255.77.1";

std::string dir_of_self() {
  std::vector<char> path(4096);
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  std::string self(path.data(), n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/'));
}

// A transport stream whose packet i carries i in bytes 4..7.
void write_stream(const std::string& file) {
  std::vector<unsigned char> ts(static_cast<size_t>(kFilePackets) * kPacket, 0xff);
  for (uint32_t i = 0; i < kFilePackets; ++i) {
    unsigned char* p = &ts[static_cast<size_t>(i) * kPacket];
    p[0] = 0x47;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = static_cast<unsigned char>(0x10 | (i & 0x0f));
    std::memcpy(p + 4, &i, sizeof i);
  }
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
}

int die(const char* what) {
  std::fprintf(stderr, "asi_relay_bench: %s: %s\n", what, std::strerror(errno));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  long rate = argc > 2 ? std::atol(argv[2]) : kMaxAsiRateBps;
  char tmpl[] = "/tmp/asi_relay_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    return die("mkdtemp");
  std::string dir = tmpl, ts = dir + "/stream.ts", rig = dir + "/rig";
  write_stream(ts);
  std::ofstream(rig) << "card 1 2145\nport 1 asi-in fifo=33554432\ngenerator 1:1 " << rate << " " << ts << "\n";

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 64 << 20;
  if (sock < 0)
    return die("socket");
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return die("bind");
  socklen_t len = sizeof local;
  getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len);
  ip_mreqn member{};
  inet_pton(AF_INET, kGroup, &member.imr_multiaddr);
  if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &member, sizeof member) != 0)
    return die("join");
  timeval timeout{2, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  int stdin_pipe[2];
  if (pipe(stdin_pipe) != 0)
    return die("pipe");
  std::string relay = dir_of_self() + "/asi_input_relay";
  std::string address = std::string(kGroup) + ":" + std::to_string(ntohs(local.sin_port));
  pid_t pid = fork();
  if (pid == 0) {
    dup2(stdin_pipe[0], STDIN_FILENO);
    close(stdin_pipe[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    setenv("TC_DTAPI_RIG", rig.c_str(), 1);
    execl(relay.c_str(), relay.c_str(), "1", "1", address.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(stdin_pipe[0]);

  const uint64_t want = static_cast<uint64_t>(seconds * static_cast<double>(rate) / 8 / kDatagram);
  uint64_t datagrams = 0, gaps = 0, short_ones = 0;
  uint32_t expect = 0;
  std::vector<unsigned char> buf(2048);
  auto first = std::chrono::steady_clock::now();
  while (datagrams < want) {
    ssize_t n = recv(sock, buf.data(), buf.size(), 0);
    if (n < 0) {
      std::fprintf(stderr, "asi_relay_bench: no datagram for 2 s after %llu\n", static_cast<unsigned long long>(datagrams));
      break;
    }
    if (datagrams == 0)
      first = std::chrono::steady_clock::now();
    ++datagrams;
    if (n != kDatagram) {
      ++short_ones;
      continue;
    }
    for (int i = 0; i < 7; ++i) {
      uint32_t number;
      std::memcpy(&number, &buf[static_cast<size_t>(i) * kPacket + 4], sizeof number);
      if (number != expect)
        ++gaps;
      expect = (number + 1) % kFilePackets;
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();

  close(stdin_pipe[1]);  // the relay ends with status 0
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  double stream_seconds = static_cast<double>(datagrams) * kDatagram * 8 / static_cast<double>(rate);

  std::printf("rate            %.3f Mbit/s requested, %.3f Mbit/s received\n", static_cast<double>(rate) / 1e6,
              wall > 0 ? static_cast<double>(datagrams) * kDatagram * 8 / wall / 1e6 : 0.0);
  std::printf("datagrams       %llu of %llu, %llu gaps, %llu not 1316 bytes\n",
              static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(want),
              static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(short_ones));
  std::printf("relay cpu       %.3f s for %.3f s of stream: %.3f s per second\n", cpu, stream_seconds,
              stream_seconds > 0 ? cpu / stream_seconds : 0.0);
  std::printf("relay exit      %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  std::remove(ts.c_str());
  std::remove(rig.c_str());
  rmdir(dir.c_str());
  bool clean = datagrams == want && gaps == 0 && short_ones == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return clean ? 0 : 1;
}
