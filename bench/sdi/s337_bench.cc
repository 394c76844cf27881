// SMPTE 337 unpacking as capture feeds it: one frame of a channel pair per call, the pending
// burst carried as the tail. Reports captured seconds unpacked per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "s337.h"

namespace {

constexpr size_t kRate = 48000;
constexpr size_t kAc3Period = 1536;  // sample pairs per AC-3 burst

// One second of left and right capture samples carrying 192 kbit/s AC-3 bursts.
void make_second(std::vector<uint8_t>* left, std::vector<uint8_t>* right) {
  std::mt19937 rng(7);
  std::vector<uint32_t> words(2 * kRate, 0);
  for (size_t at = 0; at + 2 * kAc3Period <= words.size(); at += 2 * kAc3Period) {
    const uint32_t header[] = {0xF872, 0x4E1F, 1, 384 * 16, 0x0B77};
    for (size_t i = 0; i < 5; ++i)
      words[at + i] = header[i];
    for (size_t i = 5; i < 4 + 384; ++i)
      words[at + i] = rng() & 0xFFFF;
  }
  left->resize(4 * kRate);
  right->resize(4 * kRate);
  for (size_t p = 0; p < kRate; ++p) {
    const uint32_t l = words[2 * p] << 12;
    const uint32_t r = words[2 * p + 1] << 12;
    std::memcpy(&(*left)[4 * p], &l, 4);
    std::memcpy(&(*right)[4 * p], &r, 4);
  }
}

void BM_UnpackPerFrame(benchmark::State& state) {
  const size_t pairs = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> left, right;
  make_second(&left, &right);
  size_t bursts = 0;
  for (auto _ : state) {
    std::vector<uint8_t> tail;
    for (size_t p = 0; p + pairs <= kRate; p += pairs) {
      S337Unpacked r = s337_frame_mode_unpack(tail, {left.data() + 4 * p, 4 * pairs}, {right.data() + 4 * p, 4 * pairs});
      bursts += r.bursts.size();
      tail = std::move(r.tail);
    }
    benchmark::DoNotOptimize(tail.data());
  }
  state.counters["bursts_per_s"] = benchmark::Counter(static_cast<double>(bursts), benchmark::Counter::kIsRate);
  state.counters["captured_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Frames of 1920 (25 fps), 960 (50 fps) and 800 (60 fps) sample pairs.
BENCHMARK(BM_UnpackPerFrame)->Arg(1920)->Arg(960)->Arg(800);

}  // namespace

BENCHMARK_MAIN();
