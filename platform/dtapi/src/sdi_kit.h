// Internals of the stand-in's SDI side: standards, frame layout, the links between outputs and
// inputs, and the rig's SDI state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kit.h"
#include "sdi_rig.h"

namespace dtkit {

struct SdiStandard {
  int vidstd;
  const char* name;
  int width;
  int field1;  // lines of field 1 (all lines when progressive)
  int field2;  // lines of field 2, 0 when progressive
  bool hd;
  int num;  // frame rate num / den
  int den;
  int iostd;  // I/O standard value; the subvalue is the video standard

  bool interlaced() const { return field2 > 0; }
  int height() const { return field1 + field2; }
};
const SdiStandard* sdi_standard(int vidstd);
bool sdi_link_std_ok(int link_std);

int sdi_line_size(int width, int pixel_format);  // 0 for an unknown pixel format
int sdi_pitch(int line_size);
// Samples in tick n (from 1) at 48 kHz, samples of the ticks before it, and the most any tick
// holds.
int sdi_audio_samples(const SdiStandard& s, int64_t n);
int64_t sdi_audio_before(const SdiStandard& s, int64_t n);
int sdi_max_audio_samples(const SdiStandard& s);
// Kit time of tick n after `start_ns`.
int64_t sdi_tick_time(const SdiStandard& s, int64_t start_ns, int64_t n);
// Whole ticks due by `now_ns`.
int64_t sdi_ticks_due(const SdiStandard& s, int64_t start_ns, int64_t now_ns);

// One line converted between UYVY and V210 (8-bit components are the top bits of 10).
void sdi_convert_line(const uint8_t* src, int src_format, uint8_t* dst, int dst_format, int width);

// The signal generator's frame for tick n.
std::shared_ptr<const dtrig::SdiFrame> sdi_generate(const SdiStandard& s, int64_t n);

// A frame's kit context, in DtMxFrame::user.
struct SdiFrameCtx {
  int64_t serial = 0;
  int port = 0;
  const SdiStandard* standard = nullptr;
};

using PortKey = std::pair<int64_t, int>;

// What one output port sends, for the input looped to it.
struct SdiLink {
  bool running = false;
  int vidstd = Dtapi::VidStd::NONE;
  int64_t due = 0;  // kit time of the tick the output works on or waits for
  std::shared_ptr<const dtrig::SdiFrame> last;
};

struct SdiPortState {
  SdiLink link;
  std::optional<int> signal;  // generator standard set by a test
  int injected_status = 0;
  int injected_count = 0;
  size_t keep = 0;
  std::deque<dtrig::SdiFrame> kept;
  dtrig::SdiOutputStats stats;
  dtrig::SdiRowView row;
  uint64_t row_token = 0;  // the process the row view belongs to
};

// SDI state of every port. Never held together with kit().mu.
struct SdiState {
  std::mutex mu;
  std::condition_variable cv;  // a link moved
  std::map<PortKey, SdiPortState> ports;
};
SdiState& sdi();

}  // namespace dtkit

namespace dtkit {
// The standard an input's signal has now (VidStd::NONE without one).
int sdi_detect(const PortKey& input);
}  // namespace dtkit
