// libnvjpeg stand-in: baseline JPEG encoding of NV12 pictures in device memory. The planes are
// read through the CUDA driver's public copy entry (so the caller's context must be current, as
// with the real library) and coded by libavcodec's MJPEG encoder into a JFIF file.
#include <cuda.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "nvjpeg_api.h"

using nvjpeg_api::Status;

struct nvjpeg_api::HandleRecord {
  int live_states = 0;
};
struct nvjpeg_api::EncoderStateRecord {
  nvjpeg_api::Handle handle = nullptr;
  std::vector<uint8_t> bitstream;
};
struct nvjpeg_api::EncoderParamsRecord {
  int quality = 70;
  int chroma = nvjpeg_api::kChroma420;
  int encoding = nvjpeg_api::kEncodingBaseline;
};

namespace {

constexpr int kMinQuality = 1;
constexpr int kMaxQuality = 100;
constexpr int kWorstQscale = 31;  // MJPEG's coarsest quantiser scale

struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// One plane from device memory into host memory, rows packed at `row_bytes`.
bool read_plane(const unsigned char* device, size_t pitch, size_t row_bytes, size_t rows, uint8_t* host) {
  CUDA_MEMCPY2D copy{};
  copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  copy.srcDevice = reinterpret_cast<CUdeviceptr>(device);
  copy.srcPitch = pitch;
  copy.dstMemoryType = CU_MEMORYTYPE_HOST;
  copy.dstHost = host;
  copy.dstPitch = row_bytes;
  copy.WidthInBytes = row_bytes;
  copy.Height = rows;
  return cuMemcpy2D(&copy) == CUDA_SUCCESS;
}

// Quality 100 is the finest quantiser scale, 1 the coarsest.
int qscale_for(int quality) { return std::max(1, (kMaxQuality - quality) * kWorstQscale / kMaxQuality); }

Status encode_nv12(const nvjpeg_api::EncoderParamsRecord& p, const nvjpeg_api::Image& img, int w, int h,
                   std::vector<uint8_t>* out) {
  const size_t cw = static_cast<size_t>(w + 1) / 2, ch = static_cast<size_t>(h + 1) / 2;
  std::vector<uint8_t> luma(static_cast<size_t>(w) * static_cast<size_t>(h));
  std::vector<uint8_t> chroma(cw * 2 * ch);
  if (!read_plane(img.channel[0], img.pitch[0], static_cast<size_t>(w), static_cast<size_t>(h), luma.data()) ||
      !read_plane(img.channel[1], img.pitch[1], cw * 2, ch, chroma.data()))
    return nvjpeg_api::kExecutionFailed;

  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
  if (!ctx || !frame || !pkt)
    return nvjpeg_api::kAllocatorFailure;
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  ctx->color_range = AVCOL_RANGE_JPEG;
  ctx->time_base = AVRational{1, 25};
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * qscale_for(p.quality);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
    return nvjpeg_api::kInternalError;
  frame->format = ctx->pix_fmt;
  frame->width = w;
  frame->height = h;
  if (av_frame_get_buffer(frame.get(), 0) < 0)
    return nvjpeg_api::kAllocatorFailure;
  frame->quality = ctx->global_quality;
  for (int y = 0; y < h; ++y)
    std::memcpy(frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], luma.data() + static_cast<size_t>(y) * w,
                static_cast<size_t>(w));
  for (size_t y = 0; y < ch; ++y) {
    const uint8_t* pair = chroma.data() + y * cw * 2;
    uint8_t* cb = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
    uint8_t* cr = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
    for (size_t x = 0; x < cw; ++x) {
      cb[x] = pair[2 * x];
      cr[x] = pair[2 * x + 1];
    }
  }
  if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_receive_packet(ctx.get(), pkt.get()) < 0)
    return nvjpeg_api::kExecutionFailed;
  try {
    out->assign(pkt->data, pkt->data + pkt->size);
  } catch (const std::bad_alloc&) {
    return nvjpeg_api::kAllocatorFailure;
  }
  return nvjpeg_api::kSuccess;
}

}  // namespace

extern "C" {

Status nvjpegCreateSimple(nvjpeg_api::Handle* handle) {
  if (handle == nullptr)
    return nvjpeg_api::kInvalidParameter;
  *handle = new (std::nothrow) nvjpeg_api::HandleRecord();
  return *handle != nullptr ? nvjpeg_api::kSuccess : nvjpeg_api::kAllocatorFailure;
}

Status nvjpegDestroy(nvjpeg_api::Handle handle) {
  if (handle == nullptr)
    return nvjpeg_api::kInvalidParameter;
  delete handle;
  return nvjpeg_api::kSuccess;
}

Status nvjpegEncoderStateCreate(nvjpeg_api::Handle handle, nvjpeg_api::EncoderState* state, CUstream) {
  if (handle == nullptr || state == nullptr)
    return nvjpeg_api::kInvalidParameter;
  *state = new (std::nothrow) nvjpeg_api::EncoderStateRecord();
  if (*state == nullptr)
    return nvjpeg_api::kAllocatorFailure;
  (*state)->handle = handle;
  return nvjpeg_api::kSuccess;
}

Status nvjpegEncoderStateDestroy(nvjpeg_api::EncoderState state) {
  if (state == nullptr)
    return nvjpeg_api::kInvalidParameter;
  delete state;
  return nvjpeg_api::kSuccess;
}

Status nvjpegEncoderParamsCreate(nvjpeg_api::Handle handle, nvjpeg_api::EncoderParams* params, CUstream) {
  if (handle == nullptr || params == nullptr)
    return nvjpeg_api::kInvalidParameter;
  *params = new (std::nothrow) nvjpeg_api::EncoderParamsRecord();
  return *params != nullptr ? nvjpeg_api::kSuccess : nvjpeg_api::kAllocatorFailure;
}

Status nvjpegEncoderParamsDestroy(nvjpeg_api::EncoderParams params) {
  if (params == nullptr)
    return nvjpeg_api::kInvalidParameter;
  delete params;
  return nvjpeg_api::kSuccess;
}

Status nvjpegEncoderParamsSetQuality(nvjpeg_api::EncoderParams params, int quality, CUstream) {
  if (params == nullptr || quality < kMinQuality || quality > kMaxQuality)
    return nvjpeg_api::kInvalidParameter;
  params->quality = quality;
  return nvjpeg_api::kSuccess;
}

// Only 4:2:0 is coded here; the other published subsamplings are refused as unsupported.
Status nvjpegEncoderParamsSetSamplingFactors(nvjpeg_api::EncoderParams params, int chroma, CUstream) {
  if (params == nullptr || chroma < 0 || chroma > 7)
    return nvjpeg_api::kInvalidParameter;
  if (chroma != nvjpeg_api::kChroma420)
    return nvjpeg_api::kImplementationNotSupported;
  params->chroma = chroma;
  return nvjpeg_api::kSuccess;
}

// Baseline only; the extended, progressive and lossless codings exist but are not emulated.
Status nvjpegEncoderParamsSetEncoding(nvjpeg_api::EncoderParams params, int encoding, CUstream) {
  if (params == nullptr || encoding < 0xc0 || encoding > 0xc3)
    return nvjpeg_api::kInvalidParameter;
  if (encoding != nvjpeg_api::kEncodingBaseline)
    return nvjpeg_api::kImplementationNotSupported;
  params->encoding = encoding;
  return nvjpeg_api::kSuccess;
}

Status nvjpegEncode(nvjpeg_api::Handle handle, nvjpeg_api::EncoderState state, nvjpeg_api::EncoderParams params,
                    const nvjpeg_api::Image* source, int chroma, int input_format, int width, int height, CUstream) {
  if (handle == nullptr || state == nullptr || params == nullptr || source == nullptr || width <= 0 ||
      height <= 0 || width > nvjpeg_api::kMaxDimension || height > nvjpeg_api::kMaxDimension)
    return nvjpeg_api::kInvalidParameter;
  if (input_format != nvjpeg_api::kInputNv12)
    return nvjpeg_api::kImplementationNotSupported;
  if (chroma != nvjpeg_api::kChroma420 || source->channel[0] == nullptr || source->channel[1] == nullptr ||
      source->pitch[0] < static_cast<size_t>(width) || source->pitch[1] < static_cast<size_t>(width + 1) / 2 * 2)
    return nvjpeg_api::kInvalidParameter;
  state->bitstream.clear();
  return encode_nv12(*params, *source, width, height, &state->bitstream);
}

Status nvjpegEncodeRetrieveBitstream(nvjpeg_api::Handle handle, nvjpeg_api::EncoderState state, unsigned char* data,
                                     size_t* length, CUstream) {
  if (handle == nullptr || state == nullptr || length == nullptr)
    return nvjpeg_api::kInvalidParameter;
  if (data == nullptr) {
    *length = state->bitstream.size();
    return nvjpeg_api::kSuccess;
  }
  if (*length < state->bitstream.size())
    return nvjpeg_api::kInvalidParameter;
  if (!state->bitstream.empty())
    std::memcpy(data, state->bitstream.data(), state->bitstream.size());
  *length = state->bitstream.size();
  return nvjpeg_api::kSuccess;
}

}  // extern "C"
