// Driver entries that programs built on FFmpeg's CUDA loader look up (the loader refuses a driver
// that lacks any of them): device attributes, the asynchronous forms of the copies, events and
// limits, which act at once like the rest of the stand-in. Interop with graphics, external
// memory and run-time linking are not emulated and answer CUDA_ERROR_NOT_SUPPORTED.
#include <cstring>

#include "standin_state.h"

namespace standin {

namespace {

CUresult valid_device(CUdevice dev) {
  int count = 0;
  if (CUresult r = cuDeviceGetCount(&count))
    return r;
  return dev >= 0 && dev < count ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
}

// What the emulated GPU reports: a compute capability 8.6 part with the usual limits.
int attribute_value(CUdevice_attribute attr) {
  switch (attr) {
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: return 64;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: return 2147483647;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y: return 65535;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: return 65535;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: return 32;
    case CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT: return 512;
    case CU_DEVICE_ATTRIBUTE_TEXTURE_PITCH_ALIGNMENT: return 32;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: return 16;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: return 8;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: return 6;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_WIDTH: return 131072;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_HEIGHT: return 65000;
    case CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_LINEAR_PITCH: return 2097120;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING: return 1;
    default: return 0;
  }
}

}  // namespace

}  // namespace standin

using namespace standin;

extern "C" {

CUresult CUDAAPI cuDeviceGetAttribute(int* value, CUdevice_attribute attr, CUdevice dev) {
  if (CUresult f = enter("cuDeviceGetAttribute"))
    return f;
  if (CUresult v = valid_device(dev))
    return v;
  if (value == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  *value = attribute_value(attr);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
  if (CUresult v = valid_device(dev))
    return v;
  if (major == nullptr || minor == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  *major = attribute_value(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
  *minor = attribute_value(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxSetLimit(CUlimit, size_t) { return enter("cuCtxSetLimit"); }

CUresult CUDAAPI cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes) {
  return copy_1d(CU_MEMORYTYPE_DEVICE, nullptr, src, CU_MEMORYTYPE_DEVICE, nullptr, dst, bytes);
}
CUresult CUDAAPI cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream) {
  return cuMemcpyDtoD_v2(dst, src, bytes);
}
CUresult CUDAAPI cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t bytes, CUstream) {
  return cuMemcpyDtoH_v2(dst, src, bytes);
}
CUresult CUDAAPI cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t bytes, CUstream) {
  return cuMemcpyHtoD_v2(dst, src, bytes);
}
// With unified addressing the copy's direction follows from the addresses: all are device ones.
CUresult CUDAAPI cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t bytes) { return cuMemcpyDtoD_v2(dst, src, bytes); }
CUresult CUDAAPI cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream) {
  return cuMemcpyDtoD_v2(dst, src, bytes);
}
CUresult CUDAAPI cuMemsetD8Async(CUdeviceptr dst, unsigned char value, size_t count, CUstream) {
  return cuMemsetD8_v2(dst, value, count);
}

CUresult CUDAAPI cuStreamQuery(CUstream) { return enter("cuStreamQuery"); }

// Work is done when it is issued, so an event is always complete.
CUresult CUDAAPI cuEventCreate(CUevent* event, unsigned int) {
  if (CUresult f = enter("cuEventCreate"))
    return f;
  if (event == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  static int token;
  *event = reinterpret_cast<CUevent>(&token);
  return CUDA_SUCCESS;
}
CUresult CUDAAPI cuEventDestroy_v2(CUevent) { return CUDA_SUCCESS; }
CUresult CUDAAPI cuEventRecord(CUevent, CUstream) { return enter("cuEventRecord"); }
CUresult CUDAAPI cuEventQuery(CUevent) { return CUDA_SUCCESS; }
CUresult CUDAAPI cuEventSynchronize(CUevent) { return CUDA_SUCCESS; }

}  // extern "C"
