// Driver entries a program may look up but the stand-in does not emulate: graphics interop
// (EGL images excepted, see egl_interop.cc), EGL streams, external memory and semaphores,
// arrays of its own, managed memory, module globals, stream callbacks, primary contexts and
// run-time linking. Each answers CUDA_ERROR_NOT_SUPPORTED.
// Declared without their parameter lists (this file does not see cuda.h): no caller's
// arguments are read.

namespace {
constexpr int kNotSupported = 801;  // CUDA_ERROR_NOT_SUPPORTED
}

#define TC_UNSUPPORTED(name) \
  extern "C" __attribute__((visibility("default"))) int name() { return kNotSupported; }

TC_UNSUPPORTED(cuArray3DCreate_v2)
TC_UNSUPPORTED(cuArrayDestroy)
TC_UNSUPPORTED(cuDestroyExternalMemory)
TC_UNSUPPORTED(cuDestroyExternalSemaphore)
TC_UNSUPPORTED(cuDevicePrimaryCtxGetState)
TC_UNSUPPORTED(cuDevicePrimaryCtxRelease)
TC_UNSUPPORTED(cuDevicePrimaryCtxReset)
TC_UNSUPPORTED(cuDevicePrimaryCtxRetain)
TC_UNSUPPORTED(cuDevicePrimaryCtxSetFlags)
TC_UNSUPPORTED(cuEGLStreamConsumerDisconnect)
TC_UNSUPPORTED(cuEGLStreamProducerConnect)
TC_UNSUPPORTED(cuEGLStreamProducerDisconnect)
TC_UNSUPPORTED(cuEGLStreamProducerPresentFrame)
TC_UNSUPPORTED(cuEGLStreamProducerReturnFrame)
TC_UNSUPPORTED(cuExternalMemoryGetMappedBuffer)
TC_UNSUPPORTED(cuExternalMemoryGetMappedMipmappedArray)
TC_UNSUPPORTED(cuGLGetDevices_v2)
TC_UNSUPPORTED(cuGraphicsGLRegisterImage)
TC_UNSUPPORTED(cuGraphicsMapResources)
TC_UNSUPPORTED(cuGraphicsResourceGetMappedPointer_v2)
TC_UNSUPPORTED(cuGraphicsSubResourceGetMappedArray)
TC_UNSUPPORTED(cuGraphicsUnmapResources)
TC_UNSUPPORTED(cuImportExternalMemory)
TC_UNSUPPORTED(cuImportExternalSemaphore)
TC_UNSUPPORTED(cuLinkAddData)
TC_UNSUPPORTED(cuLinkComplete)
TC_UNSUPPORTED(cuLinkCreate)
TC_UNSUPPORTED(cuLinkDestroy)
TC_UNSUPPORTED(cuMemAllocManaged)
TC_UNSUPPORTED(cuMipmappedArrayDestroy)
TC_UNSUPPORTED(cuMipmappedArrayGetLevel)
TC_UNSUPPORTED(cuModuleGetGlobal)
TC_UNSUPPORTED(cuSignalExternalSemaphoresAsync)
TC_UNSUPPORTED(cuStreamAddCallback)
TC_UNSUPPORTED(cuWaitExternalSemaphoresAsync)
