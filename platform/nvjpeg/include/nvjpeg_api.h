// What the thumbnailer uses of NVIDIA's JPEG library, declared in our own terms. The entry
// names, argument order, status and enum values and the one record the library reads (the
// image planes) follow NVIDIA's published interface; the static_asserts pin the layout.
#pragma once

#include <cuda.h>

#include <cstddef>

namespace nvjpeg_api {

// The library comes with the CUDA toolkit's redistributables, not the driver: resolved at run
// time by name, so a machine without it still loads the transcoder and refuses thumbnailers.
inline constexpr const char* kLibraryName = "libnvjpeg.so.13";

// nvjpegStatus_t
enum Status : int {
  kSuccess = 0,
  kNotInitialized = 1,
  kInvalidParameter = 2,
  kBadJpeg = 3,
  kJpegNotSupported = 4,
  kAllocatorFailure = 5,
  kExecutionFailed = 6,
  kArchMismatch = 7,
  kInternalError = 8,
  kImplementationNotSupported = 9,
};

inline constexpr int kChroma420 = 2;          // NVJPEG_CSS_420
inline constexpr int kInputNv12 = 8;          // NVJPEG_INPUT_NV12: luma plane, then Cb/Cr pairs
inline constexpr int kEncodingBaseline = 0xc0;  // NVJPEG_ENCODING_BASELINE_DCT
inline constexpr int kMaxComponents = 4;
inline constexpr int kMaxDimension = 65535;   // a JPEG frame header holds 16-bit sizes

// nvjpegImage_t: a device pointer and row pitch per plane.
struct Image {
  unsigned char* channel[kMaxComponents];
  size_t pitch[kMaxComponents];
};
static_assert(sizeof(Image) == 64, "nvjpegImage_t is 64 bytes on LP64");
static_assert(offsetof(Image, pitch) == 32, "nvjpegImage_t pitches follow the four pointers");

struct HandleRecord;
struct EncoderStateRecord;
struct EncoderParamsRecord;
using Handle = HandleRecord*;
using EncoderState = EncoderStateRecord*;
using EncoderParams = EncoderParamsRecord*;

}  // namespace nvjpeg_api

extern "C" {
nvjpeg_api::Status nvjpegCreateSimple(nvjpeg_api::Handle* handle);
nvjpeg_api::Status nvjpegDestroy(nvjpeg_api::Handle handle);
nvjpeg_api::Status nvjpegEncoderStateCreate(nvjpeg_api::Handle handle, nvjpeg_api::EncoderState* state,
                                            CUstream stream);
nvjpeg_api::Status nvjpegEncoderStateDestroy(nvjpeg_api::EncoderState state);
nvjpeg_api::Status nvjpegEncoderParamsCreate(nvjpeg_api::Handle handle, nvjpeg_api::EncoderParams* params,
                                             CUstream stream);
nvjpeg_api::Status nvjpegEncoderParamsDestroy(nvjpeg_api::EncoderParams params);
nvjpeg_api::Status nvjpegEncoderParamsSetQuality(nvjpeg_api::EncoderParams params, int quality, CUstream stream);
nvjpeg_api::Status nvjpegEncoderParamsSetSamplingFactors(nvjpeg_api::EncoderParams params, int chroma_subsampling,
                                                         CUstream stream);
nvjpeg_api::Status nvjpegEncoderParamsSetEncoding(nvjpeg_api::EncoderParams params, int encoding, CUstream stream);
nvjpeg_api::Status nvjpegEncode(nvjpeg_api::Handle handle, nvjpeg_api::EncoderState state,
                                nvjpeg_api::EncoderParams params, const nvjpeg_api::Image* source,
                                int chroma_subsampling, int input_format, int width, int height, CUstream stream);
// With `data` null only *length is set; otherwise *length must hold the whole bitstream.
nvjpeg_api::Status nvjpegEncodeRetrieveBitstream(nvjpeg_api::Handle handle, nvjpeg_api::EncoderState state,
                                                 unsigned char* data, size_t* length, CUstream stream);
}
