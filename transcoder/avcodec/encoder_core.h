// Software encoder set-up and bookkeeping that needs libav but not the VM: option records,
// codec-context configuration, graph source texts, the forced-keyframe queue and the
// pairing of wall clocks with packets. encoder.cc glues it to the host.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "options.h"

// Longest filter spec, level, preset or profile text a host may give (plus the terminator).
inline constexpr size_t kOptionTextCapacity = 1024;

// Owns a dictionary that av_dict_set fills through `dict`.
struct Dictionary {
  AVDictionary* dict = nullptr;
  Dictionary() = default;
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;
  ~Dictionary() { av_dict_free(&dict); }
  const char* get(const char* key) const;
};

// Owns a channel layout (a custom one holds an allocated channel map).
struct ChannelLayout {
  AVChannelLayout layout{};
  ChannelLayout() = default;
  ChannelLayout(const ChannelLayout&) = delete;
  ChannelLayout& operator=(const ChannelLayout&) = delete;
  ~ChannelLayout() { av_channel_layout_uninit(&layout); }
  bool empty() const { return layout.nb_channels == 0; }
  // Replaces the layout with a copy of `other`; false when the copy cannot be made.
  bool assign(const AVChannelLayout& other);
  bool parse(const char* text);
  void set_default(int channels);
  std::string describe() const;
};

struct VideoEncoderOptions {
  int rc_max_rate = 0;     // 0: leave the codec's
  int rc_min_rate = 0;     // 0: leave
  int rc_buffer_size = 0;  // 0: leave
  int bframes = -1;        // -1: leave
  int gop = 0;             // 0 or less: leave
  unsigned open_gop = 0;
  int b = 0;  // 0: leave
  unsigned interlace = 0;
  AVPixelFormat input_pix_fmt = AV_PIX_FMT_YUV420P;  // of the host's raw pictures
  int refs = -1;   // applied when above 0
  int subme = -1;  // applied when 0 or more
  FpsOptions fps;
  QpRange qp_range;
  SizeOptions size;  // in_width/in_height follow the pictures the graph was last built for
  Dictionary dict;   // open options for the codec; keeps what the codec did not take
  std::string filter_spec;
};

struct AudioEncoderOptions {
  ChannelLayout input_channel_layout;  // of the host's samples
  int input_sample_rate = 0;
  AVSampleFormat input_sample_fmt = AV_SAMPLE_FMT_U8;
  int frame_bytes = 0;  // bytes per input sample frame, all channels
  ChannelLayout channel_layout;
  unsigned air = 0;
  int sample_rate = 0;
  std::string filter_spec;
  unsigned open_gop = 0;
  int b = 0;
  Dictionary dict;
};

// Bytes one sample frame of this layout and format takes (0 for an unknown format).
int audio_frame_bytes(const AVChannelLayout& layout, AVSampleFormat fmt);

// The rate the audio encoder runs at: `air`, when set, stands in for the rates.
int audio_encoder_rate(const AudioEncoderOptions& o);
int audio_source_rate(const AudioEncoderOptions& o);

// Sample format for an audio encoder: s32 for pcm_s24be, else fltp or s16 when the encoder
// lists them, else AV_SAMPLE_FMT_NONE.
AVSampleFormat select_audio_sample_fmt(const AVCodec* codec);

// The encoder's pixel format: yuvj420p for MJPEG, else the decoder's graph format, the
// decoder's codec format, the host's raw format (when not yuv420p), yuv420p.
AVPixelFormat select_video_pix_fmt(AVCodecID codec_id, AVPixelFormat decoder_graph_fmt,
                                   AVPixelFormat decoder_codec_fmt, AVPixelFormat input_pix_fmt);

// Joins x265 "key=value" settings with ':' leaving out empty elements (x265 refuses "::").
// Each part may itself hold several settings.
std::string join_x265_params(const std::vector<std::string_view>& parts);

// Applies the parsed options to a video codec context before it is opened: flags, time base,
// rates, GOP, quantiser range, and the open options each codec needs into o.dict.
// The context's codec id decides the codec-specific settings.
void configure_video_codec(AVCodecContext* ctx, VideoEncoderOptions& o, AVPixelFormat pix_fmt);

// Time base of a video encoder: 1/90000 for H.264 and HEVC, one frame period for the rest.
AVRational video_codec_time_base(AVCodecID codec_id, const FpsOptions& fps);

// Argument text of the "in" buffer source in front of a video encoder: the host's pictures at
// this size and aspect in the codec's time base (and frame rate where the time base is 1/90000).
std::string video_source_args(int width, int height, AVPixelFormat input_pix_fmt, const AVCodecContext* ctx,
                              AVRational aspect);

// Argument text of the "in" abuffer source in front of an audio encoder.
std::string audio_source_args(const AudioEncoderOptions& o);

// Timestamps of pictures the host asked to be keyframes, oldest first, in the codec's time base.
struct KeyframeQueue {
  std::vector<int64_t> pts;
  size_t capacity = 0;  // entries allocated; grows by kKeyframeQueueStep
};
inline constexpr size_t kKeyframeQueueStep = 20;

// Appends a timestamp; false when the queue cannot grow (it is then unchanged).
[[nodiscard]] bool keyframe_queue(KeyframeQueue& q, int64_t pts);
// Removes every entry at or before pts; true when any was removed (a keyframe is due).
[[nodiscard]] bool keyframe_dequeue(KeyframeQueue& q, int64_t pts);

// Wall clocks of pictures handed to a codec, by timestamp, until their packet comes out. The
// codec reorders pictures and holds up to its lookahead of them, so the packet finds its
// clock by its pts.
class PendingWallclocks {
 public:
  // Bounded: a codec that never returns a packet for a timestamp cannot grow the table.
  static constexpr size_t kCapacity = 512;
  void put(int64_t pts, uint64_t wallclock);
  std::optional<uint64_t> take(int64_t pts);
  size_t size() const { return entries_.size(); }

 private:
  std::deque<std::pair<int64_t, uint64_t>> entries_;
};

// The value of a frame-statistics metadata entry: an integer as strtoll with base 0 reads it
// (decimal, 0x hex, leading-0 octal), the whole text, at least 1 and below INT64_MAX.
std::optional<int64_t> parse_frame_stat(const char* text);

