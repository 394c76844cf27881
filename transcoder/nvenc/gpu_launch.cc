#include "gpu_launch.h"

#include <algorithm>

namespace {

struct Grid {
  unsigned gx, gy, bx, by;
};

template <class... Args>
int launch(CUfunction kernel, Grid g, Args... args) {
  if (kernel == nullptr)
    return kStatusNoContext;
  void* params[] = {&args...};
  return cuLaunchKernel(kernel, g.gx, g.gy, 1, g.bx, g.by, 1, 0, nullptr, params, nullptr);
}

unsigned blocks(int n, int per_block) { return static_cast<unsigned>(std::max(1, div_round_up(n, per_block))); }

int even_floor(int v) { return v & ~1; }

int as_int(uint64_t v) { return static_cast<int>(v); }

}  // namespace

int cuda_call_bitdepth(CUfunction kernel, CUdeviceptr src, CUdeviceptr dst, int src_pitch, int dst_pitch, int width,
                       int rows) {
  return launch(kernel, Grid{blocks(width, 16), blocks(rows, 16), 16, 16}, src, dst, src_pitch, dst_pitch, width, rows);
}

int cuda_call_interleavechroma(CUfunction kernel, CUdeviceptr u, CUdeviceptr v, CUdeviceptr dst, int width, int height,
                               int src_pitch, int dst_pitch) {
  return launch(kernel, Grid{128, 1, 128, 1}, u, v, dst, width, height, src_pitch, dst_pitch);
}

int cuda_call_crop(const SlotKernels& kernels, const CuTexture& dst, const CuTexture& src, int left, int top) {
  if (src.depth != dst.depth || (dst.depth != kDepth8 && dst.depth != kDepth16))
    return kStatusBadDepth;
  const CUfunction kernel = dst.depth == kDepth8 ? kernels.crop_kernel.function : kernels.crop16_kernel.function;
  const int w = static_cast<int>(dst.width);
  const int h = static_cast<int>(dst.height);
  const int sw = static_cast<int>(src.width);
  const int sh = static_cast<int>(src.height);
  if (w > sw || h > sh)
    return CUDA_ERROR_INVALID_VALUE;
  // Inside the source, on even coordinates: a chroma pair is never split.
  const int l = even_floor(std::clamp(left, 0, sw - w));
  const int t = even_floor(std::clamp(top, 0, sh - h));
  return launch(kernel, Grid{blocks(w, 32), blocks(h, 4), 32, 4}, dst.dptr, as_int(dst.pitch), w, h, src.dptr,
                as_int(src.pitch), sh, l, t);
}

int call_resize_kernel(CUfunction kernel, int channels, CUdeviceptr src, int src_w, int src_h, int src_pitch,
                       CUdeviceptr dst, int dst_w, int dst_h, int dst_pitch, int elem_size) {
  CUDA_RESOURCE_DESC res{};
  res.resType = CU_RESOURCE_TYPE_PITCH2D;
  res.res.pitch2D.devPtr = src;
  res.res.pitch2D.format = elem_size == 1 ? CU_AD_FORMAT_UNSIGNED_INT8 : CU_AD_FORMAT_UNSIGNED_INT16;
  res.res.pitch2D.numChannels = static_cast<unsigned>(channels);
  res.res.pitch2D.width = static_cast<size_t>(src_w);
  res.res.pitch2D.height = static_cast<size_t>(src_h);
  res.res.pitch2D.pitchInBytes = static_cast<size_t>(src_pitch) * static_cast<size_t>(elem_size);
  CUDA_TEXTURE_DESC desc{};
  desc.filterMode = CU_TR_FILTER_MODE_LINEAR;
  desc.flags = CU_TRSF_READ_AS_INTEGER;
  CUtexObject tex = 0;
  CUresult rc = cuTexObjectCreate(&tex, &res, &desc, nullptr);
  if (rc != CUDA_SUCCESS) {
    if (tex != 0)
      cuTexObjectDestroy(tex);
    return rc;
  }
  const int status = launch(kernel, Grid{blocks(dst_w, 32), blocks(dst_h, 16), 32, 16}, tex, dst, dst_w, dst_h,
                            dst_pitch, src_w, src_h);
  cuTexObjectDestroy(tex);
  return status;
}

int cuda_call_uyvy2yv12(CUfunction kernel, CUdeviceptr src, int src_pitch, CUdeviceptr dst, int dst_pitch, int width,
                        int height) {
  return launch(kernel, Grid{blocks(width, 64), blocks(height, 16), 32, 8}, src, src_pitch, dst, dst_pitch, width,
                height);
}

int cuda_call_v210_nv12(CUfunction kernel, CUdeviceptr src, int src_pitch, CUdeviceptr dst, int dst_pitch, int width,
                        int height) {
  return launch(kernel, Grid{blocks(src_pitch, 128), blocks(height, 16), 8, 8}, src, src_pitch, dst, dst_pitch, width,
                height);
}

int cuda_call_blend_rgba(const BlendKernels& kernels, int variant, const CuTexture& pic, CUdeviceptr overlay,
                         int overlay_pitch, int ow, int oh, int x, int y) {
  const CUfunction kernel = variant == 1 ? kernels.rgba_nv12 : kernels.rgba_p016;
  return launch(kernel, Grid{blocks(ow, 64), blocks(oh, 16), 32, 8}, pic.dptr, as_int(pic.pitch),
                static_cast<int>(pic.width), static_cast<int>(pic.height), overlay, overlay_pitch, ow, oh, even_floor(x),
                even_floor(y));
}

int cuda_call_blend(const BlendKernels& kernels, int variant, const CuTexture& dst, const CuTexture& src, int x, int y) {
  const CUfunction kernel = variant == 1 ? kernels.nv12 : kernels.p016;
  return launch(kernel, Grid{blocks(static_cast<int>(src.width), 64), blocks(static_cast<int>(src.height), 16), 32, 8},
                dst.dptr, as_int(dst.pitch), static_cast<int>(dst.width), static_cast<int>(dst.height), src.dptr,
                as_int(src.pitch), static_cast<int>(src.width), static_cast<int>(src.height), even_floor(x),
                even_floor(y));
}
