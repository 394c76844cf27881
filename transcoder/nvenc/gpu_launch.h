// Launchers of the library's kernels: each queues one kernel on the current context's default
// stream and answers the launch status. Pitches are in bytes unless said otherwise.
#pragma once

#include <cuda.h>

#include "device_slot.h"
#include "gpu_texture.h"

// uint8_to_uint16 or uint16_to_uint8 over `rows` rows of `width` samples.
int cuda_call_bitdepth(CUfunction kernel, CUdeviceptr src, CUdeviceptr dst, int src_pitch, int dst_pitch, int width,
                       int rows);

// Planar U and V (rows src_pitch / 2 apart) into the NV12 chroma plane at `dst`.
int cuda_call_interleavechroma(CUfunction kernel, CUdeviceptr u, CUdeviceptr v, CUdeviceptr dst, int width, int height,
                               int src_pitch, int dst_pitch);

// Cuts dst's size out of `src` at (left, top), with the kernel of the pictures' sample depth.
// left and top are rounded down to even and moved back inside the source when the rectangle
// would leave it; a destination larger than the source (or of another depth) is refused.
int cuda_call_crop(const SlotKernels& kernels, const CuTexture& dst, const CuTexture& src, int left, int top);

// One of the Subsample_Bilinear kernels over one plane of `channels` samples of `elem_size`
// bytes per element: `src_pitch` counts samples (the source rows are src_pitch * elem_size
// bytes apart), `dst_pitch` counts the kernel's elements (channels samples each).
int call_resize_kernel(CUfunction kernel, int channels, CUdeviceptr src, int src_w, int src_h, int src_pitch,
                       CUdeviceptr dst, int dst_w, int dst_h, int dst_pitch, int elem_size);

// uyvy2nv12 or argb_nv12 (the caller passes the kernel) into an NV12 picture.
int cuda_call_uyvy2yv12(CUfunction kernel, CUdeviceptr src, int src_pitch, CUdeviceptr dst, int dst_pitch, int width,
                        int height);
int cuda_call_v210_nv12(CUfunction kernel, CUdeviceptr src, int src_pitch, CUdeviceptr dst, int dst_pitch, int width,
                        int height);

// Variant 1 is the 8-bit kernel, anything else the 16-bit one. Odd positions are rounded down
// to even so an overlay's chroma stays with its luma.
int cuda_call_blend_rgba(const BlendKernels& kernels, int variant, const CuTexture& pic, CUdeviceptr overlay,
                         int overlay_pitch, int ow, int oh, int x, int y);
int cuda_call_blend(const BlendKernels& kernels, int variant, const CuTexture& dst, const CuTexture& src, int x, int y);

inline int div_round_up(int n, int d) { return (n + d - 1) / d; }
