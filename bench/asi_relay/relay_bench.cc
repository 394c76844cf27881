// Runs asi_input_relay on a rig whose input is fed at the highest ASI transport-stream rate and
// receives its multicast datagrams here. Every packet carries a running number, so a lost or
// reordered datagram shows as a gap. Reports datagrams lost and the relay's CPU time per second
// of stream; exits 1 when anything was lost.
//
// The kernel charges the loopback delivery to a local receiver to the sending thread, so a
// second run with nobody joined to the group gives the relay's own time; the difference is the
// receiver's share.
#include <arpa/inet.h>
#include <dirent.h>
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
// The 32 MiB FIFO takes about 1.3 s to be written round once at the highest rate.
constexpr double kWarmUpSeconds = 2.0;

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

// Nanoseconds the thread has run on a CPU, user and system time together.
double thread_cpu_seconds(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) / 1e9;
}

// The same for every thread of the process.
double process_cpu_seconds(pid_t pid) {
  double total = 0;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.')
        total += thread_cpu_seconds(pid, static_cast<pid_t>(std::atoi(entry->d_name)));
    closedir(dir);
  }
  return total;
}

int die(const char* what) {
  std::fprintf(stderr, "asi_relay_bench: %s: %s\n", what, std::strerror(errno));
  return 2;
}


struct Run {
  uint64_t datagrams = 0, want = 0, gaps = 0, short_ones = 0;
  double process_cpu = 0;  // every thread of the relay
  double relay_cpu = 0;    // its main thread: card reads and sends
  double stream_seconds = 0;
  int exit_status = -1;
};

// Starts the relay on `rig` sending to `address`; its standard input is the answer.
pid_t start_relay(const std::string& rig, const std::string& address, int& stdin_writer) {
  int stdin_pipe[2];
  if (pipe(stdin_pipe) != 0)
    return -1;
  std::string relay = dir_of_self() + "/asi_input_relay";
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
  stdin_writer = stdin_pipe[1];
  return pid;
}

// Counts the relay's datagrams until `want` arrived (or none for 2 s), checking their order.
void receive(int sock, uint64_t want, uint32_t& expect, Run& run) {
  std::vector<unsigned char> buf(2048);
  while (run.datagrams < want) {
    ssize_t n = recv(sock, buf.data(), buf.size(), 0);
    if (n < 0) {
      std::fprintf(stderr, "asi_relay_bench: no datagram for 2 s after %llu\n",
                   static_cast<unsigned long long>(run.datagrams));
      break;
    }
    ++run.datagrams;
    if (n != kDatagram) {
      ++run.short_ones;
      continue;
    }
    for (int i = 0; i < 7; ++i) {
      uint32_t number;
      std::memcpy(&number, &buf[static_cast<size_t>(i) * kPacket + 4], sizeof number);
      if (number != expect)
        ++run.gaps;
      expect = (number + 1) % kFilePackets;
    }
  }
}

// One run at `rate`: with a receiver joined to the group (`sock` >= 0), or none. CPU time is
// taken over `seconds` after a warm-up long enough for the stand-in's FIFO to have been touched
// once (first-use page faults are not the steady state).
bool run_relay(const std::string& rig, double seconds, long rate, int sock, uint16_t udp_port, Run& run) {
  const double datagrams_per_second = static_cast<double>(rate) / 8 / kDatagram;
  const uint64_t warm = static_cast<uint64_t>(kWarmUpSeconds * datagrams_per_second);
  run.want = warm + static_cast<uint64_t>(seconds * datagrams_per_second);
  int stdin_writer = -1;
  pid_t pid = start_relay(rig, std::string(kGroup) + ":" + std::to_string(udp_port), stdin_writer);
  if (pid < 0)
    return false;
  uint32_t expect = 0;
  if (sock >= 0)
    receive(sock, warm, expect, run);
  else
    usleep(static_cast<useconds_t>(kWarmUpSeconds * 1e6));
  double relay0 = thread_cpu_seconds(pid, pid), process0 = process_cpu_seconds(pid);
  uint64_t counted0 = sock >= 0 ? run.datagrams : warm;
  if (sock >= 0) {
    receive(sock, run.want, expect, run);
  } else {
    usleep(static_cast<useconds_t>(seconds * 1e6));
    run.datagrams = run.want;
  }
  run.relay_cpu = thread_cpu_seconds(pid, pid) - relay0;
  run.process_cpu = process_cpu_seconds(pid) - process0;
  close(stdin_writer);  // the relay ends with status 0
  int status = 0;
  waitpid(pid, &status, 0);
  run.stream_seconds = static_cast<double>(run.datagrams - counted0) * kDatagram * 8 / static_cast<double>(rate);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

double per_second(double cpu, const Run& run) { return run.stream_seconds > 0 ? cpu / run.stream_seconds : 0.0; }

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
  uint16_t udp_port = ntohs(local.sin_port);
  ip_mreqn member{};
  inet_pton(AF_INET, kGroup, &member.imr_multiaddr);
  if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &member, sizeof member) != 0)
    return die("join");
  timeval timeout{2, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  Run received, alone;
  if (!run_relay(rig, seconds, rate, sock, udp_port, received))
    return die("fork");
  setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &member, sizeof member);
  if (!run_relay(rig, seconds, rate, -1, udp_port, alone))
    return die("fork");

  std::printf("rate            %.3f Mbit/s\n", static_cast<double>(rate) / 1e6);
  std::printf("datagrams       %llu of %llu, %llu gaps, %llu not 1316 bytes\n",
              static_cast<unsigned long long>(received.datagrams), static_cast<unsigned long long>(received.want),
              static_cast<unsigned long long>(received.gaps), static_cast<unsigned long long>(received.short_ones));
  std::printf("cpu per second of stream\n");
  std::printf("  whole process %.4f s (with a receiver)\n", per_second(received.process_cpu, received));
  std::printf("  relay's own   %.4f s (main thread, nobody joined)\n", per_second(alone.relay_cpu, alone));
  std::printf("  receiver      %.4f s (loopback delivery charged to the sender)\n",
              per_second(received.relay_cpu, received) - per_second(alone.relay_cpu, alone));
  std::printf("  other threads %.4f s (stdin watcher, kit stand-in)\n",
              per_second(received.process_cpu - received.relay_cpu, received));
  std::printf("relay exit      %d, %d\n", received.exit_status, alone.exit_status);

  std::remove(ts.c_str());
  std::remove(rig.c_str());
  rmdir(dir.c_str());
  bool clean = received.datagrams == received.want && received.gaps == 0 && received.short_ones == 0 &&
               received.exit_status == 0 && alone.exit_status == 0;
  return clean ? 0 : 1;
}
