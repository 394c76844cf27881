// The VM-free part of a software decoder: its codec context and graph state, opening and
// reopening the codec with the host's Config, and the wall clocks and metadata frames carry.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "av_ptr.h"
#include "filter_graph.h"

inline constexpr size_t kDecoderFilterCapacity = 1024;  // 1023 bytes of filter spec and NUL

// Wall clocks read from SEI user data, waiting for the picture of the same timestamp to come
// out of the codec (stock libavcodec does not carry packet side data of this kind to frames).
// Bounded: a picture the codec never delivers gives up its slot to newer ones.
class WallclockTable {
 public:
  void put(int64_t pts, uint64_t wallclock);
  // The wall clock stored for `pts`, removing it; false when there is none.
  bool take(int64_t pts, uint64_t* wallclock);

 private:
  static constexpr size_t kSlots = 32;  // more than any codec's reorder delay
  struct Entry {
    int64_t pts = 0;
    uint64_t wallclock = 0;
    bool used = false;
  };
  std::array<Entry, kSlots> entries_{};
  size_t next_ = 0;  // the slot written next: the oldest once all are in use
};

// What a decoder decodes with: the codec and the graph it feeds.
struct DecoderState {
  AVMediaType media_type = AVMEDIA_TYPE_UNKNOWN;
  const AVCodec* codec = nullptr;
  AvCodecContextPtr ctx;
  int dthreads = 0;  // above 0: the codec's thread count, and a flush drains the codec
  // What the current video graph was built for.
  int graph_width = 0;
  int graph_height = 0;
  int graph_format = -1;
  AVRational graph_sar{0, 1};
  int pix_fmt = -1;     // video graph output; -1 until set by option or first graph
  int sample_fmt = -1;  // audio graph output; -1 until set by option or first graph
  int channels = 0;     // audio graph output channel count; 0 = the decoder's own
  char filter[kDecoderFilterCapacity] = {};
  FilterGraphPtr graph;
  int zerocopy = 0;
  // Applied at open and at every reopen after a flush.
  std::vector<uint8_t> config;
  WallclockTable wallclocks;
};

enum class ConfigResult { kOk, kBadConfig, kNoMemory };

// Opens a codec context as init does: thread count, Config, open options, time base. 0 or a
// negative libav code; *config_result says whether the Config itself was at fault.
[[nodiscard]] int open_codec(const DecoderState* d, AvCodecContextPtr* out, ConfigResult* config_result);

// A fresh codec context after end of stream. Config and time base are applied again, or raw
// pictures would lose their size after the first flush. On failure the drained context stays,
// so later packets meet end of stream and try again. 0 or a negative libav code.
[[nodiscard]] int decoder_reopen(DecoderState* d);

// Value of a frame's metadata entry, or null.
const char* frame_metadata_get(const AVFrame* frame, const char* key);
// The frame's "wallclock" metadata as a number, 0 when absent.
uint64_t frame_wallclock(const AVFrame* frame);
