/*
 * Turns parsed options into a configured codec context and into the argument texts of the graph
 * sources, and keeps the timestamp records used while pictures are encoded. configure_video_codec
 * fixes the time base and frame rate that video_source_args later reads back from the context, so
 * it has to run first. Keyframe requests wait in a queue while their pictures pass through the
 * filter graph, and wall clocks wait in a table until their packets come out. Both are matched by
 * pts in the codec's time base.
 */
#include "encoder_core.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

extern "C" {
#include <libavutil/pixdesc.h>
}

// The text belongs to the dictionary and is valid only until its entry is replaced or the
// dictionary freed. With no flags, the key must match in full but in either case.
const char* Dictionary::get(const char* key) const {
  const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
  return e != nullptr ? e->value : nullptr;
}

bool ChannelLayout::assign(const AVChannelLayout& other) {
  // Copying first leaves the old layout intact on failure, and lets `other` be this object's own
  // layout.
  AVChannelLayout copy{};
  if (av_channel_layout_copy(&copy, &other) < 0)
    return false;
  av_channel_layout_uninit(&layout);
  // A plain struct copy hands over the channel map, so `copy` must not be uninitialised
  // afterwards.
  layout = copy;
  return true;
}

bool ChannelLayout::parse(const char* text) {
  AVChannelLayout parsed{};
  if (av_channel_layout_from_string(&parsed, text) < 0 || av_channel_layout_check(&parsed) == 0) {
    av_channel_layout_uninit(&parsed);
    return false;
  }
  av_channel_layout_uninit(&layout);
  layout = parsed;
  return true;
}

void ChannelLayout::set_default(int channels) {
  // av_channel_layout_default overwrites the struct without freeing it, so a custom map would leak
  // without this.
  av_channel_layout_uninit(&layout);
  av_channel_layout_default(&layout, channels);
}

std::string ChannelLayout::describe() const {
  char text[64] = {};
  av_channel_layout_describe(&layout, text, sizeof text);
  return text;
}

// Counts all channels whether packed or planar: stereo fltp gives 2 * 4 = 8.
int audio_frame_bytes(const AVChannelLayout& layout, AVSampleFormat fmt) {
  return layout.nb_channels * av_get_bytes_per_sample(fmt);
}

int audio_encoder_rate(const AudioEncoderOptions& o) { return o.air >= 1 ? static_cast<int>(o.air) : o.sample_rate; }

int audio_source_rate(const AudioEncoderOptions& o) {
  return o.air >= 1 ? static_cast<int>(o.air) : o.input_sample_rate;
}

AVSampleFormat select_audio_sample_fmt(const AVCodec* codec) {
  if (codec->id == AV_CODEC_ID_PCM_S24BE)
    return AV_SAMPLE_FMT_S32;
  if (codec->sample_fmts == nullptr)
    return AV_SAMPLE_FMT_NONE;
  bool has_s16 = false;
  // fltp returns at once, even when s16 stands before it in the list; s16 is only remembered until
  // the list ends.
  for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_FLTP)
      return AV_SAMPLE_FMT_FLTP;
    has_s16 = has_s16 || *f == AV_SAMPLE_FMT_S16;
  }
  return has_s16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_NONE;
}

AVPixelFormat select_video_pix_fmt(AVCodecID codec_id, AVPixelFormat decoder_graph_fmt,
                                   AVPixelFormat decoder_codec_fmt, AVPixelFormat input_pix_fmt) {
  if (codec_id == AV_CODEC_ID_MJPEG)
    return AV_PIX_FMT_YUVJ420P;
  if (decoder_graph_fmt != AV_PIX_FMT_NONE)
    return decoder_graph_fmt;
  if (decoder_codec_fmt != AV_PIX_FMT_NONE)
    return decoder_codec_fmt;
  return input_pix_fmt;
}

std::string join_x265_params(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view part : parts) {
    // Takes one element per round, up to the next colon or the end. For example, "a=1::b=2:"
    // yields "a=1", an empty element that is skipped, then "b=2", giving "a=1:b=2".
    while (!part.empty()) {
      const size_t colon = part.find(':');
      const std::string_view element = part.substr(0, colon);
      if (!element.empty()) {
        if (!out.empty())
          out += ':';
        out += element;
      }
      part = colon == std::string_view::npos ? std::string_view{} : part.substr(colon + 1);
    }
  }
  return out;
}

AVRational video_codec_time_base(AVCodecID codec_id, const FpsOptions& fps) {
  if (codec_id == AV_CODEC_ID_H264 || codec_id == AV_CODEC_ID_HEVC)
    return AVRational{1, 90000};
  // The period is the inverse of the rate: 30000/1001 frames per second gives 1001/30000.
  return AVRational{fps.den, fps.num};
}

namespace {

// Scene-change detection off, so only the host's keyframe requests and the GOP place I
// pictures; the MPEG-video encoders take a huge threshold to mean the same.
const char* scene_change_off(AVCodecID id) {
  return id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_MPEG2VIDEO ? "1000000000" : "0";
}

}  // namespace

void configure_video_codec(AVCodecContext* ctx, VideoEncoderOptions& o, AVPixelFormat pix_fmt) {
  const AVCodecID id = ctx->codec_id;
  AVDictionary** dict = &o.dict.dict;

  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_CLOSED_GOP;
  ctx->pix_fmt = pix_fmt;
  // An open GOP also leaves sc_threshold out of the dictionary, so the codec's own scene-change
  // setting stands.
  if (o.open_gop)
    ctx->flags &= ~AV_CODEC_FLAG_CLOSED_GOP;
  else
    av_dict_set(dict, "sc_threshold", scene_change_off(id), 0);
  if (o.interlace)
    ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT;

  if (id == AV_CODEC_ID_HEVC) {
    const std::string gop = std::to_string(o.gop);
    // Equal limits fix the interval: a gop of 50 gives "keyint=50:min-keyint=50". Unset options
    // give empty strings, which the join drops.
    const std::string keyint = o.gop > 0 ? "keyint=" + gop + ":min-keyint=" + gop : std::string();
    const std::string bframes = o.bframes >= 0 ? "bframes=" + std::to_string(o.bframes) : std::string();
    // Points into the entry that the av_dict_set below replaces; the join copies it before that
    // happens.
    const char* current = o.dict.get("x265-params");
    const std::string params = join_x265_params({current != nullptr ? current : "", keyint, bframes});
    av_dict_set(dict, "x265-params", params.c_str(), 0);
    av_dict_set(dict, "forced-idr", "1", 0);
  } else if (id == AV_CODEC_ID_H264) {
    // Turns off adaptive B-frame placement.
    av_dict_set(dict, "b_strategy", "0", 0);
    av_dict_set(dict, "forced-idr", "1", 0);
  }

  ctx->width = o.size.width;
  ctx->height = o.size.height;
  ctx->time_base = video_codec_time_base(id, o.fps);
  // A 1/90000 time base says nothing about the picture rate, so the rate is given separately.
  if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC)
    ctx->framerate = AVRational{o.fps.num, o.fps.den};

  if (o.rc_max_rate != 0)
    ctx->rc_max_rate = o.rc_max_rate;
  if (o.rc_min_rate != 0)
    ctx->rc_min_rate = o.rc_min_rate;
  if (o.rc_buffer_size != 0)
    ctx->rc_buffer_size = o.rc_buffer_size;
  // 0 is a real setting, no B-frames, which is why "leave" is -1 here.
  if (o.bframes >= 0)
    ctx->max_b_frames = o.bframes;
  if (o.b != 0)
    ctx->bit_rate = o.b;
  ctx->sample_aspect_ratio = o.size.sar;
  if (o.gop > 0)
    ctx->gop_size = o.gop;
  // Only the I-picture range is used; the P and B ranges have no libavcodec field.
  if (o.qp_range.qpmini > 0 && o.qp_range.qpmaxi > 0) {
    // Set only as a pair: if either end is 0 or less, both keep the codec's values.
    ctx->qmin = o.qp_range.qpmini;
    ctx->qmax = o.qp_range.qpmaxi;
  }
  if (o.refs > 0)
    ctx->refs = o.refs;
  if (o.subme >= 0)
    ctx->me_subpel_quality = o.subme;
}

namespace {

// Never null, because the result is printed with %s.
const char* pix_fmt_name(AVPixelFormat fmt) {
  const char* name = av_get_pix_fmt_name(fmt);
  return name != nullptr ? name : "none";
}

}  // namespace

std::string video_source_args(int width, int height, AVPixelFormat input_pix_fmt, const AVCodecContext* ctx,
                              AVRational aspect) {
  // The host's 10-bit packed BGR arrives byte-swapped against its little-endian label.
  const AVPixelFormat fmt = input_pix_fmt == AV_PIX_FMT_X2BGR10LE ? AV_PIX_FMT_X2BGR10BE : input_pix_fmt;
  char text[kOptionTextCapacity];
  const AVRational tb = ctx->time_base;
  const AVRational fr = ctx->framerate;
  // With any other time base the frame rate is left out. For 25 fps H.264 the text holds
  // "time_base=1/90000:frame_rate=25/1"; for 25 fps MJPEG just "time_base=1/25".
  if (tb.den == 90000 && fr.num > 0 && fr.den > 0)
    std::snprintf(text, sizeof text, "video_size=%dx%d:pix_fmt=%s:time_base=%d/%d:frame_rate=%d/%d:pixel_aspect=%d/%d",
                  width, height, pix_fmt_name(fmt), tb.num, tb.den, fr.num, fr.den, aspect.num, aspect.den);
  else
    std::snprintf(text, sizeof text, "video_size=%dx%d:pix_fmt=%s:time_base=%d/%d:pixel_aspect=%d/%d", width,
                  height, pix_fmt_name(fmt), tb.num, tb.den, aspect.num, aspect.den);
  return text;
}

// The time base follows `air` when set, but sample_rate stays that of the input: air 48000 with
// 44100 Hz samples gives "time_base=1/48000:sample_rate=44100". encode_audio_task rescales pts
// with the same audio_source_rate, so the two must stay in step.
std::string audio_source_args(const AudioEncoderOptions& o) {
  const char* fmt = av_get_sample_fmt_name(o.input_sample_fmt);
  char text[512];
  std::snprintf(text, sizeof text, "time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
                audio_source_rate(o), o.input_sample_rate, fmt != nullptr ? fmt : "none",
                o.input_channel_layout.describe().c_str());
  return text;
}

bool keyframe_queue(KeyframeQueue& q, int64_t pts) {
  // Room is reserved before it is needed, so the push_back below does not allocate and cannot
  // throw. The first entry reserves 20; the twentieth, at 19 + 1 >= 20, reserves 40.
  if (q.pts.size() + 1 >= q.capacity) {
    try {
      q.pts.reserve(q.capacity + kKeyframeQueueStep);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // Raised only after reserve succeeds, so a failed call can be repeated.
    q.capacity += kKeyframeQueueStep;
  }
  q.pts.push_back(pts);
  return true;
}

// Matches at or before pts, not exactly, so a request still counts when the graph drops its
// picture or changes its timestamp. With 100, 200 and 300 queued, pts 250 removes the first two
// and asks for one keyframe; 300 waits. The scan stops at the first later entry, so it relies on
// requests being queued in ascending order.
bool keyframe_dequeue(KeyframeQueue& q, int64_t pts) {
  size_t n = 0;
  while (n < q.pts.size() && q.pts[n] <= pts)
    ++n;
  if (n == 0)
    return false;
  q.pts.erase(q.pts.begin(), q.pts.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

// When full, the entry put first is dropped, whatever its pts, and a later take for it finds
// nothing.
void PendingWallclocks::put(int64_t pts, uint64_t wallclock) {
  if (entries_.size() == kCapacity)
    entries_.pop_front();
  entries_.emplace_back(pts, wallclock);
}

// Searches from the oldest entry, since packets may come out in another order than pictures went
// in. If a pts was put twice, each take returns the earlier remaining one.
std::optional<uint64_t> PendingWallclocks::take(int64_t pts) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == pts) {
      const uint64_t wallclock = it->second;
      entries_.erase(it);
      return wallclock;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> parse_frame_stat(const char* text) {
  if (text == nullptr || *text == '\0')
    return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long long v = std::strtoll(text, &end, 0);
  // Rejects overflow, text without digits, trailing characters and values out of range: "0x10"
  // gives 16, while "12 " and "0" give nothing.
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v >= LLONG_MAX)
    return std::nullopt;
  return static_cast<int64_t>(v);
}
