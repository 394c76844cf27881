#include "cuvid_loader.h"

#include <dlfcn.h>

#include <mutex>

#include "log_class.h"

namespace {

template <class Fn>
bool resolve(void* lib, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(dlsym(lib, name));
  if (*out == nullptr)
    TC_LOG(AV_LOG_ERROR, "fail load sym %s from %s\n", name, nvcuvid_api::kLibraryName);
  return *out != nullptr;
}

const nvcuvid_api::Functions* load() {
  static nvcuvid_api::Functions f;
  // Kept open for the life of the process: decoders of any library instance use it.
  void* lib = dlopen(nvcuvid_api::kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    TC_LOG(AV_LOG_ERROR, "nvenc_dyload_cuvid: fail load %s\n", nvcuvid_api::kLibraryName);
    return nullptr;
  }
  bool ok = resolve(lib, "cuvidCreateVideoParser", &f.create_video_parser);
  ok = resolve(lib, "cuvidParseVideoData", &f.parse_video_data) && ok;
  ok = resolve(lib, "cuvidDestroyVideoParser", &f.destroy_video_parser) && ok;
  ok = resolve(lib, "cuvidGetDecoderCaps", &f.get_decoder_caps) && ok;
  ok = resolve(lib, "cuvidCreateDecoder", &f.create_decoder) && ok;
  ok = resolve(lib, "cuvidDestroyDecoder", &f.destroy_decoder) && ok;
  ok = resolve(lib, "cuvidDecodePicture", &f.decode_picture) && ok;
  ok = resolve(lib, "cuvidMapVideoFrame64", &f.map_video_frame) && ok;
  ok = resolve(lib, "cuvidUnmapVideoFrame64", &f.unmap_video_frame) && ok;
  if (!ok) {
    dlclose(lib);
    return nullptr;
  }
  return &f;
}

}  // namespace

const nvcuvid_api::Functions* cuvid_functions() {
  static std::once_flag once;
  static const nvcuvid_api::Functions* functions = nullptr;
  std::call_once(once, [] { functions = load(); });
  return functions;
}
