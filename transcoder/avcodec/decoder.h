// Software decoders of module "avcodec" and the terms of decoded frames.
//
// A decoder is a decode_resource whose Worker points at an AvDecoder; its worker thread decodes
// the host's packets, optionally filters the frames, and answers with raw-frame or PCM terms.
// Decoded frames can also be handed out as zero-copy handles (ZeroCopyAvFrame) that the
// encoders and the audio splitter of this library take in place of a binary.
#pragma once

#include <erl_nif.h>

#include <array>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "av_ptr.h"
#include "filter_graph.h"
#include "worker.h"

inline constexpr size_t kDecoderFilterCapacity = 1024;  // 1023 bytes of filter spec and NUL
inline constexpr size_t kZeroCopyTagCapacity = 24;
inline constexpr const char* kZeroCopyVideoTag = "zerocopyframe";
inline constexpr const char* kZeroCopyAudioTag = "zerocopyaframe";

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

// A software decoder: the codec of a decode_resource worker.
struct AvDecoder final : WorkerCodec {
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

  // decode0_nif's task: Handle, Packet, Dts, Pts.
  [[nodiscard]] ERL_NIF_TERM run_task(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) override;
};

// Body of a zero_copy_resource: a decoded frame held for the host, and the handle's bytes.
struct ZeroCopyAvFrame {
  AvFramePtr frame;
  char tag[kZeroCopyTagCapacity] = {};
};

// The frame held by a zero-copy handle, or null when the term is not one.
const AVFrame* zero_copy_frame(ErlNifEnv* env, ERL_NIF_TERM handle);

// Frame builders: each takes ownership of the frame and gives its term.
// {yuv, Binary, Pts, Wallclock, Width, Height}, or the bare atom failed_to_allocate_binary.
ERL_NIF_TERM yuv_frame_to_term(ErlNifEnv* env, AvFramePtr frame);
// {yuv, Handle, Pts, Wallclock, Width, Height}; closed-caption side data is dropped.
ERL_NIF_TERM zerocopy_frame_to_term(ErlNifEnv* env, AvFramePtr frame);
// {pcm, Binary, Pts} or {pcm, Binary, Pts, SilenceMap}: planes one after the other.
ERL_NIF_TERM pcm_frame_to_term(ErlNifEnv* env, AvFramePtr frame);
// {pcm, Handle, Pts}.
ERL_NIF_TERM zerocopy_aframe_to_term(ErlNifEnv* env, AvFramePtr frame);

// Value of a frame's metadata entry, or null.
const char* frame_metadata_get(const AVFrame* frame, const char* key);
// The frame's "wallclock" metadata as a number, 0 when absent.
uint64_t frame_wallclock(const AVFrame* frame);
