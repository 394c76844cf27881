#include "decoder_packet.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "av_ptr.h"
#include "media_gen.h"

namespace {

using media::Bytes;

const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E};

Bytes packet_bytes(const AVPacket* pkt) { return Bytes(pkt->data, pkt->data + pkt->size); }

// The wall clock of an SEI unit lands on the packet as producer-reference-time side data,
// whatever else is done to the bytes.
TEST(DecoderPacket, SeiWallclockBecomesPacketSideData) {
  const uint64_t wallclock = 0xF0E1D2C3B4A59687;  // above 2^63: all 64 bits survive
  const std::vector<Bytes> nals = {kSps, media::sei_wallclock_nal(wallclock), kIdr};
  const Bytes host = media::join_length_prefixed(nals);
  for (const bool to_annexb : {true, false}) {
    SCOPED_TRACE(to_annexb ? "H.264" : "bytes as given");
    AvPacketPtr pkt = make_av_packet();
    std::optional<uint64_t> found;
    ASSERT_EQ(make_video_packet(pkt.get(), host.data(), host.size(), 10, 20, to_annexb, &found), PacketResult::kOk);
    EXPECT_EQ(found, wallclock);
    size_t size = 0;
    const auto* prft =
        reinterpret_cast<const AVProducerReferenceTime*>(av_packet_get_side_data(pkt.get(), AV_PKT_DATA_PRFT, &size));
    ASSERT_NE(prft, nullptr);
    EXPECT_EQ(size, sizeof(AVProducerReferenceTime));
    EXPECT_EQ(static_cast<uint64_t>(prft->wallclock), wallclock);
    EXPECT_EQ(prft->flags, 0);
    EXPECT_EQ(packet_bytes(pkt.get()), to_annexb ? media::join_annexb(nals) : host);
    EXPECT_EQ(pkt->dts, 10);
    EXPECT_EQ(pkt->pts, 20);
    const Bytes padding(pkt->data + pkt->size, pkt->data + pkt->size + AV_INPUT_BUFFER_PADDING_SIZE);
    EXPECT_EQ(padding, Bytes(AV_INPUT_BUFFER_PADDING_SIZE, 0));
  }
}

// The marker is found in any unit, the last one too, where the SEI ends with the packet, also
// when it is no longer than the marker (its trailing bits left out).
TEST(DecoderPacket, SeiWallclockInAnyUnit) {
  const uint64_t wallclock = 0x0102030405060708;
  const Bytes sei = media::sei_wallclock_nal(wallclock);
  const Bytes bare(sei.begin(), sei.end() - 1);
  const std::vector<std::vector<Bytes>> packets = {{sei}, {sei, kIdr}, {kSps, sei}, {kSps, kIdr, sei}, {kSps, bare}};
  for (const auto& nals : packets) {
    SCOPED_TRACE(nals.size());
    const Bytes host = media::join_length_prefixed(nals);
    AvPacketPtr pkt = make_av_packet();
    std::optional<uint64_t> found;
    ASSERT_EQ(make_video_packet(pkt.get(), host.data(), host.size(), 0, 0, true, &found), PacketResult::kOk);
    EXPECT_EQ(found, wallclock);
  }
}

TEST(DecoderPacket, WithoutMarkerNoSideData) {
  const Bytes host = media::join_length_prefixed({kSps, kIdr});
  AvPacketPtr pkt = make_av_packet();
  std::optional<uint64_t> found = 1;
  ASSERT_EQ(make_video_packet(pkt.get(), host.data(), host.size(), 0, 0, true, &found), PacketResult::kOk);
  EXPECT_FALSE(found.has_value());
  EXPECT_EQ(av_packet_get_side_data(pkt.get(), AV_PKT_DATA_PRFT, nullptr), nullptr);
}

TEST(DecoderPacket, LengthPastTheEndIsRefused) {
  const Bytes host = {0, 0, 0, 40, 0x67, 1, 2};
  AvPacketPtr pkt = make_av_packet();
  std::optional<uint64_t> found;
  EXPECT_EQ(make_video_packet(pkt.get(), host.data(), host.size(), 0, 0, true, &found),
            PacketResult::kBadLengthPrefix);
}

TEST(DecoderPacket, EmptyBytesGiveAFlushPacket) {
  AvPacketPtr pkt = make_av_packet();
  std::optional<uint64_t> found;
  ASSERT_EQ(make_video_packet(pkt.get(), nullptr, 0, 7, 8, true, &found), PacketResult::kOk);
  EXPECT_EQ(pkt->data, nullptr);
  EXPECT_EQ(pkt->size, 0);
  EXPECT_EQ(pkt->pts, 8);
}

}  // namespace
