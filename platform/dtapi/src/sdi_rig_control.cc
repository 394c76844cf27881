// Test control of the SDI side (sdi_rig.h): kept frames, counters, signals, injected statuses
// and the row views.
#include <chrono>
#include <iterator>

#include "sdi_kit.h"

namespace dtrig {

using dtkit::sdi;

// Lets a test steer and observe the SDI state that the scheduler threads share, each call under
// the SDI lock. Kept frames, counters and row views flow out to the test, while signals and
// injected statuses flow in and are picked up at an input's next tick. Naming a port that has no
// state yet creates it.
void KeepSdiFrames(int64_t serial, int port, size_t depth) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  auto& st = sdi().ports[{serial, port}];
  st.keep = depth;
  while (st.kept.size() > depth)
    st.kept.pop_front();
}

std::vector<SdiFrame> TakeSdiFrames(int64_t serial, int port) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  auto& kept = sdi().ports[{serial, port}].kept;
  // Frames are moved out, oldest first, so a second call returns just those published since.
  std::vector<SdiFrame> out(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  kept.clear();
  return out;
}

SdiOutputStats OutputStats(int64_t serial, int port) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  return sdi().ports[{serial, port}].stats;
}

bool WaitPublished(int64_t serial, int port, int64_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(sdi().mu);
  // The reference survives the wait because map nodes stay put when other ports are added.
  auto& st = sdi().ports[{serial, port}];
  return sdi().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return st.stats.published >= count; });
}

void ResetSdi() {
  std::lock_guard<std::mutex> lock(sdi().mu);
  for (auto& [key, st] : sdi().ports) {
    // Links and row views are left alone, since running processes own them.
    st.signal.reset();
    st.injected_count = 0;
    st.keep = 0;
    st.kept.clear();
    st.stats = {};
  }
}

void SetSignal(int64_t serial, int port, int vidstd) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  sdi().ports[{serial, port}].signal = vidstd;
}

void InjectFrameStatus(int64_t serial, int port, int status, int count) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  auto& st = sdi().ports[{serial, port}];
  st.injected_status = status;
  st.injected_count = count;
}

SdiRowView InspectRow(int64_t serial, int port) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  return sdi().ports[{serial, port}].row;
}

}  // namespace dtrig
