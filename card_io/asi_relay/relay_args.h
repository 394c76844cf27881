// The relay's command line: Serial Port [Interface@]Group:UdpPort.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ts_input.h"

inline constexpr int kExitUsage = 89;

struct relay_args {
  int64_t serial = 0;
  int32_t port = 0;
  char address[4096] = {};      // argument 3, cut in place into its parts
  const char* group = nullptr;  // dotted IPv4 text
  const char* interface = nullptr;
  uint16_t udp_port = 0;
  cardio::dt_params params;
};

// Fills `args` from argv; on a bad command line writes the reason to `err` and answers false.
bool relay_parse_args(int argc, char** argv, relay_args& args, FILE* err);
