// Stand-in for the NVIDIA video encoder library. Built in variants (see README.md) that differ
// in what NvEncodeAPICreateInstance does and whether it is exported at all.
#include "nvenc_api.h"

#define TC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using nvenc_api::FunctionList;
using nvenc_api::Status;

// Encode sessions are not emulated yet: every entry the table offers refuses the call.
[[maybe_unused]] Status no_session(void*, void*) { return nvenc_api::kNoEncodeDevice; }

// The driver serves every interface from 7.0 up to its own (13.0) with table revision 2.
[[maybe_unused]] bool version_served(uint32_t version) {
  const uint32_t major = nvenc_api::api_major(version);
  return (version >> 28) == 7u && ((version >> 16) & 0xffu) == 2u && major >= 7u && major <= 13u;
}

}  // namespace

#if TC_NVENC_VARIANT != TC_NVENC_NO_ENTRY
TC_EXPORT Status NvEncodeAPICreateInstance(FunctionList* functions) {
  if (functions == nullptr)
    return 8;  // invalid pointer
  if (!version_served(functions->version))
    return nvenc_api::kInvalidVersion;
#if TC_NVENC_VARIANT == TC_NVENC_FAILING
  return nvenc_api::kNoEncodeDevice;
#else
  auto* entry = reinterpret_cast<void*>(&no_session);
  functions->entries[nvenc_api::kReconfigureEncoderSlot] =
      TC_NVENC_VARIANT == TC_NVENC_FULL ? entry : nullptr;
  return nvenc_api::kSuccess;
#endif
}
#endif

TC_EXPORT int tc_standin_nvenc_variant() { return TC_NVENC_VARIANT; }
