#include "bitstream_scan.h"

#include "nvcuvid_api.h"

namespace cuvid_standin {

namespace {

using namespace nvcuvid_api;

int h264_type(const Unit& u) { return u.size > 0 ? u.data[0] & 0x1f : -1; }
int hevc_type(const Unit& u) { return u.size > 0 ? (u.data[0] >> 1) & 0x3f : -1; }
int mpeg_code(const Unit& u) { return u.size > 0 ? u.data[0] : -1; }
bool mpeg_sequence_extension(const Unit& u) { return mpeg_code(u) == 0xb5 && u.size > 1 && (u.data[1] >> 4) == 1; }

// Reads an RBSP (emulation-prevention bytes removed) bit by bit; reads past the end give 0.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) {
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
      if (zeros >= 2 && data[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = data[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(data[i]);
    }
  }
  uint32_t bit() {
    const size_t byte = pos_ / 8;
    const uint32_t b = byte < bytes_.size() ? (bytes_[byte] >> (7 - pos_ % 8)) & 1 : 0;
    ++pos_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    while (n-- > 0)
      v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0 && zeros < 32)
      ++zeros;
    return zeros == 0 ? 0 : ((1u << zeros) - 1) + bits(zeros);
  }
  int32_t se() {
    const uint32_t v = ue();
    return (v & 1) ? static_cast<int32_t>((v + 1) / 2) : -static_cast<int32_t>(v / 2);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

void skip_scaling_list(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0)
      next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

bool parse_h264_sps(const Unit& sps, H264Sequence* q) {
  BitReader r(sps.data + 1, sps.size - 1);
  const uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // sps id
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      q->chroma_format = static_cast<int>(r.ue());
      if (q->chroma_format == 3)
        r.bit();
      q->bit_depth_luma = 8 + static_cast<int>(r.ue());
      q->bit_depth_chroma = 8 + static_cast<int>(r.ue());
      r.bit();
      if (r.bit()) {
        for (int i = 0; i < (q->chroma_format == 3 ? 12 : 8); ++i)
          if (r.bit())
            skip_scaling_list(r, i < 6 ? 16 : 64);
      }
      break;
    }
    default:
      break;
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.bit();
    r.se();
    r.se();
    const uint32_t cycle = r.ue();
    for (uint32_t i = 0; i < cycle && i < 256; ++i)
      r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps
  const uint32_t mbs_w = r.ue() + 1;
  const uint32_t map_units_h = r.ue() + 1;
  q->frame_mbs_only = static_cast<int>(r.bit());
  if (!q->frame_mbs_only)
    r.bit();  // mb_adaptive_frame_field
  r.bit();    // direct_8x8_inference
  if (mbs_w > 1024 || map_units_h > 1024 || q->chroma_format > 3 || q->bit_depth_luma > 14)
    return false;
  q->coded_width = static_cast<int>(16 * mbs_w);
  q->coded_height = static_cast<int>(16 * map_units_h * (2 - q->frame_mbs_only));
  q->width = q->coded_width;
  q->height = q->coded_height;
  if (r.bit()) {  // frame cropping
    const int unit_x = q->chroma_format == 0 || q->chroma_format == 3 ? 1 : 2;
    const int unit_y = (q->chroma_format == 1 ? 2 : 1) * (2 - q->frame_mbs_only);
    const int left = static_cast<int>(r.ue()), right = static_cast<int>(r.ue());
    const int top = static_cast<int>(r.ue()), bottom = static_cast<int>(r.ue());
    q->width -= unit_x * (left + right);
    q->height -= unit_y * (top + bottom);
  }
  if (q->width <= 0 || q->height <= 0)
    return false;
  if (r.bit()) {  // VUI, up to its timing information
    if (r.bit() && r.bits(8) == 255)
      r.bits(32);  // extended sample aspect ratio
    if (r.bit())
      r.bit();  // overscan
    if (r.bit()) {  // video signal type
      r.bits(4);
      if (r.bit())
        r.bits(24);
    }
    if (r.bit()) {  // chroma location
      r.ue();
      r.ue();
    }
    if (r.bit()) {
      q->num_units_in_tick = r.bits(32);
      q->time_scale = r.bits(32);
    }
  }
  return true;
}

}  // namespace

std::vector<Unit> split_units(const uint8_t* data, size_t size) {
  std::vector<Unit> units;
  size_t i = 0;
  size_t start = SIZE_MAX;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && data[end - 1] == 0)  // trailing zeros belong to the next prefix
          --end;
        units.push_back({data + start, end - start});
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start <= size)
    units.push_back({data + start, size - start});
  return units;
}

std::vector<uint8_t> sequence_headers(int codec, const std::vector<Unit>& units) {
  std::vector<uint8_t> out;
  for (const Unit& u : units) {
    bool take = false;
    if (codec == kCodecH264)
      take = h264_type(u) == 7;
    else if (codec == kCodecHevc)
      take = hevc_type(u) == 32 || hevc_type(u) == 33;
    else if (codec == kCodecMpeg1 || codec == kCodecMpeg2)
      take = mpeg_code(u) == 0xb3 || mpeg_sequence_extension(u);
    if (take)
      out.insert(out.end(), u.data, u.data + u.size);
  }
  return out;
}

bool has_picture(int codec, const std::vector<Unit>& units) {
  for (const Unit& u : units) {
    if (codec == kCodecH264 && h264_type(u) >= 1 && h264_type(u) <= 5)
      return true;
    if (codec == kCodecHevc && hevc_type(u) >= 0 && hevc_type(u) <= 31)
      return true;
    if ((codec == kCodecMpeg1 || codec == kCodecMpeg2) && mpeg_code(u) == 0x00)
      return true;
  }
  return codec == kCodecAv1;  // OBUs carry no start codes: every unit is taken as a picture
}

bool h264_sequence(const std::vector<Unit>& units, H264Sequence* out) {
  for (const Unit& u : units)
    if (h264_type(u) == 7 && u.size > 4)
      return parse_h264_sps(u, out);
  return false;
}

int progressive_sequence(int codec, const std::vector<Unit>& units) {
  for (const Unit& u : units) {
    H264Sequence q;
    if (codec == kCodecH264 && h264_type(u) == 7 && u.size > 4 && parse_h264_sps(u, &q))
      return q.frame_mbs_only;
    if (codec == kCodecMpeg2 && mpeg_sequence_extension(u) && u.size > 2)
      return (u.data[2] >> 3) & 1;
  }
  return 1;  // HEVC and AV1 code fields as pictures of their own; MPEG-1 has no fields
}

}  // namespace cuvid_standin
