// Stand-in for the NVIDIA video encoder library. Tests configure it at run time (the environment
// variable TC_NVENC_RIG before the library is opened, the control API of control/nvenc_rig.h
// after); only the variant without the entry point is a build of its own, since a symbol must
// be missing for it.
#include <cstdlib>
#include <cstring>

#include "nvenc_api.h"
#include "session.h"

#define TC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Whether TC_NVENC_RIG names `word` ("no-reconfigure": the table lacks the reconfiguration
// entry; "failing": the entry answers status 1, no encode device).
[[maybe_unused]] bool rig_says(const char* word) {
  const char* rig = std::getenv("TC_NVENC_RIG");
  if (rig == nullptr)
    return false;
  const size_t n = std::strlen(word);
  for (const char* p = std::strstr(rig, word); p != nullptr; p = std::strstr(p + 1, word))
    if ((p == rig || p[-1] == ',') && (p[n] == '\0' || p[n] == ','))
      return true;
  return false;
}

}  // namespace

#ifndef TC_NVENC_NO_ENTRY
TC_EXPORT nvenc_api::Status NvEncodeAPICreateInstance(nvenc_api::FunctionList* functions) {
  if (functions == nullptr)
    return nvenc_api::kInvalidPtr;
  // The driver serves the two interface layouts this program is built for.
  const uint32_t version = functions->version;
  const bool v13 = version == nvenc_api::kFunctionListVersion13;
  const bool v7 = version == nvenc_api::kFunctionListVersion7_1;
  if (!v13 && !v7)
    return nvenc_api::kInvalidVersion;
  if (rig_says("failing"))
    return nvenc_api::kNoEncodeDevice;
  const bool reconfigure = !rig_says("no-reconfigure");
  if (v13)
    nvenc_standin::fill_functions<13>(functions, reconfigure);
  else
    nvenc_standin::fill_functions<7>(functions, reconfigure);
  return nvenc_api::kSuccess;
}
#endif
