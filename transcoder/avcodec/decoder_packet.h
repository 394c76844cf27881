// Decoder input packets from the host's bytes, without the VM: the padded copy, the SEI
// wall clock and the Annex B rewrite of H.264.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/packet.h>
}

enum class PacketResult { kOk, kNoMemory, kBadLengthPrefix };

// Wall clock carried by an SEI user-data message with the marker in a packet of
// length-prefixed NAL units; false when the packet has none.
bool sei_wallclock(const uint8_t* data, size_t size, uint64_t* wallclock);

// Fills a blank packet with a padded copy of the bytes (none: a flush packet), dts and pts.
bool fill_packet(AVPacket* pkt, const uint8_t* data, size_t size, int64_t dts, int64_t pts);

// A video packet: fill_packet, then the SEI wall clock (also given in *wallclock) as
// producer-reference-time side data, then with `to_annexb` the length prefixes rewritten as
// start codes.
PacketResult make_video_packet(AVPacket* pkt, const uint8_t* data, size_t size, int64_t dts, int64_t pts,
                               bool to_annexb, std::optional<uint64_t>* wallclock);
