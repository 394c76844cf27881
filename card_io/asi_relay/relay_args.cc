/*
 * Turns the command line into a filled relay_args, checking serial, card port and address in that
 * order and stopping at the first failure. The address is copied into the struct and cut there
 * with terminators, so group and interface point into args.address; a plain copy of the struct
 * would still point into the original.
 */
#include "relay_args.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool relay_parse_args(int argc, char** argv, relay_args& args, FILE* err) {
  args = relay_args{};
  if (argc != 4) {
    std::fprintf(err, "error argc %d != 4\n", argc);
    return false;
  }
  errno = 0;
  long long serial = std::strtoll(argv[1], nullptr, 10);
  if (errno == ERANGE || errno == EINVAL) {
    std::fprintf(err, "error serial %s\n", argv[1]);
    return false;
  }
  errno = 0;
  long port = std::strtol(argv[2], nullptr, 10);
  if (errno == ERANGE || errno == EINVAL) {
    std::fprintf(err, "error port %s\n", argv[2]);
    return false;
  }
  size_t length = std::strlen(argv[3]);
  // One byte stays free for the terminator, so 4095 characters fit.
  if (length > sizeof args.address - 1) {
    std::fprintf(err, "error multicast %s\n", argv[3]);
    return false;
  }
  args.serial = serial;
  args.port = static_cast<int32_t>(static_cast<uint32_t>(port));
  std::memcpy(args.address, argv[3], length + 1);

  char* rest = args.address;
  // "eth0@group:5000" yields interface "eth0", group "group" and UDP port 5000; without '@'
  // interface stays null.
  if (char* at = std::strchr(args.address, '@')) {
    *at = '\0';
    args.interface = args.address;
    rest = at + 1;
  }
  char* colon = std::strchr(rest, ':');
  if (colon == nullptr || (args.interface != nullptr && colon == rest)) {
    std::fprintf(err, "parsing addr\n");
    return false;
  }
  *colon = '\0';
  args.group = rest;
  long udp_port = std::strtol(colon + 1, nullptr, 10);
  if (udp_port < 0 || udp_port > 65535) {
    std::fprintf(err, "parsing port\n");
    return false;
  }
  args.udp_port = static_cast<uint16_t>(udp_port);
  args.params.serial = args.serial;
  args.params.port = static_cast<uint32_t>(args.port);
  return true;
}
