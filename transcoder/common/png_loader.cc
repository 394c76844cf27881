#include "png_loader.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "log_class.h"

namespace {

constexpr int kIoBufferSize = 4096;

// A side shrunk by the aspect; computed in 64 bits so no host value overflows it.
int scale_side(int side, int mul, int div) {
  const int64_t v = static_cast<int64_t>(side) * mul / div;
  return static_cast<int>(std::clamp<int64_t>(v, 0, INT_MAX));
}

int fail(int* result, int code) {
  *result = code;
  return code;
}

}  // namespace

int load_image_bin_read(void* opaque, uint8_t* dst, int len) {
  auto* r = static_cast<ImageBinReader*>(opaque);
  if (len <= 0 || r->pos >= r->size)
    return AVERROR_EOF;
  const size_t n = std::min(static_cast<size_t>(len), r->size - r->pos);
  std::memcpy(dst, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

int64_t load_image_bin_seek(void* opaque, int64_t offset, int whence) {
  auto* r = static_cast<ImageBinReader*>(opaque);
  const int mode = whence & ~AVSEEK_FORCE;
  int64_t base;
  switch (mode) {
    case AVSEEK_SIZE:
      return static_cast<int64_t>(r->size);
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = static_cast<int64_t>(r->pos);
      break;
    case SEEK_END:
      base = static_cast<int64_t>(r->size);
      break;
    default:
      return AVERROR(EINVAL);
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)
    return AVERROR(EINVAL);
  r->pos = static_cast<size_t>(base + offset);
  return base + offset;
}

AvFramePtr ff_load_image_bin(const uint8_t* png, size_t size, int target_width, int target_height, int* result,
                             AVRational sar, char* args, size_t args_size, const AVRational* time_base) {
  int unused = 0;
  if (result == nullptr)
    result = &unused;
  if (png == nullptr || size <= 3 || std::memcmp(png + 1, "PNG", 3) != 0) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image_bin: no png image data\n");
    fail(result, AVERROR(EINVAL));
    return nullptr;
  }
  if (sar.num <= 0 || sar.den <= 0)
    sar = AVRational{1, 1};

  ImageBinReader reader{png, size, 0};
  AvMemoryPtr io_buffer(static_cast<uint8_t*>(av_malloc(kIoBufferSize)));
  if (!io_buffer) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image_bin: av_malloc failed\n");
    fail(result, AVERROR(ENOMEM));
    return nullptr;
  }
  AvioContextPtr io(avio_alloc_context(io_buffer.get(), kIoBufferSize, 0, &reader, load_image_bin_read, nullptr,
                                       load_image_bin_seek));
  if (!io) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image_bin: avio_alloc_context failed\n");
    fail(result, AVERROR(ENOMEM));
    return nullptr;
  }
  static_cast<void>(io_buffer.release());  // the I/O context frees it (libavformat may replace it)
  io->max_packet_size = kIoBufferSize;

  AvFormatContextPtr fresh(avformat_alloc_context());
  if (!fresh) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image_bin: avformat_alloc_context failed\n");
    fail(result, AVERROR(ENOMEM));
    return nullptr;
  }
  fresh->pb = io.get();
  const AVInputFormat* png_pipe = av_find_input_format("png_pipe");
  if (png_pipe == nullptr) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image_bin: av_find_input_format failed\n");
    fail(result, AVERROR_DEMUXER_NOT_FOUND);
    return nullptr;
  }
  // A failed open frees the context itself.
  AVFormatContext* opened = fresh.release();
  if (fail(result, avformat_open_input(&opened, "", png_pipe, nullptr)) < 0) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image_bin: avformat_open_input failed\n");
    return nullptr;
  }
  AvInputPtr input(opened);  // closed before the I/O context it reads from

  if (fail(result, avformat_find_stream_info(input.get(), nullptr)) < 0) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image: find stream info failed\n");
    return nullptr;
  }
  if (input->nb_streams == 0) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image: failed no nb_streams\n");
    fail(result, AVERROR(EINVAL));
    return nullptr;
  }
  const AVCodecParameters* par = input->streams[0]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image: avcodec_find_decoder failed \n");
    fail(result, AVERROR(EINVAL));
    return nullptr;
  }
  AvCodecContextPtr dec(avcodec_alloc_context3(codec));
  if (!dec) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image: avcodec_alloc_context3 failed \n");
    fail(result, AVERROR(EINVAL));
    return nullptr;
  }
  if (fail(result, avcodec_parameters_to_context(dec.get(), par)) < 0 ||
      fail(result, avcodec_open2(dec.get(), codec, nullptr)) < 0) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image: avcodec_open2 failed\n");
    return nullptr;
  }

  AvFramePtr picture = make_av_frame();
  AvPacketPtr packet = make_av_packet();
  if (!picture || !packet) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image: av_frame_alloc failed\n");
    fail(result, AVERROR(ENOMEM));
    return nullptr;
  }
  if (fail(result, av_read_frame(input.get(), packet.get())) < 0) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image: av_read_frame failed\n");
    return nullptr;
  }
  if (fail(result, avcodec_send_packet(dec.get(), packet.get())) < 0) {
    TC_LOG(AV_LOG_ERROR, "ff_load_image: avcodec_send_packet failed\n");
    return nullptr;
  }
  int rc = avcodec_receive_frame(dec.get(), picture.get());
  if (rc == AVERROR(EAGAIN) && avcodec_send_packet(dec.get(), nullptr) >= 0)
    rc = avcodec_receive_frame(dec.get(), picture.get());  // a decoder that holds the picture back
  if (fail(result, rc) < 0) {
    TC_LOG(AV_LOG_ERROR, "av_read_frame: avcodec_receive_frame failed\n");
    return nullptr;
  }

  const bool resize = target_width > 0 && target_height > 0;
  const bool convert = picture->format != AV_PIX_FMT_RGBA || resize || sar.num != sar.den;
  AvFramePtr out;
  if (!convert) {
    out = std::move(picture);
  } else {
    int width = resize ? target_width : picture->width;
    int height = resize ? target_height : picture->height;
    if (sar.den < sar.num)
      width = scale_side(width, sar.den, sar.num);
    else if (sar.num < sar.den)
      height = scale_side(height, sar.num, sar.den);
    SwsContextPtr sws(sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
                                     width, height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws) {
      TC_LOG(AV_LOG_ERROR, "sws_getContext fail %dx%d\n", picture->width, picture->height);
      fail(result, -1);
      return nullptr;
    }
    out = make_av_frame();
    if (!out) {
      TC_LOG(AV_LOG_ERROR, "ff_load_image: av_frame_alloc failed\n");
      fail(result, AVERROR(ENOMEM));
      return nullptr;
    }
    out->width = width;
    out->height = height;
    out->format = AV_PIX_FMT_RGBA;
    if (fail(result, av_frame_get_buffer(out.get(), 1)) < 0) {
      TC_LOG(AV_LOG_ERROR, "ff_load_image: frame_get_buffer fail %dx%d\n", width, height);
      return nullptr;
    }
    sws_scale(sws.get(), picture->data, picture->linesize, 0, picture->height, out->data, out->linesize);
  }

  if (args != nullptr && args_size > 0 && time_base != nullptr) {
    std::snprintf(args, args_size, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", out->width,
                  out->height, out->format, time_base->num, time_base->den, dec->sample_aspect_ratio.num,
                  dec->sample_aspect_ratio.den);
  } else {
    TC_LOG(AV_LOG_WARNING, "ff_load_image: input_desc or time_base is NULL\n");
  }
  return out;
}
