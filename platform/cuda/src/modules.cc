// Modules from PTX text resolved against the CPU twins, kernel launches over the whole grid,
// and texture objects over pitched memory.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <sstream>

#include "standin_state.h"
#include "twin_table.h"

namespace standin {

namespace {

constexpr uint64_t kIdMask = (uint64_t{1} << 56) - 1;

struct PtxEntry {
  std::string name;
  std::vector<size_t> param_sizes;
};

size_t ptx_type_size(const std::string& t) {
  if (t.size() < 3 || t[0] != '.')
    return 0;
  const char k = t[1];
  if (k != 'u' && k != 's' && k != 'b' && k != 'f')
    return 0;
  const std::string bits = t.substr(2);
  if (bits == "8")
    return 1;
  if (bits == "16")
    return 2;
  if (bits == "32")
    return 4;
  if (bits == "64")
    return 8;
  return 0;
}

// One ".param" declaration: its size in bytes, 0 when it cannot be read.
size_t ptx_param_size(const std::string& decl) {
  std::istringstream in(decl);
  std::string tok;
  size_t elem = 0;
  std::string last;
  while (in >> tok) {
    if (tok == ".align") {
      in >> tok;
      continue;
    }
    if (const size_t sz = ptx_type_size(tok))
      elem = sz;
    last = tok;
  }
  if (elem == 0)
    return 0;
  const size_t bracket = last.find('[');
  if (bracket == std::string::npos)
    return elem;
  return elem * static_cast<size_t>(std::strtoul(last.c_str() + bracket + 1, nullptr, 10));
}

std::optional<std::vector<PtxEntry>> parse_ptx(const char* text) {
  const std::string ptx = text;
  if (ptx.find(".version") == std::string::npos || ptx.find(".target") == std::string::npos)
    return std::nullopt;
  std::vector<PtxEntry> entries;
  size_t pos = 0;
  while ((pos = ptx.find(".entry", pos)) != std::string::npos) {
    pos += 6;
    if (pos >= ptx.size() || !std::isspace(static_cast<unsigned char>(ptx[pos])))
      continue;
    const size_t open = ptx.find('(', pos);
    const size_t close = ptx.find(')', open);
    if (open == std::string::npos || close == std::string::npos)
      return std::nullopt;
    PtxEntry e;
    std::istringstream name_in(ptx.substr(pos, open - pos));
    name_in >> e.name;
    std::string params = ptx.substr(open + 1, close - open - 1);
    std::istringstream pin(params);
    std::string decl;
    while (std::getline(pin, decl, ',')) {
      if (decl.find(".param") == std::string::npos)
        continue;
      const size_t sz = ptx_param_size(decl.substr(decl.find(".param") + 6));
      if (sz == 0)
        return std::nullopt;
      e.param_sizes.push_back(sz);
    }
    entries.push_back(std::move(e));
    pos = close;
  }
  return entries;
}

CUresult need_context(State& s, uint64_t* ctx) {
  if (!s.initialised)
    return CUDA_ERROR_NOT_INITIALIZED;
  *ctx = current_context_locked(s);
  return *ctx != 0 ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
}

size_t format_size(CUarray_format f) {
  switch (f) {
    case CU_AD_FORMAT_UNSIGNED_INT8:
    case CU_AD_FORMAT_SIGNED_INT8:
      return 1;
    case CU_AD_FORMAT_UNSIGNED_INT16:
    case CU_AD_FORMAT_SIGNED_INT16:
    case CU_AD_FORMAT_HALF:
      return 2;
    case CU_AD_FORMAT_UNSIGNED_INT32:
    case CU_AD_FORMAT_SIGNED_INT32:
    case CU_AD_FORMAT_FLOAT:
      return 4;
    default:
      return 0;
  }
}

struct TexCache {
  uint64_t id = 0;
  uint64_t epoch = 0;
  Texture tex;
};
thread_local TexCache tex_cache;

}  // namespace

}  // namespace standin

namespace cuda_twin {

const void* texel_address(unsigned long long handle, float x, float y, size_t texel_size) {
  using namespace standin;
  TexCache& c = tex_cache;
  const uint64_t epoch = memory_epoch.load(std::memory_order_acquire);
  if (c.id != handle || c.epoch != epoch) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = handle_is(handle, Kind::kTexture) ? s.textures.find(handle & kIdMask) : s.textures.end();
    if (it == s.textures.end()) {
      record_violation("fetch from a texture object that does not exist", true);
      return nullptr;
    }
    c = TexCache{handle, epoch, it->second};
  }
  const Texture& t = c.tex;
  if (texel_size != t.texel_size) {
    record_violation("texture fetch of " + std::to_string(texel_size) + " bytes from texels of " +
                         std::to_string(t.texel_size),
                     false);
    return nullptr;
  }
  // Point sampling at the integer coordinate, clamped to the edge (see README.md).
  auto texel = [](float v, size_t extent) -> size_t {
    if (!(v >= 0.0f))
      return 0;
    const float f = std::floor(v);
    return f >= static_cast<float>(extent - 1) ? extent - 1 : static_cast<size_t>(f);
  };
  const uintptr_t addr = t.base + texel(y, t.height) * t.pitch + texel(x, t.width) * t.texel_size;
  const void* p = reinterpret_cast<const void*>(addr);
  return check_access(p, texel_size, false) ? p : nullptr;
}

}  // namespace cuda_twin

using namespace standin;

extern "C" {

CUresult CUDAAPI cuModuleLoadData(CUmodule* module, const void* image) {
  if (CUresult f = enter("cuModuleLoadData"))
    return f;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint64_t ctx = 0;
  if (CUresult c = need_context(s, &ctx))
    return c;
  if (module == nullptr || image == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  const auto entries = parse_ptx(static_cast<const char*>(image));
  if (!entries)
    return CUDA_ERROR_INVALID_PTX;
  Module m;
  m.context = ctx;
  for (const PtxEntry& e : *entries) {
    const cuda_twin::Twin* twin = find_twin(e.name);
    if (twin == nullptr) {
      record_violation("module entry " + e.name + " has no CPU twin", true);
      return CUDA_ERROR_INVALID_PTX;
    }
    if (twin->param_sizes != e.param_sizes) {
      record_violation("module entry " + e.name + " and its CPU twin take different parameters", true);
      return CUDA_ERROR_INVALID_PTX;
    }
    m.entries[e.name] = twin;
  }
  const uint64_t id = s.next_id++;
  s.modules[id] = std::move(m);
  *module = reinterpret_cast<CUmodule>(make_handle(Kind::kModule, id));
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuModuleUnload(CUmodule module) {
  if (CUresult f = enter("cuModuleUnload"))
    return f;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto h = reinterpret_cast<uint64_t>(module);
  const uint64_t id = h & kIdMask;
  if (!handle_is(h, Kind::kModule) || s.modules.count(id) == 0)
    return CUDA_ERROR_INVALID_HANDLE;
  s.modules.erase(id);
  std::erase_if(s.functions, [&](const auto& f) { return f.second.module == id; });
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuModuleGetFunction(CUfunction* hfunc, CUmodule module, const char* name) {
  if (CUresult f = enter("cuModuleGetFunction"))
    return f;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto h = reinterpret_cast<uint64_t>(module);
  auto it = handle_is(h, Kind::kModule) ? s.modules.find(h & kIdMask) : s.modules.end();
  if (it == s.modules.end())
    return CUDA_ERROR_INVALID_HANDLE;
  if (hfunc == nullptr || name == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  auto entry = it->second.entries.find(name);
  if (entry == it->second.entries.end())
    return CUDA_ERROR_NOT_FOUND;
  const uint64_t id = s.next_id++;
  s.functions[id] = Function{it->first, it->second.context, entry->second};
  *hfunc = reinterpret_cast<CUfunction>(make_handle(Kind::kFunction, id));
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuLaunchKernel(CUfunction f, unsigned int gx, unsigned int gy, unsigned int gz, unsigned int bx,
                                unsigned int by, unsigned int bz, unsigned int, CUstream, void** params,
                                void** extra) {
  if (CUresult fail = enter("cuLaunchKernel"))
    return fail;
  const cuda_twin::Twin* twin = nullptr;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint64_t ctx = 0;
    if (CUresult c = need_context(s, &ctx))
      return c;
    const auto h = reinterpret_cast<uint64_t>(f);
    auto it = handle_is(h, Kind::kFunction) ? s.functions.find(h & kIdMask) : s.functions.end();
    if (it == s.functions.end() || it->second.context != ctx)
      return CUDA_ERROR_INVALID_HANDLE;
    if (extra != nullptr)
      return CUDA_ERROR_NOT_SUPPORTED;
    if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0 || bz > 64 ||
        static_cast<uint64_t>(bx) * by * bz > 1024)
      return CUDA_ERROR_INVALID_VALUE;
    twin = it->second.twin;
    if (!twin->param_sizes.empty() && params == nullptr)
      return CUDA_ERROR_INVALID_VALUE;
    ++s.launches;
  }
  const uint64_t violations_before = violation_count.load();
  set_actor(twin->name.c_str());
  cuda_twin::ThreadPlace place;
  place.grid_dim = cuda_twin::Dim3{gx, gy, gz};
  place.block_dim = cuda_twin::Dim3{bx, by, bz};
  for (unsigned z = 0; z < gz; ++z)
    for (unsigned y = 0; y < gy; ++y)
      for (unsigned x = 0; x < gx; ++x) {
        place.block = cuda_twin::Dim3{x, y, z};
        for (unsigned tz = 0; tz < bz; ++tz)
          for (unsigned ty = 0; ty < by; ++ty)
            for (unsigned tx = 0; tx < bx; ++tx) {
              place.thread = cuda_twin::Dim3{tx, ty, tz};
              twin->invoke(twin->kernel, params, place);
            }
      }
  set_actor("driver");
  return violation_count.load() == violations_before ? CUDA_SUCCESS : CUDA_ERROR_ILLEGAL_ADDRESS;
}

CUresult CUDAAPI cuTexObjectCreate(CUtexObject* pTexObject, const CUDA_RESOURCE_DESC* res, const CUDA_TEXTURE_DESC* tex,
                                   const CUDA_RESOURCE_VIEW_DESC* view) {
  if (CUresult f = enter("cuTexObjectCreate"))
    return f;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  uint64_t ctx = 0;
  if (CUresult c = need_context(s, &ctx))
    return c;
  if (pTexObject == nullptr || res == nullptr || tex == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  if (res->resType != CU_RESOURCE_TYPE_PITCH2D || view != nullptr)
    return CUDA_ERROR_NOT_SUPPORTED;
  const auto& p = res->res.pitch2D;
  const size_t fsize = format_size(p.format);
  const unsigned ch = p.numChannels;
  if (fsize == 0 || (ch != 1 && ch != 2 && ch != 4) || p.width == 0 || p.height == 0)
    return CUDA_ERROR_INVALID_VALUE;
  Texture t;
  t.base = static_cast<uintptr_t>(p.devPtr);
  t.width = p.width;
  t.height = p.height;
  t.pitch = p.pitchInBytes;
  t.texel_size = fsize * ch;
  t.context = ctx;
  const size_t span = (t.height - 1) * t.pitch + t.width * t.texel_size;
  if (t.pitch < t.width * t.texel_size || find_allocation_locked(s, t.base, span) == nullptr) {
    set_actor("cuTexObjectCreate");
    record_violation("texture over " + describe_bad_range_locked(s, t.base, span), true);
    set_actor("driver");
    return CUDA_ERROR_INVALID_VALUE;
  }
  const uint64_t id = s.next_id++;
  s.textures[id] = t;
  *pTexObject = make_handle(Kind::kTexture, id);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuTexObjectDestroy(CUtexObject texObject) {
  if (CUresult f = enter("cuTexObjectDestroy"))
    return f;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!handle_is(texObject, Kind::kTexture) || s.textures.erase(texObject & kIdMask) == 0)
    return CUDA_ERROR_INVALID_VALUE;
  memory_epoch.fetch_add(1);
  return CUDA_SUCCESS;
}

}  // extern "C"
