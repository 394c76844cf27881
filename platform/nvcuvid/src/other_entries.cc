// Entries of the decoder library that programs look up but this stand-in does not emulate
// (FFmpeg's loader refuses a library that lacks any of them): the video source, which reads
// files itself, answers CUDA_ERROR_NOT_SUPPORTED; context locks are plain mutexes; the decode
// status of a picture is always "done".
#include <mutex>
#include <new>

#include "standin.h"

namespace {

struct ContextLock {
  std::mutex mutex;
};

constexpr int kDecodeStatusSuccess = 2;

}  // namespace

TC_EXPORT CUresult cuvidCreateVideoSource(void**, const char*, void*) { return CUDA_ERROR_NOT_SUPPORTED; }
TC_EXPORT CUresult cuvidCreateVideoSourceW(void**, const wchar_t*, void*) { return CUDA_ERROR_NOT_SUPPORTED; }
TC_EXPORT CUresult cuvidDestroyVideoSource(void*) { return CUDA_ERROR_NOT_SUPPORTED; }
TC_EXPORT CUresult cuvidSetVideoSourceState(void*, int) { return CUDA_ERROR_NOT_SUPPORTED; }
TC_EXPORT int cuvidGetVideoSourceState(void*) { return -1; }
TC_EXPORT CUresult cuvidGetSourceVideoFormat(void*, void*, unsigned int) { return CUDA_ERROR_NOT_SUPPORTED; }
TC_EXPORT CUresult cuvidGetSourceAudioFormat(void*, void*, unsigned int) { return CUDA_ERROR_NOT_SUPPORTED; }

TC_EXPORT CUresult cuvidCtxLockCreate(void** lock, CUcontext) {
  if (lock == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  *lock = new (std::nothrow) ContextLock();
  return *lock != nullptr ? CUDA_SUCCESS : CUDA_ERROR_OUT_OF_MEMORY;
}
TC_EXPORT CUresult cuvidCtxLockDestroy(void* lock) {
  delete static_cast<ContextLock*>(lock);
  return CUDA_SUCCESS;
}
TC_EXPORT CUresult cuvidCtxLock(void* lock, unsigned int) {
  if (lock == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  static_cast<ContextLock*>(lock)->mutex.lock();
  return CUDA_SUCCESS;
}
TC_EXPORT CUresult cuvidCtxUnlock(void* lock, unsigned int) {
  if (lock == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  static_cast<ContextLock*>(lock)->mutex.unlock();
  return CUDA_SUCCESS;
}

TC_EXPORT CUresult cuvidGetDecodeStatus(void* decoder, int, int* status) {
  if (CUresult f = cuvid_standin::enter("cuvidGetDecodeStatus"))
    return f;
  if (decoder == nullptr || status == nullptr)
    return CUDA_ERROR_INVALID_VALUE;
  *status = kDecodeStatusSuccess;  // the record's first word
  return CUDA_SUCCESS;
}
