#include "cuvid_loader.h"

#include <mutex>

#include "vendor_library.h"

namespace {

const nvcuvid_api::Functions* load() {
  static nvcuvid_api::Functions f;
  // Kept open for the life of the process: decoders of any library instance use it.
  VendorLibrary lib(nvcuvid_api::kLibraryName);
  lib.resolve("cuvidCreateVideoParser", &f.create_video_parser);
  lib.resolve("cuvidParseVideoData", &f.parse_video_data);
  lib.resolve("cuvidDestroyVideoParser", &f.destroy_video_parser);
  lib.resolve("cuvidGetDecoderCaps", &f.get_decoder_caps);
  lib.resolve("cuvidCreateDecoder", &f.create_decoder);
  lib.resolve("cuvidDestroyDecoder", &f.destroy_decoder);
  lib.resolve("cuvidDecodePicture", &f.decode_picture);
  lib.resolve("cuvidMapVideoFrame64", &f.map_video_frame);
  lib.resolve("cuvidUnmapVideoFrame64", &f.unmap_video_frame);
  return lib.complete() ? &f : nullptr;
}

}  // namespace

const nvcuvid_api::Functions* cuvid_functions() {
  static std::once_flag once;
  static const nvcuvid_api::Functions* functions = nullptr;
  std::call_once(once, [] { functions = load(); });
  return functions;
}
