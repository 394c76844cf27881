#include "decoder_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

struct Quiet {
  Quiet() { av_log_set_level(AV_LOG_QUIET); }
};
const Quiet quiet;

std::vector<uint8_t> be32_pair(uint32_t a, uint32_t b) {
  return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 24), uint8_t(b >> 16),
          uint8_t(b >> 8), uint8_t(b)};
}

DecoderState state(const char* name, std::vector<uint8_t> config) {
  DecoderState d;
  d.codec = avcodec_find_decoder_by_name(name);
  d.media_type = d.codec != nullptr ? d.codec->type : AVMEDIA_TYPE_UNKNOWN;
  d.config = std::move(config);
  return d;
}

// The host's Config by codec: channel count for telephony PCM, size for sized raw video; a
// sized raw Config too short to hold the size is the Config's fault.
TEST(DecoderCore, ConfigByCodec) {
  AvCodecContextPtr ctx;
  ConfigResult result;

  DecoderState alaw = state("pcm_alaw", {2});
  ASSERT_EQ(open_codec(&alaw, &ctx, &result), 0);
  EXPECT_EQ(ctx->ch_layout.nb_channels, 2);
  EXPECT_EQ(ctx->sample_rate, 8000);

  DecoderState v210 = state("v210", be32_pair(64, 48));
  ASSERT_EQ(open_codec(&v210, &ctx, &result), 0);
  EXPECT_EQ(ctx->width, 64);
  EXPECT_EQ(ctx->height, 48);

  DecoderState short_v210 = state("v210", {0, 0, 0, 64});
  EXPECT_LT(open_codec(&short_v210, &ctx, &result), 0);
  EXPECT_EQ(result, ConfigResult::kBadConfig);
}

// A reopen after end of stream applies the Config again: raw pictures keep their size.
TEST(DecoderCore, ReopenKeepsConfig) {
  DecoderState d = state("v210", be32_pair(128, 72));
  ConfigResult result;
  ASSERT_EQ(open_codec(&d, &d.ctx, &result), 0);
  d.ctx->width = 0;  // as a drained context may be left
  ASSERT_EQ(decoder_reopen(&d), 0);
  EXPECT_EQ(d.ctx->width, 128);
  EXPECT_EQ(d.ctx->height, 72);
}

}  // namespace
