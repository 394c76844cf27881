// Test controls of the NVENC stand-in.
#include "rig.h"

#include <algorithm>

#define TC_EXPORT extern "C" __attribute__((visibility("default")))

namespace nvenc_rig {

// Never destroyed, like the session registry: sessions may close during the exit handlers.
State& state() {
  static auto* s = new State();
  return *s;
}

int fault(const char* name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.faults.find(name);
  if (it == s.faults.end())
    return 0;
  FailRule& rule = it->second;
  if (rule.skip > 0) {
    --rule.skip;
    return 0;
  }
  if (rule.times == 0)
    return 0;
  if (rule.times > 0)
    --rule.times;
  return rule.code;
}

int cap(int which) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.caps.find(which);
  if (it != s.caps.end())
    return it->second;
  switch (which) {
    case nvenc_api::kCapsNumMaxBframes:
      return 4;
    case nvenc_api::kCapsWidthMax:
    case nvenc_api::kCapsHeightMax:
      return 4096;
    default:
      return 1;
  }
}

std::vector<nvenc_api::Guid> presets() {
  static constexpr nvenc_api::Guid kAll[] = {nvenc_api::kPresetP1, nvenc_api::kPresetP2, nvenc_api::kPresetP3,
                                             nvenc_api::kPresetP4, nvenc_api::kPresetP5, nvenc_api::kPresetP6,
                                             nvenc_api::kPresetP7};
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<nvenc_api::Guid> out;
  if (s.presets.empty())
    return std::vector<nvenc_api::Guid>(std::begin(kAll), std::end(kAll));
  for (int p : s.presets)
    if (p >= 1 && p <= 7)
      out.push_back(kAll[p - 1]);
  return out;
}

void count(int TcNvencRigStats::*field, int delta) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stats.*field += delta;
}

void set(int TcNvencRigStats::*field, int value) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stats.*field = value;
}

}  // namespace nvenc_rig

TC_EXPORT void tc_nvenc_rig_fail(const char* call, int code, int skip, int times) {
  nvenc_rig::State& s = nvenc_rig::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults[call] = nvenc_rig::FailRule{code, std::max(skip, 0), times};
}

TC_EXPORT void tc_nvenc_rig_reset() {
  nvenc_rig::State& s = nvenc_rig::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.clear();
  s.caps.clear();
  s.presets.clear();
  const int live = s.stats.sessions_live;
  s.stats = TcNvencRigStats{};
  s.stats.sessions_live = live;
}

TC_EXPORT void tc_nvenc_rig_set_cap(int cap, int value) {
  nvenc_rig::State& s = nvenc_rig::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.caps[cap] = value;
}

TC_EXPORT void tc_nvenc_rig_set_presets(const int* presets, int count) {
  nvenc_rig::State& s = nvenc_rig::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.presets.assign(presets, presets + std::max(count, 0));
  if (s.presets.empty())
    s.presets.push_back(0);  // an empty list offers nothing
}

TC_EXPORT void tc_nvenc_rig_stats(TcNvencRigStats* out) {
  nvenc_rig::State& s = nvenc_rig::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  *out = s.stats;
}
