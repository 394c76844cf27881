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

}  // namespace cuvid_standin
