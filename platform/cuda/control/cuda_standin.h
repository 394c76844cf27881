// Control surface of the CUDA driver stand-in, for test code only: the product never calls it.
//
// Tests describe the GPUs, inject failures into single driver calls and read what the stand-in
// saw (contexts created, live allocations, bounds violations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cuda_standin {

struct DeviceSpec {
  std::string name;
  uint8_t uuid[16] = {};
  size_t total_memory = size_t{8} << 30;
};

// Replaces the emulated GPUs. Contexts, memory and modules are left as they are.
void set_devices(const std::vector<DeviceSpec>& devices);
// `count` GPUs named "Stand-in GPU <i>", 8 GiB each, UUID bytes 16 * i + k; one at start.
std::vector<DeviceSpec> default_devices(int count);

// The next `times` calls of `function` after `skip` successful ones answer `code`; a negative
// `times` fails every call from then on. `function` is the name as the driver exports it
// without its version suffix ("cuCtxCreate", "cuModuleLoadData", "cuMemGetInfo").
void fail(const std::string& function, int code, int skip = 0, int times = 1);
void clear_failures();

// Row pitch of pitched allocations is the row length rounded up to this many bytes.
void set_pitch_alignment(size_t bytes);

struct Stats {
  std::vector<int> contexts_created;  // per device ordinal
  int contexts_live = 0;
  int modules_live = 0;
  int allocations_live = 0;
  size_t bytes_live = 0;
  int textures_live = 0;
  int launches = 0;
};
Stats stats();
// How often the application called `function` (same naming as fail()).
int calls(const std::string& function);

// Every out-of-bounds, freed or unknown device address seen by a copy, fill, kernel access or
// texture fetch; empty while the program behaves.
std::vector<std::string> violations();
void clear_violations();

// Back to the state of a fresh process: default devices, no contexts, memory, modules,
// failures or violations. Only for processes that hold no driver object any more.
void reset();

}  // namespace cuda_standin
