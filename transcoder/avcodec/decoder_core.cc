#include "decoder_core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

constexpr int kPcmSampleRate = 8000;  // the PCM telephony codecs carry no rate of their own
constexpr size_t kRawConfigMin = 36;  // width, height, 24 unused bytes, codec tag
constexpr size_t kRawTagOffset = 32;

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool is_pcm_with_channel_config(AVCodecID id) {
  return id == AV_CODEC_ID_PCM_ALAW || id == AV_CODEC_ID_PCM_MULAW || id == AV_CODEC_ID_PCM_S24BE;
}

bool is_sized_raw(AVCodecID id) { return id == AV_CODEC_ID_V210 || id == AV_CODEC_ID_R210; }

// Puts the host's Config into a fresh codec context, by codec.
ConfigResult apply_config(AVCodecContext* ctx, const AVCodec* codec, const std::vector<uint8_t>& config) {
  if (config.empty())
    return ConfigResult::kOk;
  const uint8_t* c = config.data();
  if (is_pcm_with_channel_config(codec->id)) {
    av_channel_layout_uninit(&ctx->ch_layout);
    av_channel_layout_default(&ctx->ch_layout, c[0]);
    ctx->sample_rate = kPcmSampleRate;
  } else if (is_sized_raw(codec->id)) {
    if (config.size() < 8)
      return ConfigResult::kBadConfig;
    ctx->width = static_cast<int>(read_be32(c));
    ctx->height = static_cast<int>(read_be32(c + 4));
  } else if (codec->id == AV_CODEC_ID_RAWVIDEO && config.size() >= kRawConfigMin) {
    ctx->width = static_cast<int>(read_be32(c));
    ctx->height = static_cast<int>(read_be32(c + 4));
    const uint8_t* t = c + kRawTagOffset;
    if (config.size() == kRawConfigMin + 1 && std::memcmp(t, "rgb48", 5) == 0) {
      ctx->codec_tag = MKTAG('R', 'G', 'B', '0');
    } else {
      // The host writes the tag's letters 0x20 higher.
      ctx->codec_tag = MKTAG(static_cast<uint8_t>(t[0] - 0x20), static_cast<uint8_t>(t[1] - 0x20),
                             static_cast<uint8_t>(t[2] - 0x20), static_cast<uint8_t>(t[3] - 0x20));
    }
    ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->codec_id = AV_CODEC_ID_RAWVIDEO;
  } else {
    auto* extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (extradata == nullptr)
      return ConfigResult::kNoMemory;
    std::memcpy(extradata, c, config.size());
    ctx->extradata = extradata;
    ctx->extradata_size = static_cast<int>(config.size());
  }
  return ConfigResult::kOk;
}

}  // namespace

int open_codec(const DecoderState* d, AvCodecContextPtr* out, ConfigResult* config_result) {
  AvCodecContextPtr ctx(avcodec_alloc_context3(d->codec));
  *config_result = ConfigResult::kNoMemory;
  if (!ctx)
    return AVERROR(ENOMEM);
  if (d->dthreads > 0)
    ctx->thread_count = d->dthreads;
  *config_result = apply_config(ctx.get(), d->codec, d->config);
  if (*config_result != ConfigResult::kOk)
    return AVERROR(EINVAL);
  AvDictionaryOwner options;
  if (d->codec->id == AV_CODEC_ID_OPUS)
    av_dict_set(&options.dict, "decode_fec", "1", 0);
  const int rc = avcodec_open2(ctx.get(), d->codec, &options.dict);
  if (rc < 0)
    return rc;
  if (d->media_type == AVMEDIA_TYPE_VIDEO)
    ctx->time_base = AVRational{0, 1};
  *out = std::move(ctx);
  return 0;
}

int decoder_reopen(DecoderState* d) {
  AvCodecContextPtr fresh;
  ConfigResult config_result;
  const int rc = open_codec(d, &fresh, &config_result);
  if (rc >= 0)
    d->ctx = std::move(fresh);
  return rc;
}

void WallclockTable::put(int64_t pts, uint64_t wallclock) {
  for (Entry& e : entries_) {
    if (e.used && e.pts == pts) {
      e.wallclock = wallclock;
      return;
    }
  }
  entries_[next_] = Entry{pts, wallclock, true};
  next_ = (next_ + 1) % kSlots;
}

bool WallclockTable::take(int64_t pts, uint64_t* wallclock) {
  for (Entry& e : entries_) {
    if (e.used && e.pts == pts) {
      *wallclock = e.wallclock;
      e.used = false;
      return true;
    }
  }
  return false;
}

const char* frame_metadata_get(const AVFrame* frame, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(frame->metadata, key, nullptr, 0);
  return e != nullptr ? e->value : nullptr;
}

uint64_t frame_wallclock(const AVFrame* frame) {
  const char* text = frame_metadata_get(frame, "wallclock");
  if (text == nullptr)
    return 0;
  // Written unsigned by this library, signed by others: both give the same 64 bits.
  return text[0] == '-' ? static_cast<uint64_t>(std::strtoll(text, nullptr, 10)) : std::strtoull(text, nullptr, 10);
}

