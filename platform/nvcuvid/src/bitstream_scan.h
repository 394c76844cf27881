// What the parser reads from the bitstream itself: where the units are, which carry a picture
// or a sequence header, and the scan type of a sequence (libavcodec does not report it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cuvid_standin {

// Units of an Annex B or MPEG video elementary stream: each starts after a 00 00 01 prefix.
struct Unit {
  const uint8_t* data;
  size_t size;
};
std::vector<Unit> split_units(const uint8_t* data, size_t size);

// The bytes of every sequence-level header in the access unit, one after the other (empty when
// it has none): H.264 SPS, HEVC VPS and SPS, MPEG sequence header and sequence extension.
std::vector<uint8_t> sequence_headers(int codec, const std::vector<Unit>& units);
// Whether the access unit holds coded picture data.
bool has_picture(int codec, const std::vector<Unit>& units);
// Scan type of the sequence these headers start: 1 progressive, 0 interlaced.
int progressive_sequence(int codec, const std::vector<Unit>& units);

// What an H.264 sequence parameter set says of the pictures that follow it.
struct H264Sequence {
  int coded_width = 0, coded_height = 0;  // whole macroblocks
  int width = 0, height = 0;              // after cropping
  int chroma_format = 1;                  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bit_depth_luma = 8, bit_depth_chroma = 8;
  int frame_mbs_only = 1;
  uint32_t time_scale = 0, num_units_in_tick = 0;  // 0: no timing information
};
// The first SPS of the units; false when there is none or it does not parse.
bool h264_sequence(const std::vector<Unit>& units, H264Sequence* out);

}  // namespace cuvid_standin
