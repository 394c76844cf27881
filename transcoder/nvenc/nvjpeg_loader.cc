#include "nvjpeg_loader.h"

#include <dlfcn.h>

#include <mutex>

#include "log_class.h"

namespace {

template <class Fn>
bool resolve(void* lib, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(dlsym(lib, name));
  if (*out == nullptr)
    TC_LOG(AV_LOG_ERROR, "fail load sym %s from %s\n", name, nvjpeg_api::kLibraryName);
  return *out != nullptr;
}

const NvjpegFunctions* load() {
  static NvjpegFunctions f;
  // Kept open for the life of the process: thumbnailers of any library instance use it.
  void* lib = dlopen(nvjpeg_api::kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    TC_LOG(AV_LOG_ERROR, "thumbnailer: fail load %s\n", nvjpeg_api::kLibraryName);
    return nullptr;
  }
  bool ok = resolve(lib, "nvjpegCreateSimple", &f.create_simple);
  ok = resolve(lib, "nvjpegDestroy", &f.destroy) && ok;
  ok = resolve(lib, "nvjpegEncoderStateCreate", &f.state_create) && ok;
  ok = resolve(lib, "nvjpegEncoderStateDestroy", &f.state_destroy) && ok;
  ok = resolve(lib, "nvjpegEncoderParamsCreate", &f.params_create) && ok;
  ok = resolve(lib, "nvjpegEncoderParamsDestroy", &f.params_destroy) && ok;
  ok = resolve(lib, "nvjpegEncoderParamsSetQuality", &f.set_quality) && ok;
  ok = resolve(lib, "nvjpegEncoderParamsSetSamplingFactors", &f.set_sampling_factors) && ok;
  ok = resolve(lib, "nvjpegEncoderParamsSetEncoding", &f.set_encoding) && ok;
  ok = resolve(lib, "nvjpegEncode", &f.encode) && ok;
  ok = resolve(lib, "nvjpegEncodeRetrieveBitstream", &f.retrieve_bitstream) && ok;
  if (!ok) {
    dlclose(lib);
    return nullptr;
  }
  return &f;
}

}  // namespace

const NvjpegFunctions* nvjpeg_functions() {
  static std::once_flag once;
  static const NvjpegFunctions* functions = nullptr;
  std::call_once(once, [] { functions = load(); });
  return functions;
}
