// Stand-in for the NVIDIA video decoder library. Built in variants (see README.md); the
// reconfiguration entry exists only where the variant exports it.
#include <cuda.h>

#define TC_EXPORT extern "C" __attribute__((visibility("default")))

#if TC_CUVID_HAS_RECONFIGURE
// No decoder can be created through this stand-in yet, so every handle is unknown to it.
TC_EXPORT CUresult cuvidReconfigureDecoder(void* decoder, void* params) {
  return decoder == nullptr || params == nullptr ? CUDA_ERROR_INVALID_VALUE : CUDA_ERROR_INVALID_HANDLE;
}
#endif

// Present in every variant so the library is never empty.
TC_EXPORT int tc_standin_cuvid_variant() { return TC_CUVID_HAS_RECONFIGURE; }
