#include "yadif_deint.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
}

#include "av_ptr.h"
#include "log_class.h"

namespace {

// Mode 0: a picture out for each picture in; parity from the pictures; every picture.
constexpr const char* kFilter = "yadif_cuda=0:-1:0";

bool fits(const CuTexture& t, const AVFrame* f) {
  return t.depth == kDepth8 && t.width >= static_cast<uint32_t>(f->width) && t.height >= static_cast<uint32_t>(f->height);
}

}  // namespace

YadifDeint::~YadifDeint() {
  graph.reset();  // the graph's own frames reference goes first
  av_buffer_unref(&frames_ref);
  av_buffer_unref(&device_ref);
}

void yadif_deint_free(YadifDeint* deint) { delete deint; }

YadifDeint* yadif_deint_alloc(uint32_t width, uint32_t height, const DeviceSlot* slot) {
  auto d = YadifDeintPtr(new (std::nothrow) YadifDeint());
  if (d == nullptr || slot == nullptr)
    return nullptr;
  d->width = width;
  d->height = height;
  // FFmpeg would make a context of its own: the device wraps the GPU's instead.
  d->device_ref = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_CUDA);
  int rc = AVERROR(ENOMEM);
  if (d->device_ref != nullptr) {
    auto* device = reinterpret_cast<AVHWDeviceContext*>(d->device_ref->data);
    static_cast<AVCUDADeviceContext*>(device->hwctx)->cuda_ctx = slot->context.load();
    rc = av_hwdevice_ctx_init(d->device_ref);
  }
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "av_hwdevice_ctx_create failed %d\n", rc);
    return nullptr;
  }
  d->frames_ref = av_hwframe_ctx_alloc(d->device_ref);
  rc = AVERROR(ENOMEM);
  if (d->frames_ref != nullptr) {
    auto* frames = reinterpret_cast<AVHWFramesContext*>(d->frames_ref->data);
    frames->format = AV_PIX_FMT_CUDA;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = static_cast<int>(width);
    frames->height = static_cast<int>(height);
    rc = av_hwframe_ctx_init(d->frames_ref);
  }
  if (rc < 0) {
    TC_LOG(AV_LOG_ERROR, "av_hwframe_ctx_init failed %d\n", rc);
    return nullptr;
  }
  d->graph = init_hw_video_graph(AV_PIX_FMT_CUDA, AV_PIX_FMT_CUDA, kFilter, static_cast<int>(width),
                                 static_cast<int>(height), 1, 1, d->frames_ref);
  if (d->graph == nullptr) {
    TC_LOG(AV_LOG_ERROR, "init_hw_video_graph fail\n");
    return nullptr;
  }
  return d.release();
}

int cuda_copy_to_frame(const CuTexture& texture, AVFrame* frame) {
  if (!fits(texture, frame))
    return kStatusSizeMismatch;
  const auto w = static_cast<size_t>(frame->width), h = static_cast<size_t>(frame->height);
  if (int rc = cuda_copy(nullptr, texture.dptr, texture.pitch, nullptr, reinterpret_cast<CUdeviceptr>(frame->data[0]),
                         static_cast<size_t>(frame->linesize[0]), w, h, MemoryType::kDevice, MemoryType::kDevice))
    return rc;
  return cuda_copy(nullptr, texture.chroma(), texture.pitch, nullptr, reinterpret_cast<CUdeviceptr>(frame->data[1]),
                   static_cast<size_t>(frame->linesize[1]), w, h / 2, MemoryType::kDevice, MemoryType::kDevice);
}

int cuda_copy_from_frame(const AVFrame* frame, CuTexture* texture) {
  if (frame->format != AV_PIX_FMT_CUDA || !fits(*texture, frame))
    return kStatusSizeMismatch;
  const auto w = static_cast<size_t>(frame->width), h = static_cast<size_t>(frame->height);
  if (int rc = cuda_copy(nullptr, reinterpret_cast<CUdeviceptr>(frame->data[0]), static_cast<size_t>(frame->linesize[0]),
                         nullptr, texture->dptr, texture->pitch, w, h, MemoryType::kDevice, MemoryType::kDevice))
    return rc;
  return cuda_copy(nullptr, reinterpret_cast<CUdeviceptr>(frame->data[1]), static_cast<size_t>(frame->linesize[1]),
                   nullptr, texture->chroma(), texture->pitch, w, h / 2, MemoryType::kDevice, MemoryType::kDevice);
}

int yadif_deint_send(YadifDeint* deint, const CuTexture& texture, int64_t pts) {
  if (deint == nullptr || deint->graph == nullptr)
    return AVERROR_BUG;
  AvFramePtr frame(av_frame_alloc());
  if (frame == nullptr)
    return AVERROR(ENOMEM);
  if (int rc = av_hwframe_get_buffer(deint->frames_ref, frame.get(), 0); rc < 0) {
    TC_LOG(AV_LOG_ERROR, "av_hwframe_get_buffer failed %d\n", rc);
    return AVERROR(ENOMEM);
  }
  if (int rc = cuda_copy_to_frame(texture, frame.get())) {
    TC_LOG(AV_LOG_ERROR, "cuda_copy_to_frame failed %d\n", rc);
    return AVERROR_BUG;
  }
  frame->pts = pts;
  const int rc = av_buffersrc_add_frame_flags(deint->graph->source, frame.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
  if (rc < 0)
    TC_LOG(AV_LOG_ERROR, "yadif_deint_send: add_frame failed %d\n", rc);
  return rc;
}

int yadif_deint_recv(YadifDeint* deint, CuTexture* texture, int64_t* pts) {
  if (deint == nullptr || deint->graph == nullptr)
    return AVERROR(EAGAIN);
  AvFramePtr frame(av_frame_alloc());
  if (frame == nullptr)
    return AVERROR(ENOMEM);
  if (int rc = av_buffersink_get_frame(deint->graph->sink, frame.get()); rc < 0)
    return rc;
  if (cuda_copy_from_frame(frame.get(), texture) != 0)
    return AVERROR_BUG;
  *pts = av_rescale_q(frame->pts, av_buffersink_get_time_base(deint->graph->sink), kTimeBase90k);
  return 0;
}
