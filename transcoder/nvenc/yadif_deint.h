// The CUDA deinterlacer: libavfilter's yadif_cuda on CUDA hardware frames of the GPU's own
// context. Pictures go texture -> hardware frame -> filter -> hardware frame -> texture, all on
// the GPU. One deinterlacer serves one picture size of 8-bit NV12; timestamps in 1/90000.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "device_slot.h"
#include "filter_graph.h"
#include "gpu_texture.h"

struct YadifDeint {
  FilterGraphPtr graph;            // buffer -> yadif_cuda -> buffersink
  AVBufferRef* device_ref = nullptr;  // wraps the GPU's context; never destroys it
  AVBufferRef* frames_ref = nullptr;  // CUDA frames of NV12 at width x height
  uint32_t width = 0, height = 0;

  YadifDeint() = default;
  YadifDeint(const YadifDeint&) = delete;
  YadifDeint& operator=(const YadifDeint&) = delete;
  ~YadifDeint();
};

void yadif_deint_free(YadifDeint* deint);
struct YadifDeintDeleter {
  void operator()(YadifDeint* d) const { yadif_deint_free(d); }
};
using YadifDeintPtr = std::unique_ptr<YadifDeint, YadifDeintDeleter>;

// Needs the GPU's context current. Null (after logging why) on failure.
YadifDeint* yadif_deint_alloc(uint32_t width, uint32_t height, const DeviceSlot* slot);
// One picture in: 0 or a negative libav error (AVERROR_BUG for a failed copy or no deinterlacer).
int yadif_deint_send(YadifDeint* deint, const CuTexture& texture, int64_t pts);
// One picture out into `texture`: 0, AVERROR(EAGAIN) while the filter needs more input, or
// another negative libav error (AVERROR_BUG for a texture it cannot be copied into).
int yadif_deint_recv(YadifDeint* deint, CuTexture* texture, int64_t* pts);

// The two planes between a texture and a CUDA frame; a CUDA status. The texture must hold the
// whole frame.
int cuda_copy_to_frame(const CuTexture& texture, AVFrame* frame);
int cuda_copy_from_frame(const AVFrame* frame, CuTexture* texture);
