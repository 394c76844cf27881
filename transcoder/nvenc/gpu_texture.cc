#include "gpu_texture.h"

#include <limits>

#include "log_class.h"

int cu_alloc_tex(CuTexture* tex, uint32_t width, uint32_t height, uint32_t depth, uint32_t bit_depth_minus8) {
  *tex = CuTexture{};
  tex->width = width;
  tex->height = height;
  tex->depth = depth;
  tex->bit_depth_minus8 = bit_depth_minus8;
  if (depth != kDepth8 && depth != kDepth16)
    return kStatusBadDepth;
  // The kernels index rows and bytes with 32-bit ints; a larger size (a negative one from the
  // host, say) would wrap into a small allocation that the recorded size overruns.
  constexpr uint64_t kMaxExtent = std::numeric_limits<int>::max();
  if (uint64_t{width} * tex->sample_bytes() > kMaxExtent || uint64_t{height} + height / 2 > kMaxExtent) {
    *tex = CuTexture{};
    return CUDA_ERROR_INVALID_VALUE;
  }
  size_t pitch = 0;
  // Element size 16 keeps every row aligned for the kernels' wide accesses.
  const CUresult rc = cuMemAllocPitch(&tex->dptr, &pitch, tex->row_bytes(), tex->rows(), 16);
  if (rc != CUDA_SUCCESS) {
    *tex = CuTexture{};
    return rc;
  }
  tex->pitch = pitch;
  return 0;
}

void cu_free_tex(CuTexture* tex) {
  if (tex->dptr != 0)
    cuMemFree(tex->dptr);
  *tex = CuTexture{};
}

namespace {

struct Ycbcr {
  uint8_t y, cb, cr;
};

// BT.601 limited range in single precision, each sum taken left to right and truncated.
Ycbcr rgb_to_ycbcr(int rgb) {
  const float r = static_cast<float>(rgb & 0xff);
  const float g = static_cast<float>((rgb >> 8) & 0xff);
  const float b = static_cast<float>((rgb >> 16) & 0xff);
  const float y = 0.257f * r + 0.504f * g + 0.098f * b + 16.0f;
  const float cb = -0.148f * r - 0.291f * g + 0.439f * b + 128.0f;
  const float cr = 0.439f * r - 0.368f * g - 0.071f * b + 128.0f;
  return Ycbcr{static_cast<uint8_t>(y), static_cast<uint8_t>(cb), static_cast<uint8_t>(cr)};
}

}  // namespace

int cuda_rgb_tex(const CuTexture* tex, int rgb) {
  if (tex == nullptr || tex->dptr == 0)
    return kStatusNullTexture;
  const Ycbcr c = rgb_to_ycbcr(rgb);
  const size_t chroma_rows = tex->height / 2;
  // Chroma elements are written little-endian: Cb lands in the first byte (sample), Cr after it.
  if (tex->depth == kDepth16) {
    const auto luma = static_cast<unsigned short>(c.y << 8);
    const unsigned int pair = (static_cast<unsigned int>(c.cr) << 24) | (static_cast<unsigned int>(c.cb) << 8);
    CUresult rc = cuMemsetD2D16(tex->dptr, tex->pitch, luma, tex->pitch / 2, tex->height);
    if (rc != CUDA_SUCCESS || chroma_rows == 0)
      return rc;
    return cuMemsetD2D32(tex->chroma(), tex->pitch, pair, tex->pitch / 4, chroma_rows);
  }
  if (tex->depth != kDepth8)
    return kStatusBadDepth;
  CUresult rc = cuMemsetD2D8(tex->dptr, tex->pitch, c.y, tex->pitch, tex->height);
  if (rc != CUDA_SUCCESS || chroma_rows == 0)
    return rc;
  const auto pair = static_cast<unsigned short>((c.cr << 8) | c.cb);
  return cuMemsetD2D16(tex->chroma(), tex->pitch, pair, tex->pitch / 2, chroma_rows);
}

int cu_copy_tex(const CuTexture& src, const CuTexture& dst) {
  if (src.width != dst.width || src.height != dst.height || src.depth != dst.depth) {
    TC_LOG(AV_LOG_WARNING, "cu_copy_tex: %dx%d:%d != %dx%d:%d\n", src.width, src.height, src.depth, dst.width,
           dst.height, dst.depth);
    return kStatusSizeMismatch;
  }
  if (src.depth != kDepth8 && src.depth != kDepth16)
    return kStatusBadDepth;
  return cuda_copy(nullptr, src.dptr, src.pitch, nullptr, dst.dptr, dst.pitch, src.row_bytes(), src.rows(),
                   MemoryType::kDevice, MemoryType::kDevice);
}

int cuda_copy(const void* src_host, CUdeviceptr src_dev, size_t src_pitch, void* dst_host, CUdeviceptr dst_dev,
              size_t dst_pitch, size_t row_bytes, size_t rows, MemoryType src_type, MemoryType dst_type) {
  CUDA_MEMCPY2D p{};
  p.srcPitch = src_pitch;
  p.dstPitch = dst_pitch;
  p.WidthInBytes = row_bytes;
  p.Height = rows;
  if (src_type == MemoryType::kHost) {
    p.srcMemoryType = CU_MEMORYTYPE_HOST;
    p.srcHost = src_host;
  } else {
    p.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    p.srcDevice = src_dev;
  }
  if (dst_type == MemoryType::kHost) {
    p.dstMemoryType = CU_MEMORYTYPE_HOST;
    p.dstHost = dst_host;
  } else {
    p.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    p.dstDevice = dst_dev;
  }
  return cuMemcpy2D(&p);
}

TexturePool::TexturePool() : epoch_(std::make_shared<PoolEpoch>()) {}

TexturePool::~TexturePool() {
  next_generation();
  epoch_->gone.store(true, std::memory_order_release);
}

void TexturePool::next_generation() {
  std::lock_guard<std::shared_mutex> wait_for_readers(epoch_->readers);
  epoch_->generation.fetch_add(1, std::memory_order_acq_rel);
}

TexturePoolNode* TexturePool::get_free(uint32_t width, uint32_t height, uint32_t depth, uint32_t bit_depth_minus8) {
  for (const auto& node : nodes_)
    if (node->busy == 0)
      return node.get();
  // All busy (or none yet): grow. The size is not compared: a pool holds one size, and its
  // owner empties it when the size changes.
  auto node = std::make_unique<TexturePoolNode>();
  const int rc = cu_alloc_tex(&node->texture, width, height, depth, bit_depth_minus8);
  if (rc != 0) {
    TC_LOG(nodes_.empty() ? AV_LOG_INFO : AV_LOG_VERBOSE, "cu_tex_get_free %d %dx%d %d %d\n", rc, width, height,
           depth, bit_depth_minus8);
    return nullptr;
  }
  nodes_.push_back(std::move(node));
  return nodes_.back().get();
}

void TexturePool::mark_all_free() {
  next_generation();
  for (const auto& node : nodes_)
    node->busy = 0;
}

void TexturePool::free_all() {
  next_generation();
  for (const auto& node : nodes_)
    cu_free_tex(&node->texture);
  nodes_.clear();
}
