// What this program uses of the NVIDIA video decoder library, declared in our own terms. The
// in-place reconfiguration entry is looked up at run time: older drivers do not export it.
#pragma once

#include <cuda.h>

namespace nvcuvid_api {

inline constexpr const char* kLibraryName = "libnvcuvid.so.1";
inline constexpr const char* kReconfigureDecoderSymbol = "cuvidReconfigureDecoder";

// (decoder, reconfiguration record) -> CUDA status.
using ReconfigureDecoderFn = CUresult (*)(void* decoder, void* params);

}  // namespace nvcuvid_api
