// Shared state of the NVENC stand-in: the faults, caps and preset lists tests set, and counters.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nvenc_api.h"
#include "nvenc_rig.h"

namespace nvenc_rig {

struct FailRule {
  int code = 0;
  int skip = 0;
  int times = 0;
};

struct State {
  std::mutex mutex;
  std::map<std::string, FailRule> faults;
  std::map<int, int> caps;
  std::vector<int> presets;  // 1..7 for P1..P7; empty: all seven
  TcNvencRigStats stats{};
};

State& state();

// The injected answer for this call of `name`, or 0.
int fault(const char* name);
// Default or overridden capability value.
int cap(int which);
// The preset GUIDs offered.
std::vector<nvenc_api::Guid> presets();
void count(int TcNvencRigStats::*field, int delta);
void set(int TcNvencRigStats::*field, int value);

}  // namespace nvenc_rig
