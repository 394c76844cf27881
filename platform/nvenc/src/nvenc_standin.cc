// Stand-in for the NVIDIA video encoder library. Built in variants (see README.md) that differ
// in what NvEncodeAPICreateInstance does and whether it is exported at all.
#include "nvenc_api.h"
#include "session.h"

#define TC_EXPORT extern "C" __attribute__((visibility("default")))

#if TC_NVENC_VARIANT != TC_NVENC_NO_ENTRY
TC_EXPORT nvenc_api::Status NvEncodeAPICreateInstance(nvenc_api::FunctionList* functions) {
  if (functions == nullptr)
    return nvenc_api::kInvalidPtr;
  // The driver serves the two interface layouts this program is built for.
  const uint32_t version = functions->version;
  const bool v13 = version == nvenc_api::kFunctionListVersion13;
  const bool v7 = version == nvenc_api::kFunctionListVersion7_1;
  if (!v13 && !v7)
    return nvenc_api::kInvalidVersion;
#if TC_NVENC_VARIANT == TC_NVENC_FAILING
  return nvenc_api::kNoEncodeDevice;
#else
  const bool reconfigure = TC_NVENC_VARIANT == TC_NVENC_FULL;
  if (v13)
    nvenc_standin::fill_functions<13>(functions, reconfigure);
  else
    nvenc_standin::fill_functions<7>(functions, reconfigure);
  return nvenc_api::kSuccess;
#endif
}
#endif

TC_EXPORT int tc_standin_nvenc_variant() { return TC_NVENC_VARIANT; }
