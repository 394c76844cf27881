// The matrix process's state, shared by its API (sdi_process.cc) and its frame scheduler
// (sdi_scheduler.cc).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sdi_kit.h"

namespace dtkit {

inline constexpr int kDefaultDelayFrames = 2;
inline constexpr int kMaxDelayFrames = 16;

}  // namespace dtkit

namespace Dtapi {

struct DtMxProcess::Impl {
  uint64_t token = 0;  // holds the row's port

  // Calls that change the process are serialised; the thread reads the row without a lock
  // because nothing below changes while it runs.
  std::mutex control;
  bool attached = false;
  bool output = false;
  dtkit::PortKey key{0, 0};
  int link_std = -1;
  int pixel_offset = 0;
  const dtkit::SdiStandard* standard = nullptr;
  bool configured = false;
  DtMxRowConfig config;
  std::vector<std::pair<DtMxCbFunc, void*>> callbacks;
  int delay_frames = dtkit::kDefaultDelayFrames;
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::thread thread;
  std::atomic<std::thread::id> runner{};  // the scheduler thread while it runs

  // The row's frame, reused from tick to tick, and the memory its buffers point into.
  DtMxFrame frame;
  dtkit::SdiFrameCtx ctx;
  std::vector<uint8_t> video_mem[2];
  std::vector<int32_t> audio_mem[dtrig::kMaxAudioChannels];
  std::deque<std::unique_ptr<DtMxFrame>> history;
  int64_t skipped_total = 0;

  DtResult attach(bool out, int row, const DtMxPort& port);
  void update_view();
  void unhold();
  void release_port();
  void prepare_frame();
  void run(int64_t start_ns);
  void output_tick(int64_t n, int64_t deadline);
  void input_tick(int64_t n, int64_t deadline);
  void publish(int64_t n, int64_t next_deadline);
  void fill_from(const dtrig::SdiFrame& sig, int64_t n);
  void call_back(int skipped);
};

}  // namespace Dtapi
