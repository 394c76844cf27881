// NVIDIA's JPEG library, opened once per process by name; see nvjpeg_api::kLibraryName.
#pragma once

#include "nvjpeg_api.h"

struct NvjpegFunctions {
  decltype(&nvjpegCreateSimple) create_simple;
  decltype(&nvjpegDestroy) destroy;
  decltype(&nvjpegEncoderStateCreate) state_create;
  decltype(&nvjpegEncoderStateDestroy) state_destroy;
  decltype(&nvjpegEncoderParamsCreate) params_create;
  decltype(&nvjpegEncoderParamsDestroy) params_destroy;
  decltype(&nvjpegEncoderParamsSetQuality) set_quality;
  decltype(&nvjpegEncoderParamsSetSamplingFactors) set_sampling_factors;
  decltype(&nvjpegEncoderParamsSetEncoding) set_encoding;
  decltype(&nvjpegEncode) encode;
  decltype(&nvjpegEncodeRetrieveBitstream) retrieve_bitstream;
};

// The entries, or null (after logging what is missing) when the library cannot be used.
const NvjpegFunctions* nvjpeg_functions();
