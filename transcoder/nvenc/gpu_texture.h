// Pictures on the GPU: pitched 4:2:0 semi-planar textures (NV12, or P016 with 16-bit samples),
// a free-list pool of them, solid fills and copies. Every call needs the GPU's context current.
#pragma once

#include <cuda.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "gpu_status.h"


inline constexpr uint32_t kDepth8 = 0;   // NV12 layout
inline constexpr uint32_t kDepth16 = 1;  // P016 layout

// Luma rows, then height/2 rows of interleaved Cb, Cr pairs (Cb first), `pitch` bytes apart.
struct CuTexture {
  CUdeviceptr dptr = 0;
  uint64_t pitch = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = kDepth8;
  uint32_t bit_depth_minus8 = 0;

  uint32_t sample_bytes() const { return depth == kDepth16 ? 2 : 1; }
  uint32_t row_bytes() const { return width * sample_bytes(); }
  uint32_t rows() const { return height + height / 2; }
  CUdeviceptr chroma() const { return dptr + pitch * height; }
};

int cu_alloc_tex(CuTexture* tex, uint32_t width, uint32_t height, uint32_t depth, uint32_t bit_depth_minus8);
void cu_free_tex(CuTexture* tex);
// Fills the whole picture with one colour: R in bits 0-7 of `rgb`, G in 8-15, B in 16-23.
int cuda_rgb_tex(const CuTexture* tex, int rgb);
int cu_copy_tex(const CuTexture& src, const CuTexture& dst);

enum class MemoryType { kHost = 1, kDevice = 2 };
// One synchronous 2-D copy; of each host/device pair only the one of the given type is read.
int cuda_copy(const void* src_host, CUdeviceptr src_dev, size_t src_pitch, void* dst_host, CUdeviceptr dst_dev,
              size_t dst_pitch, size_t row_bytes, size_t rows, MemoryType src_type, MemoryType dst_type);

// Frees a texture when the guard goes out of scope, unless released.
class TextureGuard {
 public:
  explicit TextureGuard(CuTexture* tex) : tex_(tex) {}
  ~TextureGuard() {
    if (tex_ != nullptr)
      cu_free_tex(tex_);
  }
  TextureGuard(const TextureGuard&) = delete;
  TextureGuard& operator=(const TextureGuard&) = delete;
  void release() { tex_ = nullptr; }

 private:
  CuTexture* tex_;
};

// Counts the uses of a pool: each reuse or emptying starts a new generation, so a picture handed
// out earlier can tell that its texture may since have been overwritten or freed. A reader of
// such a picture (another worker's thread) holds `readers` shared from its generation check to
// its last read; a new generation waits for it, so no texture is reused or freed under a reader.
struct PoolEpoch {
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> gone{false};
  mutable std::shared_mutex readers;
};

struct TexturePoolNode {
  CuTexture texture;
  uint32_t busy = 0;
};

// Textures that hold delivered pictures. Nodes are only appended; the owner frees the whole
// pool (on a size change or its destruction) with the GPU's context current.
class TexturePool {
 public:
  TexturePool();
  ~TexturePool();  // marks the epoch gone; the owner must have called free_all()
  TexturePool(const TexturePool&) = delete;
  TexturePool& operator=(const TexturePool&) = delete;

  // The first free node, or a new one of this size appended; null when allocation fails.
  // The caller marks the node busy.
  TexturePoolNode* get_free(uint32_t width, uint32_t height, uint32_t depth, uint32_t bit_depth_minus8);
  // Start of a decode call: every texture may be written again.
  void mark_all_free();
  void free_all();
  bool empty() const { return nodes_.empty(); }
  size_t size() const { return nodes_.size(); }
  const std::shared_ptr<PoolEpoch>& epoch() const { return epoch_; }

 private:
  void next_generation();

  std::vector<std::unique_ptr<TexturePoolNode>> nodes_;
  std::shared_ptr<PoolEpoch> epoch_;
};

// The name the pool API goes by in the rest of the library.
inline TexturePoolNode* cu_tex_get_free(TexturePool& pool, uint32_t width, uint32_t height, uint32_t depth,
                                        uint32_t bit_depth_minus8) {
  return pool.get_free(width, height, depth, bit_depth_minus8);
}
