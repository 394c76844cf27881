// The decoder's packet path on arbitrary host bytes: the SEI wall-clock scan and the packet
// build with and without the Annex B rewrite. The first byte picks the rewrite.
#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "decoder_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const bool to_annexb = (data[0] & 1) != 0;
  ++data;
  --size;

  uint64_t scanned = 0;
  const bool found = sei_wallclock(data, size, &scanned);

  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr)
    return 0;
  std::optional<uint64_t> wallclock;
  const PacketResult r = make_video_packet(pkt, data, size, 1, 2, to_annexb, &wallclock);
  if (r != PacketResult::kNoMemory) {
    // The packet carries the same clock the scan read, as side data as well.
    if (found != wallclock.has_value() || (found && *wallclock != scanned))
      std::abort();
    size_t side_size = 0;
    const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_PRFT, &side_size);
    if (found && (side == nullptr ||
                  reinterpret_cast<const AVProducerReferenceTime*>(side)->wallclock != static_cast<int64_t>(scanned)))
      std::abort();
    if (static_cast<size_t>(pkt->size) != size)
      std::abort();
  }
  av_packet_free(&pkt);
  return 0;
}
