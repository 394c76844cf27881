#include "nvjpeg_loader.h"

#include <mutex>

#include "vendor_library.h"

namespace {

const NvjpegFunctions* load() {
  static NvjpegFunctions f;
  // Kept open for the life of the process: thumbnailers of any library instance use it.
  VendorLibrary lib(nvjpeg_api::kLibraryName);
  lib.resolve("nvjpegCreateSimple", &f.create_simple);
  lib.resolve("nvjpegDestroy", &f.destroy);
  lib.resolve("nvjpegEncoderStateCreate", &f.state_create);
  lib.resolve("nvjpegEncoderStateDestroy", &f.state_destroy);
  lib.resolve("nvjpegEncoderParamsCreate", &f.params_create);
  lib.resolve("nvjpegEncoderParamsDestroy", &f.params_destroy);
  lib.resolve("nvjpegEncoderParamsSetQuality", &f.set_quality);
  lib.resolve("nvjpegEncoderParamsSetSamplingFactors", &f.set_sampling_factors);
  lib.resolve("nvjpegEncoderParamsSetEncoding", &f.set_encoding);
  lib.resolve("nvjpegEncode", &f.encode);
  lib.resolve("nvjpegEncodeRetrieveBitstream", &f.retrieve_bitstream);
  return lib.complete() ? &f : nullptr;
}

}  // namespace

const NvjpegFunctions* nvjpeg_functions() {
  static std::once_flag once;
  static const NvjpegFunctions* functions = nullptr;
  std::call_once(once, [] { functions = load(); });
  return functions;
}
