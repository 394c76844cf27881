// Encoder set-up and bookkeeping without the VM: codec configuration, graph source texts,
// the forced-keyframe queue and the wall-clock table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "encoder_core.h"

namespace {

struct CodecContext {
  explicit CodecContext(const char* encoder) : codec(avcodec_find_encoder_by_name(encoder)) {
    ctx = avcodec_alloc_context3(codec);
  }
  ~CodecContext() { avcodec_free_context(&ctx); }
  const AVCodec* codec;
  AVCodecContext* ctx;
};

void set_720p25(VideoEncoderOptions& o) {
  o.fps = FpsOptions{25, 1, 0};
  o.size.width = 1280;
  o.size.height = 720;
  o.size.sar = AVRational{1, 1};
}

std::string dict_value(const VideoEncoderOptions& o, const char* key) {
  const char* v = o.dict.get(key);
  return v != nullptr ? v : "<unset>";
}

TEST(ConfigureVideoCodec, TimeBaseAndSceneCutByCodec) {
  const struct {
    const char* encoder;
    AVRational time_base;
    AVRational framerate;
    const char* sc_threshold;
  } cases[] = {
      {"libx264", {1, 90000}, {25, 1}, "0"},
      {"libx265", {1, 90000}, {25, 1}, "0"},
      {"mpeg2video", {1, 25}, {0, 1}, "1000000000"},
      {"mjpeg", {1, 25}, {0, 1}, "1000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    CodecContext cc(c.encoder);
    VideoEncoderOptions o;
    set_720p25(o);
    configure_video_codec(cc.ctx, o, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(0, av_cmp_q(c.time_base, cc.ctx->time_base));
    EXPECT_EQ(0, av_cmp_q(c.framerate, cc.ctx->framerate));
    EXPECT_EQ(c.sc_threshold, dict_value(o, "sc_threshold"));
    EXPECT_NE(0, cc.ctx->flags & AV_CODEC_FLAG_CLOSED_GOP);
    EXPECT_NE(0, cc.ctx->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
    EXPECT_EQ(1280, cc.ctx->width);
    EXPECT_EQ(720, cc.ctx->height);
  }
}

TEST(ConfigureVideoCodec, OpenGopLeavesSceneCutAlone) {
  CodecContext cc("libx264");
  VideoEncoderOptions o;
  set_720p25(o);
  o.open_gop = 1;
  configure_video_codec(cc.ctx, o, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(0, cc.ctx->flags & AV_CODEC_FLAG_CLOSED_GOP);
  EXPECT_EQ("<unset>", dict_value(o, "sc_threshold"));
  EXPECT_EQ("0", dict_value(o, "b_strategy"));
  EXPECT_EQ("1", dict_value(o, "forced-idr"));
}

TEST(ConfigureVideoCodec, X265ParamsHaveNoEmptyElements) {
  const struct {
    const char* parsed;  // what option parsing left in x265-params
    int gop;
    int bframes;
    const char* expected;
  } cases[] = {
      {"log-level=warning:level-idc=4.1", 50, 3, "log-level=warning:level-idc=4.1:keyint=50:min-keyint=50:bframes=3"},
      {"log-level=warning:level-idc=5.1", 0, -1, "log-level=warning:level-idc=5.1"},
      {"log-level=warning", 0, 2, "log-level=warning:bframes=2"},
      {"log-level=warning", -1, 0, "log-level=warning:bframes=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    CodecContext cc("libx265");
    VideoEncoderOptions o;
    set_720p25(o);
    o.gop = c.gop;
    o.bframes = c.bframes;
    av_dict_set(&o.dict.dict, "x265-params", c.parsed, 0);
    configure_video_codec(cc.ctx, o, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(c.expected, dict_value(o, "x265-params"));
    EXPECT_EQ("1", dict_value(o, "forced-idr"));
  }
}

TEST(ConfigureVideoCodec, OptionalFieldsOnlyWhenSet) {
  CodecContext unset("libx264");
  const AVCodecContext defaults = *unset.ctx;
  VideoEncoderOptions o;
  set_720p25(o);
  configure_video_codec(unset.ctx, o, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(defaults.max_b_frames, unset.ctx->max_b_frames);
  EXPECT_EQ(defaults.gop_size, unset.ctx->gop_size);
  EXPECT_EQ(defaults.qmin, unset.ctx->qmin);
  EXPECT_EQ(defaults.refs, unset.ctx->refs);
  EXPECT_EQ(defaults.me_subpel_quality, unset.ctx->me_subpel_quality);
  EXPECT_EQ(0, unset.ctx->flags & AV_CODEC_FLAG_INTERLACED_DCT);

  CodecContext set("libx264");
  VideoEncoderOptions s;
  set_720p25(s);
  s.bframes = 0;
  s.gop = 50;
  s.b = 1000000;
  s.rc_max_rate = 2000000;
  s.rc_buffer_size = 3000000;
  s.qp_range.qpmini = 10;
  s.qp_range.qpmaxi = 40;
  s.refs = 2;
  s.subme = 0;
  s.interlace = 1;
  s.size.sar = AVRational{4, 3};
  configure_video_codec(set.ctx, s, AV_PIX_FMT_YUV422P);
  EXPECT_EQ(0, set.ctx->max_b_frames);
  EXPECT_EQ(50, set.ctx->gop_size);
  EXPECT_EQ(1000000, set.ctx->bit_rate);
  EXPECT_EQ(2000000, set.ctx->rc_max_rate);
  EXPECT_EQ(3000000, set.ctx->rc_buffer_size);
  EXPECT_EQ(10, set.ctx->qmin);
  EXPECT_EQ(40, set.ctx->qmax);
  EXPECT_EQ(2, set.ctx->refs);
  EXPECT_EQ(0, set.ctx->me_subpel_quality);
  EXPECT_NE(0, set.ctx->flags & AV_CODEC_FLAG_INTERLACED_DCT);
  EXPECT_EQ(0, av_cmp_q(AVRational{4, 3}, set.ctx->sample_aspect_ratio));
  EXPECT_EQ(AV_PIX_FMT_YUV422P, set.ctx->pix_fmt);

  // The quantiser range needs both ends.
  CodecContext half("libx264");
  VideoEncoderOptions h;
  set_720p25(h);
  h.qp_range.qpmini = 10;
  configure_video_codec(half.ctx, h, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(defaults.qmin, half.ctx->qmin);
}

TEST(JoinX265Params, DropsEmptyElements) {
  EXPECT_EQ("a=1:b=2", join_x265_params({"a=1::", "", ":b=2:"}));
  EXPECT_EQ("", join_x265_params({"", ":"}));
}

TEST(SelectFormats, AudioSampleFormat) {
  const struct {
    const char* encoder;
    AVSampleFormat expected;
  } cases[] = {
      {"pcm_s24be", AV_SAMPLE_FMT_S32}, {"aac", AV_SAMPLE_FMT_FLTP},       {"mp2", AV_SAMPLE_FMT_S16},
      {"ac3", AV_SAMPLE_FMT_FLTP},      {"pcm_f32le", AV_SAMPLE_FMT_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    EXPECT_EQ(c.expected, select_audio_sample_fmt(avcodec_find_encoder_by_name(c.encoder)));
  }
}

TEST(SelectFormats, VideoPixelFormatPrecedence) {
  const AVPixelFormat none = AV_PIX_FMT_NONE;
  EXPECT_EQ(AV_PIX_FMT_YUVJ420P, select_video_pix_fmt(AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUV422P, none, AV_PIX_FMT_NV12));
  EXPECT_EQ(AV_PIX_FMT_YUV422P, select_video_pix_fmt(AV_CODEC_ID_H264, AV_PIX_FMT_YUV422P, AV_PIX_FMT_NV12, AV_PIX_FMT_NV12));
  EXPECT_EQ(AV_PIX_FMT_NV12, select_video_pix_fmt(AV_CODEC_ID_H264, none, AV_PIX_FMT_NV12, AV_PIX_FMT_YUV444P));
  EXPECT_EQ(AV_PIX_FMT_YUV444P, select_video_pix_fmt(AV_CODEC_ID_H264, none, none, AV_PIX_FMT_YUV444P));
}

TEST(SourceArgs, VideoCarriesFrameRateOnlyAt90k) {
  CodecContext h264("libx264");
  VideoEncoderOptions o;
  set_720p25(o);
  configure_video_codec(h264.ctx, o, AV_PIX_FMT_YUV420P);
  EXPECT_EQ("video_size=1920x1080:pix_fmt=yuv420p:time_base=1/90000:frame_rate=25/1:pixel_aspect=1/1",
            video_source_args(1920, 1080, AV_PIX_FMT_YUV420P, h264.ctx, AVRational{1, 1}));

  CodecContext mpeg2("mpeg2video");
  configure_video_codec(mpeg2.ctx, o, AV_PIX_FMT_YUV420P);
  EXPECT_EQ("video_size=720x576:pix_fmt=x2bgr10be:time_base=1/25:pixel_aspect=16/15",
            video_source_args(720, 576, AV_PIX_FMT_X2BGR10LE, mpeg2.ctx, AVRational{16, 15}));
}

TEST(SourceArgs, AudioDescribesTheHostSamples) {
  AudioEncoderOptions o;
  o.input_sample_rate = 44100;
  o.input_sample_fmt = AV_SAMPLE_FMT_S16;
  o.input_channel_layout.set_default(2);
  EXPECT_EQ("time_base=1/44100:sample_rate=44100:sample_fmt=s16:channel_layout=stereo", audio_source_args(o));
  EXPECT_EQ(4, audio_frame_bytes(o.input_channel_layout.layout, o.input_sample_fmt));
}

TEST(KeyframeQueue, GrowsWithoutLosingEntries) {
  KeyframeQueue q;
  for (int64_t i = 1; i <= 45; ++i)
    ASSERT_TRUE(keyframe_queue(q, i * 3600));
  ASSERT_EQ(45u, q.pts.size());
  for (size_t i = 0; i < q.pts.size(); ++i)
    EXPECT_EQ(static_cast<int64_t>(i + 1) * 3600, q.pts[i]);
}

TEST(KeyframeQueue, DequeueRemovesEveryDueEntry) {
  KeyframeQueue q;
  EXPECT_FALSE(keyframe_dequeue(q, 1000));  // empty
  for (int64_t pts : {-3600, 3600, 7200, 10800, 14400})
    ASSERT_TRUE(keyframe_queue(q, pts));
  EXPECT_FALSE(keyframe_dequeue(q, -7200));
  EXPECT_TRUE(keyframe_dequeue(q, 3600));  // at or before: -3600 and 3600
  EXPECT_EQ((std::vector<int64_t>{7200, 10800, 14400}), q.pts);
  EXPECT_TRUE(keyframe_dequeue(q, 100000));
  EXPECT_TRUE(q.pts.empty());
}

TEST(PendingWallclocks, PairsByTimestampInAnyOrder) {
  PendingWallclocks t;
  t.put(0, 100);
  t.put(3600, 101);
  t.put(7200, 102);
  EXPECT_EQ(102u, t.take(7200));
  EXPECT_EQ(100u, t.take(0));
  EXPECT_FALSE(t.take(0).has_value());
  EXPECT_EQ(101u, t.take(3600));
}

TEST(PendingWallclocks, StaysBounded) {
  PendingWallclocks t;
  for (int64_t i = 0; i < static_cast<int64_t>(PendingWallclocks::kCapacity) + 10; ++i)
    t.put(i, static_cast<uint64_t>(i));
  EXPECT_EQ(PendingWallclocks::kCapacity, t.size());
  EXPECT_FALSE(t.take(0).has_value());  // the oldest went first
  EXPECT_EQ(10u, t.take(10));
}

TEST(ParseFrameStat, ReadsIntegersAsStrtollBase0) {
  const struct {
    const char* text;
    std::optional<int64_t> expected;
  } cases[] = {
      {"2", 2},
      {"0x10", 16},
      {"010", 8},
      {"9223372036854775806", 9223372036854775806},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, parse_frame_stat(c.text));
  }
}

}  // namespace
