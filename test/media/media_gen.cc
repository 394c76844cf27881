#include "media_gen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace media {
namespace {

constexpr char kWallclockMarker[] = "korbantix-tovrik";  // 16 bytes, no terminator used
constexpr AVRational kTimeBase90k{1, 90000};

void luma_chroma(const Pattern& p, int x, int y, int width, int index, uint8_t out[3]) {
  out[0] = p.y;
  out[1] = p.u;
  out[2] = p.v;
  switch (p.kind) {
    case Pattern::Kind::kSolid:
      break;
    case Pattern::Kind::kBars:
      out[0] = static_cast<uint8_t>(16 + (x * 8 / std::max(width, 1)) * 29);
      out[1] = out[2] = 128;
      break;
    case Pattern::Kind::kGradient:
      out[0] = static_cast<uint8_t>(16 + (x + y + index) % 220);
      out[1] = out[2] = 128;
      break;
    case Pattern::Kind::kCounter:
      out[0] = static_cast<uint8_t>(x < 16 && y < 16 ? counter_luma(index) : 128);
      out[1] = out[2] = 128;
      break;
  }
}

Encoded failed(std::string why) {
  Encoded e;
  e.error = std::move(why);
  return e;
}

bool open_codec(AVCodecContext* ctx, const AVCodec* codec,
                const std::vector<std::pair<std::string, std::string>>& opts) {
  AvDictionaryOwner dict;
  for (const auto& [k, v] : opts)
    av_dict_set(&dict.dict, k.c_str(), v.c_str(), 0);
  return avcodec_open2(ctx, codec, &dict.dict) >= 0;
}

bool is_vcl(AVCodecID id, const Bytes& nal) {
  if (nal.empty())
    return false;
  if (id == AV_CODEC_ID_H264) {
    const int type = nal[0] & 0x1F;
    return type >= 1 && type <= 5;
  }
  return ((nal[0] >> 1) & 0x3F) < 32;
}

// Sends one frame (null = flush) and collects what the encoder gives.
bool pump(AVCodecContext* ctx, const AVFrame* frame, std::vector<AvPacketPtr>* out) {
  if (avcodec_send_frame(ctx, frame) < 0)
    return false;
  for (;;) {
    AvPacketPtr pkt = make_av_packet();
    const int rc = avcodec_receive_packet(ctx, pkt.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
      return true;
    if (rc < 0)
      return false;
    out->push_back(std::move(pkt));
  }
}

int64_t rescale(int64_t ts, AVRational from, AVRational to) {
  return ts == AV_NOPTS_VALUE ? ts : av_rescale_q(ts, from, to);
}

double sample_value(const AudioPattern& p, int64_t n, int channel, int rate) {
  if (p.kind == AudioPattern::Kind::kSilence)
    return 0.0;
  // Channel c sounds at (c + 1) times the base tone, so channels can be told apart.
  return 0.5 * std::sin(2.0 * M_PI * p.hz * (channel + 1) * static_cast<double>(n) / rate);
}

void write_sample(AVSampleFormat fmt, uint8_t* dst, double v) {
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      *dst = static_cast<uint8_t>(std::lround(v * 127.0) + 128);
      break;
    case AV_SAMPLE_FMT_S16: {
      const auto s = static_cast<int16_t>(std::lround(v * 32767.0));
      std::memcpy(dst, &s, sizeof s);
      break;
    }
    case AV_SAMPLE_FMT_S32: {
      const auto s = static_cast<int32_t>(std::lround(v * 2147483647.0));
      std::memcpy(dst, &s, sizeof s);
      break;
    }
    case AV_SAMPLE_FMT_FLT: {
      const auto s = static_cast<float>(v);
      std::memcpy(dst, &s, sizeof s);
      break;
    }
    case AV_SAMPLE_FMT_DBL:
      std::memcpy(dst, &v, sizeof v);
      break;
    default:
      break;
  }
}

// Removes emulation-prevention hazards: 00 00 followed by 00..03 gets a 03 between.
Bytes escape_rbsp(const Bytes& rbsp) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace

AvFramePtr make_picture(AVPixelFormat fmt, const Pattern& pattern, int width, int height, int index) {
  AvFramePtr src = make_av_frame();
  if (!src)
    return nullptr;
  src->format = AV_PIX_FMT_YUV444P;
  src->width = width;
  src->height = height;
  if (av_frame_get_buffer(src.get(), 0) < 0)
    return nullptr;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t px[3];
      luma_chroma(pattern, x, y, width, index, px);
      for (int p = 0; p < 3; ++p)
        src->data[p][y * src->linesize[p] + x] = px[p];
    }
  }
  if (fmt == AV_PIX_FMT_YUV444P)
    return src;

  AvFramePtr dst = make_av_frame();
  if (!dst)
    return nullptr;
  dst->format = fmt;
  dst->width = width;
  dst->height = height;
  if (av_frame_get_buffer(dst.get(), 0) < 0)
    return nullptr;
  SwsContextPtr sws(sws_getContext(width, height, AV_PIX_FMT_YUV444P, width, height, fmt,
                                   SWS_POINT | SWS_BITEXACT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  if (!sws)
    return nullptr;
  sws_scale(sws.get(), src->data, src->linesize, 0, height, dst->data, dst->linesize);
  return dst;
}

Bytes picture_bytes(const AVFrame* f) {
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
  if (size < 0)
    return {};
  Bytes out(static_cast<size_t>(size));
  av_image_copy_to_buffer(out.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
  return out;
}

Encoded encode_video(const VideoSpec& spec, const Pattern& pattern) {
  const AVCodec* codec = avcodec_find_encoder_by_name(spec.codec.c_str());
  if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO)
    return failed("unknown video encoder " + spec.codec);
  AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx)
    return failed("enomem");
  ctx->width = spec.width;
  ctx->height = spec.height;
  ctx->pix_fmt = spec.pix_fmt != AV_PIX_FMT_NONE ? spec.pix_fmt
                 : codec->pix_fmts != nullptr    ? codec->pix_fmts[0]
                                                 : AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, spec.fps};
  ctx->framerate = AVRational{spec.fps, 1};
  ctx->sample_aspect_ratio = AVRational{1, 1};
  ctx->thread_count = spec.threads;
  if (spec.gop >= 0)
    ctx->gop_size = spec.gop;
  if (spec.bframes >= 0)
    ctx->max_b_frames = spec.bframes;
  if (spec.global_header)
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  auto opts = spec.codec_opts;
  const bool quiet_x265 = spec.codec == "libx265" &&
                          std::none_of(opts.begin(), opts.end(), [](const auto& kv) { return kv.first == "x265-params"; });
  if (quiet_x265)
    opts.emplace_back("x265-params", "log-level=error");
  if (!open_codec(ctx.get(), codec, opts))
    return failed("cannot open " + spec.codec);

  const bool nal_codec = ctx->codec_id == AV_CODEC_ID_H264 || ctx->codec_id == AV_CODEC_ID_HEVC;
  if (!spec.wallclocks.empty() && ctx->codec_id != AV_CODEC_ID_H264)
    return failed("wall-clock marks need H.264");

  std::vector<AvPacketPtr> packets;
  for (int i = 0; i < spec.frames; ++i) {
    const int index = spec.first_index + i;
    AvFramePtr pic = make_picture(ctx->pix_fmt, pattern, spec.width, spec.height, index);
    if (!pic)
      return failed("cannot draw picture");
    pic->pts = index;
    if (!pump(ctx.get(), pic.get(), &packets))
      return failed("encode failed");
  }
  if (!pump(ctx.get(), nullptr, &packets))
    return failed("flush failed");

  Encoded out;
  if (ctx->extradata != nullptr)
    out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  for (const auto& pkt : packets) {
    Packet p;
    p.pts = rescale(pkt->pts, ctx->time_base, kTimeBase90k);
    p.dts = rescale(pkt->dts, ctx->time_base, kTimeBase90k);
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (!nal_codec) {
      p.data.assign(pkt->data, pkt->data + pkt->size);
    } else {
      std::vector<Bytes> nals = split_annexb(pkt->data, static_cast<size_t>(pkt->size));
      for (const auto& mark : spec.wallclocks) {
        if (mark.index != pkt->pts)
          continue;
        auto vcl = std::find_if(nals.begin(), nals.end(), [&](const Bytes& n) { return is_vcl(ctx->codec_id, n); });
        nals.insert(vcl, sei_wallclock_nal(mark.wallclock));
      }
      p.data = spec.annexb ? join_annexb(nals) : join_length_prefixed(nals);
    }
    out.packets.push_back(std::move(p));
  }
  return out;
}

Encoded encode_audio(const AudioSpec& spec, const AudioPattern& pattern) {
  const AVCodec* codec = avcodec_find_encoder_by_name(spec.codec.c_str());
  if (codec == nullptr || codec->type != AVMEDIA_TYPE_AUDIO)
    return failed("unknown audio encoder " + spec.codec);
  AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx)
    return failed("enomem");
  ctx->sample_fmt = spec.sample_fmt != AV_SAMPLE_FMT_NONE ? spec.sample_fmt
                    : codec->sample_fmts != nullptr       ? codec->sample_fmts[0]
                                                          : AV_SAMPLE_FMT_S16;
  ctx->sample_rate = spec.sample_rate;
  av_channel_layout_default(&ctx->ch_layout, spec.channels);
  ctx->time_base = AVRational{1, spec.sample_rate};
  if (!open_codec(ctx.get(), codec, spec.codec_opts))
    return failed("cannot open " + spec.codec);

  const int frame_samples = ctx->frame_size > 0 ? ctx->frame_size : spec.frame_samples;
  const bool fixed = ctx->frame_size > 0 && (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) == 0;
  const bool planar = av_sample_fmt_is_planar(ctx->sample_fmt) != 0;
  const int bytes = av_get_bytes_per_sample(ctx->sample_fmt);

  std::vector<AvPacketPtr> packets;
  for (int64_t done = 0; done < spec.samples;) {
    const int n = fixed ? frame_samples : static_cast<int>(std::min<int64_t>(frame_samples, spec.samples - done));
    AvFramePtr f = make_av_frame();
    if (!f)
      return failed("enomem");
    f->format = ctx->sample_fmt;
    f->sample_rate = ctx->sample_rate;
    f->nb_samples = n;
    f->pts = done;
    if (av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout) < 0 || av_frame_get_buffer(f.get(), 0) < 0)
      return failed("enomem");
    for (int s = 0; s < n; ++s) {
      for (int c = 0; c < spec.channels; ++c) {
        uint8_t* dst = planar ? f->extended_data[c] + s * bytes : f->extended_data[0] + (s * spec.channels + c) * bytes;
        write_sample(ctx->sample_fmt, dst, sample_value(pattern, done + s, c, spec.sample_rate));
      }
    }
    if (!pump(ctx.get(), f.get(), &packets))
      return failed("encode failed");
    done += n;
  }
  if (!pump(ctx.get(), nullptr, &packets))
    return failed("flush failed");

  Encoded out;
  if (ctx->extradata != nullptr)
    out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  for (const auto& pkt : packets) {
    Packet p;
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    p.data.assign(pkt->data, pkt->data + pkt->size);
    out.packets.push_back(std::move(p));
  }
  return out;
}

Bytes sei_wallclock_nal(uint64_t wallclock) {
  Bytes rbsp = {0x05, 16 + 8};  // payload type user_data_unregistered, payload size
  rbsp.insert(rbsp.end(), kWallclockMarker, kWallclockMarker + 16);
  for (int shift = 56; shift >= 0; shift -= 8)
    rbsp.push_back(static_cast<uint8_t>(wallclock >> shift));
  rbsp.push_back(0x80);  // rbsp trailing bits
  Bytes nal = {0x06};
  const Bytes escaped = escape_rbsp(rbsp);
  nal.insert(nal.end(), escaped.begin(), escaped.end());
  return nal;
}

std::vector<Bytes> split_annexb(const uint8_t* data, size_t size) {
  std::vector<Bytes> nals;
  size_t i = 0;
  auto start_code_at = [&](size_t k) { return k + 2 < size && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1; };
  while (i < size && !start_code_at(i))
    ++i;
  while (i < size) {
    const size_t begin = i + 3;
    size_t end = begin;
    while (end < size && !start_code_at(end))
      ++end;
    size_t last = end;
    while (last > begin && data[last - 1] == 0)  // zeros before the next start code belong to it
      --last;
    nals.emplace_back(data + begin, data + last);
    i = end;
  }
  return nals;
}

std::vector<Bytes> split_length_prefixed(const uint8_t* data, size_t size) {
  std::vector<Bytes> nals;
  size_t i = 0;
  while (i + 4 <= size) {
    const size_t len = (size_t{data[i]} << 24) | (size_t{data[i + 1]} << 16) | (size_t{data[i + 2]} << 8) | data[i + 3];
    if (len > size - i - 4)
      break;
    nals.emplace_back(data + i + 4, data + i + 4 + len);
    i += 4 + len;
  }
  return nals;
}

Bytes join_annexb(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

Bytes join_length_prefixed(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    const auto len = static_cast<uint32_t>(n.size());
    out.insert(out.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

}  // namespace media

namespace media {

namespace {

SemiplanarPicture to_semiplanar(const AVFrame* f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const int depth = d->comp[0].depth;
  const int bytes = depth > 8 ? 2 : 1;
  SemiplanarPicture p;
  p.pts = f->pts;
  p.width = f->width;
  p.height = f->height;
  const int w = f->width, h = f->height;
  p.data.resize(static_cast<size_t>(w) * bytes * (h + h / 2));
  auto sample = [&](int plane, int x, int y) -> uint32_t {
    const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
    return bytes == 2 ? reinterpret_cast<const uint16_t*>(row)[x] << (16 - depth) : row[x];
  };
  auto put = [&](size_t i, uint32_t v) {
    if (bytes == 2)
      reinterpret_cast<uint16_t*>(p.data.data())[i] = static_cast<uint16_t>(v);
    else
      p.data[i] = static_cast<uint8_t>(v);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      put(static_cast<size_t>(y) * w + x, sample(0, x, y));
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      const size_t i = static_cast<size_t>(h + y) * w + 2 * x;
      put(i, sample(1, x, y));
      put(i + 1, sample(2, x, y));
    }
  return p;
}

}  // namespace

std::vector<SemiplanarPicture> decode_semiplanar(const std::string& decoder, const std::vector<Packet>& packets,
                                                 bool length_prefixed, std::string* error) {
  std::vector<SemiplanarPicture> out;
  const AVCodec* codec = avcodec_find_decoder_by_name(decoder.c_str());
  AvCodecContextPtr ctx(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  if (ctx == nullptr) {
    *error = "no decoder " + decoder;
    return out;
  }
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    *error = "cannot open " + decoder;
    return out;
  }
  AvPacketPtr pkt(av_packet_alloc());
  AvFramePtr frame(av_frame_alloc());
  auto receive = [&] {
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      out.push_back(to_semiplanar(frame.get()));
      av_frame_unref(frame.get());
    }
  };
  for (const Packet& p : packets) {
    const Bytes data = length_prefixed ? join_annexb(split_length_prefixed(p.data.data(), p.data.size())) : p.data;
    av_packet_unref(pkt.get());
    if (av_new_packet(pkt.get(), static_cast<int>(data.size())) < 0) {
      *error = "no memory";
      return out;
    }
    std::memcpy(pkt->data, data.data(), data.size());
    pkt->pts = p.pts;
    pkt->dts = p.dts;
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) {
      *error = "send_packet failed";
      return out;
    }
    receive();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  return out;
}

}  // namespace media
