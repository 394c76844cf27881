// Control surface of the NVDEC stand-in (libnvcuvid.so.1), for test code only: the product
// never calls it. The entries are resolved from the loaded library by name, so a test reaches
// the very instance the product opened through the library search path.
#pragma once

#include <dlfcn.h>

#include <cstdint>

namespace nvcuvid_control {

struct Stats {
  int32_t parsers_live;
  int32_t decoders_live;
  int32_t decoders_created;
  int32_t reconfigures;
  int32_t mapped_now;       // pictures mapped and not yet unmapped
  int32_t max_mapped;       // most pictures mapped at once so far
  int32_t sequence_calls;   // sequence callbacks made
  int32_t last_decode_surfaces;  // asked for by the latest decoder creation or reconfiguration
};

// The next `times` calls of `function` ("cuvidCreateDecoder", "cuvidMapVideoFrame64", ...) after
// `skip` successful ones answer `code`; a negative `times` fails every call from then on.
using FailFn = void (*)(const char* function, int code, int skip, int times);
using ClearFn = void (*)();
using CallsFn = int (*)(const char* function);
using StatsFn = void (*)(Stats* out);
// Largest coded size the emulated decoder accepts (caps, creation and reconfiguration).
using SetMaxSizeFn = void (*)(uint32_t width, uint32_t height);

struct Entries {
  FailFn fail = nullptr;
  ClearFn clear_failures = nullptr;
  CallsFn calls = nullptr;
  StatsFn stats = nullptr;
  SetMaxSizeFn set_max_size = nullptr;
  ClearFn reset = nullptr;  // failures, call counts, limits and statistics back to their start
};

// Opens the stand-in found on the search path; false when it is absent or is not the stand-in.
inline bool load(Entries* e) {
  void* lib = dlopen("libnvcuvid.so.1", RTLD_NOW);
  if (lib == nullptr)
    return false;
  e->fail = reinterpret_cast<FailFn>(dlsym(lib, "tc_cuvid_fail"));
  e->clear_failures = reinterpret_cast<ClearFn>(dlsym(lib, "tc_cuvid_clear_failures"));
  e->calls = reinterpret_cast<CallsFn>(dlsym(lib, "tc_cuvid_calls"));
  e->stats = reinterpret_cast<StatsFn>(dlsym(lib, "tc_cuvid_stats"));
  e->set_max_size = reinterpret_cast<SetMaxSizeFn>(dlsym(lib, "tc_cuvid_set_max_size"));
  e->reset = reinterpret_cast<ClearFn>(dlsym(lib, "tc_cuvid_reset"));
  // The library stays open: the product holds it too.
  return e->fail && e->clear_failures && e->calls && e->stats && e->set_max_size && e->reset;
}

}  // namespace nvcuvid_control
