// Test media made with libavcodec's own encoders: pictures and sounds with known content,
// encoded into packets, plus the SEI wall-clock NAL unit. Plain libav code; the test-only
// module "media_fixture" exposes it to Erlang suites and GoogleTest suites use it directly.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "av_ptr.h"

namespace media {

using Bytes = std::vector<uint8_t>;

// Picture content, drawn in 8-bit YUV 4:4:4 and converted to the wanted format.
struct Pattern {
  enum class Kind {
    kSolid,     // every pixel y, u, v
    kBars,      // eight vertical bars of rising luma
    kGradient,  // diagonal luma ramp moving one pixel per picture
    kCounter,   // mid-gray with a 16x16 top-left block of luma counter_luma(index)
  };
  Kind kind = Kind::kSolid;
  uint8_t y = 128, u = 128, v = 128;
};

// Luma of the counter block of picture `index`: 16 apart, so lossy coding cannot blur two
// neighbours together; it repeats every 14 pictures.
inline int counter_luma(int index) { return 16 + 16 * (index % 14); }

// Picture `index` of the pattern at the given size and format.
AvFramePtr make_picture(AVPixelFormat fmt, const Pattern& pattern, int width, int height, int index);
// The same picture as its planes one after the other without padding (alignment 1).
Bytes picture_bytes(const AVFrame* picture);

struct Packet {
  int64_t pts = 0;  // video: 1/90000; audio: 1/sample rate
  int64_t dts = 0;
  bool key = false;
  Bytes data;
};

struct Encoded {
  std::vector<Packet> packets;  // in the encoder's output order
  Bytes extradata;
  std::string error;  // empty on success
};

// Where the wall-clock SEI goes: the picture `index` gets an SEI NAL unit carrying `wallclock`.
struct WallclockMark {
  int index = 0;
  uint64_t wallclock = 0;
};

struct VideoSpec {
  std::string codec;                           // libavcodec encoder name
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;     // encoder input; none = the codec's first
  int width = 64, height = 64;
  int frames = 1;
  int fps = 25;
  int first_index = 0;  // index (and timestamp) of the first picture
  int gop = -1;         // -1 leaves the codec's defaults
  int bframes = -1;
  int threads = 1;
  bool global_header = false;  // parameter sets in extradata instead of the stream
  bool annexb = false;         // H.264/HEVC: keep start codes instead of 4-byte lengths
  std::vector<std::pair<std::string, std::string>> codec_opts;
  std::vector<WallclockMark> wallclocks;  // H.264 only
};

struct AudioPattern {
  enum class Kind { kSilence, kSine };
  Kind kind = Kind::kSine;
  int hz = 440;
};

struct AudioSpec {
  std::string codec;
  AVSampleFormat sample_fmt = AV_SAMPLE_FMT_NONE;  // none = the codec's first
  int sample_rate = 48000;
  int channels = 2;
  int samples = 4800;        // total per channel
  int frame_samples = 1024;  // for codecs without a fixed frame size
  std::vector<std::pair<std::string, std::string>> codec_opts;
};

Encoded encode_video(const VideoSpec& spec, const Pattern& pattern);
Encoded encode_audio(const AudioSpec& spec, const AudioPattern& pattern);

// H.264 SEI NAL unit (no start code or length) of type user_data_unregistered carrying the
// identifier "korbantix-tovrik" and the wall clock as a 64-bit big-endian number.
Bytes sei_wallclock_nal(uint64_t wallclock);

// Access-unit framing helpers.
std::vector<Bytes> split_annexb(const uint8_t* data, size_t size);
std::vector<Bytes> split_length_prefixed(const uint8_t* data, size_t size);
Bytes join_annexb(const std::vector<Bytes>& nals);
Bytes join_length_prefixed(const std::vector<Bytes>& nals);

}  // namespace media

namespace media {

// A picture as a GPU decoder hands it over: luma rows, then interleaved Cb/Cr rows, no padding;
// NV12, or above 8 bits P016 with the samples in the top bits.
struct SemiplanarPicture {
  int64_t pts = 0;
  int width = 0, height = 0;
  Bytes data;
};

// Decodes the packets in order with libavcodec's decoder `decoder` (H.264 and HEVC packets with
// 4-byte length prefixes when `length_prefixed`), draining at the end. Empty `error` on success.
std::vector<SemiplanarPicture> decode_semiplanar(const std::string& decoder, const std::vector<Packet>& packets,
                                                 bool length_prefixed, std::string* error);

}  // namespace media
