// What differs between the two builds of module "nvenc": the NVENC interface version it is
// compiled against (TC_NVENC_API 13 for NVENC 13.0, 7 for the legacy NVENC 7.1 build).
#pragma once

#include <cstdint>

#include "nvenc_api.h"

#if !defined(TC_NVENC_API) || (TC_NVENC_API != 13 && TC_NVENC_API != 7)
#error "TC_NVENC_API must be 13 or 7"
#endif

inline constexpr bool api13_build = TC_NVENC_API == 13;
inline constexpr bool legacy_api_build = !api13_build;

inline constexpr int kNvencApiMajor = api13_build ? 13 : 7;
inline constexpr int kNvencApiMinor = api13_build ? 0 : 1;
inline constexpr uint32_t kFunctionListVersion =
    api13_build ? nvenc_api::kFunctionListVersion13 : nvenc_api::kFunctionListVersion7_1;
