#include "decoder_packet.h"

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bitstream.h"

namespace {

// SEI user-data wall-clock marker inside a length-prefixed NAL unit:
// length(4) 06 05 size(1) marker(16) wallclock(8, big-endian).
constexpr char kWallclockMarker[16] = {'k', 'o', 'r', 'b', 'a', 'n', 't', 'i',
                                       'x', '-', 't', 'o', 'v', 'r', 'i', 'k'};
constexpr size_t kSeiMarkerUnit = 31;
constexpr size_t kSeiMarkerOffset = 7;
constexpr size_t kSeiWallclockOffset = 23;

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t read_be64(const uint8_t* p) { return (uint64_t{read_be32(p)} << 32) | read_be32(p + 4); }

}  // namespace

bool sei_wallclock(const uint8_t* p, size_t r, uint64_t* wallclock) {
  while (r >= kSeiMarkerUnit) {
    if (p[4] == 0x06 && p[5] == 0x05 && std::memcmp(p + kSeiMarkerOffset, kWallclockMarker, sizeof kWallclockMarker) == 0) {
      *wallclock = read_be64(p + kSeiWallclockOffset);
      return true;
    }
    // 64-bit: a length near 4 GiB must not wrap around.
    const uint64_t unit = uint64_t{read_be32(p)} + 4;
    if (unit == 4 || unit >= r)
      return false;
    p += unit;
    r -= unit;
  }
  return false;
}

bool fill_packet(AVPacket* pkt, const uint8_t* data, size_t size, int64_t dts, int64_t pts) {
  if (size > 0) {
    // av_new_packet blanks the whole packet, side data included: it comes first.
    if (size > static_cast<size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
        av_new_packet(pkt, static_cast<int>(size)) < 0)
      return false;
    std::memcpy(pkt->data, data, size);
  }
  pkt->dts = dts;
  pkt->pts = pts;
  return true;
}

PacketResult make_video_packet(AVPacket* pkt, const uint8_t* data, size_t size, int64_t dts, int64_t pts,
                               bool to_annexb, std::optional<uint64_t>* wallclock) {
  wallclock->reset();
  if (!fill_packet(pkt, data, size, dts, pts))
    return PacketResult::kNoMemory;
  if (size == 0)
    return PacketResult::kOk;
  // Scanned on the host's bytes, before the copy is rewritten.
  if (uint64_t value; sei_wallclock(data, size, &value)) {
    *wallclock = value;
    auto* prft = reinterpret_cast<AVProducerReferenceTime*>(
        av_packet_new_side_data(pkt, AV_PKT_DATA_PRFT, sizeof(AVProducerReferenceTime)));
    if (prft != nullptr) {
      prft->wallclock = static_cast<int64_t>(value);
      prft->flags = 0;
    }
  }
  if (to_annexb && mp4_to_annexb(pkt->data, static_cast<size_t>(pkt->size)) != 0)
    return PacketResult::kBadLengthPrefix;
  return PacketResult::kOk;
}
