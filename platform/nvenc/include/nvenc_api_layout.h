// The published layout of the encoder interface's structures, checked where the compiler can see
// it. 13.0 figures: NVIDIA's 13.0 interface as kept in public copies of nvEncodeAPI.h and in
// bindings generated from it; 7.1 figures: the oldest published layout found (the 9.0 header of
// FFmpeg's nv-codec-headers), whose structures have the 7.1 revisions named in Versions<7>.
#pragma once

#include <cstddef>

#include "nvenc_api.h"

namespace nvenc_api::layout_check {

static_assert(sizeof(Guid) == 16);
static_assert(kFunctionListVersion13 == 0x7002000du && kFunctionListVersion7_1 == 0x71020007u);

// Version words, both layouts.
static_assert(Versions<13>::kApi == 13 && Versions<7>::kApi == 0x01000007u);
static_assert(Versions<13>::kOpenSession == 0x7001000du && Versions<7>::kOpenSession == 0x71010007u);
static_assert(Versions<13>::kInitialize == 0xf007000du && Versions<7>::kInitialize == 0xf1050007u);
static_assert(Versions<13>::kConfig == 0xf009000du && Versions<7>::kConfig == 0xf1060007u);
static_assert(Versions<13>::kPresetConfig == 0xf005000du && Versions<7>::kPresetConfig == 0xf1040007u);
static_assert(Versions<13>::kRcParams == 0x7001000du && Versions<7>::kRcParams == 0x71010007u);
static_assert(Versions<13>::kReconfigure == 0xf002000du && Versions<7>::kReconfigure == 0xf1010007u);
static_assert(Versions<13>::kRegister == 0x7005000du && Versions<7>::kRegister == 0x71030007u);
static_assert(Versions<13>::kCreateBitstream == 0x7001000du && Versions<7>::kCreateBitstream == 0x71010007u);
static_assert(Versions<13>::kMap == 0x7004000du && Versions<7>::kMap == 0x71040007u);
static_assert(Versions<13>::kPicParams == 0xf007000du && Versions<7>::kPicParams == 0xf1040007u);
static_assert(Versions<13>::kLockBitstream == 0xf002000du && Versions<7>::kLockBitstream == 0x71010007u);

// Structures shared by both layouts.
static_assert(sizeof(RcParams) == 128 && offsetof(RcParams, maxBitRate) == 24 &&
              offsetof(RcParams, vbvBufferSize) == 28 && offsetof(RcParams, minQP) == 40 &&
              offsetof(RcParams, maxQP) == 52 && offsetof(RcParams, averageBitRate) == 20);
static_assert(sizeof(H264Config) == 1792 && offsetof(H264Config, level) == 4 &&
              offsetof(H264Config, idrPeriod) == 8 && offsetof(H264Config, adaptiveTransformMode) == 32 &&
              offsetof(H264Config, fmoMode) == 36 && offsetof(H264Config, maxNumRefFrames) == 60 &&
              offsetof(H264Config, useBFramesAsRef) == 200 && offsetof(H264Config, reserved_ptrs) == 1280);
static_assert(sizeof(HevcConfig) == 1560 && offsetof(HevcConfig, idrPeriod) == 20 &&
              offsetof(HevcConfig, maxNumRefFramesInDPB) == 32 && offsetof(HevcConfig, useBFramesAsRef) == 180 &&
              offsetof(HevcConfig, outputBitDepth) == 200 && offsetof(HevcConfig, inputBitDepth) == 204 &&
              offsetof(HevcConfig, reserved_ptrs) == 1048);
static_assert(sizeof(Av1Config) == 1552 && offsetof(Av1Config, idrPeriod) == 20 &&
              offsetof(Av1Config, maxNumRefFramesInDPB) == 32 && offsetof(Av1Config, useBFramesAsRef) == 88 &&
              offsetof(Av1Config, reserved_ptrs) == 1056);
static_assert(sizeof(CodecConfig) == 1792);
static_assert(sizeof(EncodeConfig) == 3584 && offsetof(EncodeConfig, profileGUID) == 4 &&
              offsetof(EncodeConfig, gopLength) == 20 && offsetof(EncodeConfig, frameIntervalP) == 24 &&
              offsetof(EncodeConfig, rcParams) == 40 && offsetof(EncodeConfig, encodeCodecConfig) == 168);
static_assert(sizeof(PresetConfig) == 5128 && offsetof(PresetConfig, presetCfg) == 8);
static_assert(sizeof(OpenSessionParams) == 1552 && offsetof(OpenSessionParams, device) == 8 &&
              offsetof(OpenSessionParams, apiVersion) == 24);
static_assert(sizeof(CapsParam) == 256);
static_assert(sizeof(SequenceParamPayload) == 1544 && offsetof(SequenceParamPayload, spsppsBuffer) == 16 &&
              offsetof(SequenceParamPayload, outSPSPPSPayloadSize) == 24);
static_assert(sizeof(RegisterResource) == 1536 && offsetof(RegisterResource, resourceToRegister) == 24 &&
              offsetof(RegisterResource, registeredResource) == 32 && offsetof(RegisterResource, bufferFormat) == 40);
static_assert(sizeof(CreateBitstreamBuffer) == 776 && offsetof(CreateBitstreamBuffer, bitstreamBuffer) == 16);
static_assert(sizeof(MapInputResource) == 1544 && offsetof(MapInputResource, registeredResource) == 16 &&
              offsetof(MapInputResource, mappedResource) == 24 && offsetof(MapInputResource, mappedBufferFmt) == 32);
static_assert(sizeof(LockBitstream) == 1544 && offsetof(LockBitstream, outputBitstream) == 8 &&
              offsetof(LockBitstream, bitstreamSizeInBytes) == 36 && offsetof(LockBitstream, outputTimeStamp) == 40 &&
              offsetof(LockBitstream, bitstreamBufferPtr) == 56 && offsetof(LockBitstream, pictureType) == 64);
static_assert(sizeof(SeiPayload) == 16 && offsetof(SeiPayload, payload) == 8);
static_assert(offsetof(H264PicParams, seiPayloadArrayCnt) == 36 && offsetof(H264PicParams, seiPayloadArray) == 40);
static_assert(offsetof(HevcPicParams, seiPayloadArrayCnt) == 56 && offsetof(HevcPicParams, seiPayloadArray) == 64);
static_assert(offsetof(FunctionList, entries) == 8);

// Structures whose size differs between the layouts.
static_assert(sizeof(InitializeParams<13>) == 1800 && sizeof(InitializeParams<7>) == 1808);
static_assert(offsetof(InitializeParams<13>, encodeWidth) == 36 && offsetof(InitializeParams<13>, enablePTD) == 64 &&
              offsetof(InitializeParams<13>, privData) == 80 && offsetof(InitializeParams<13>, encodeConfig) == 88 &&
              offsetof(InitializeParams<13>, maxEncodeWidth) == 96 && offsetof(InitializeParams<13>, tuningInfo) == 136);
static_assert(offsetof(InitializeParams<7>, encodeConfig) == 88 && offsetof(InitializeParams<7>, maxEncodeHeight) == 100);
static_assert(offsetof(ReconfigureParams<13>, reInitEncodeParams) == 8 && sizeof(ReconfigureParams<13>) == 1816);
static_assert(offsetof(ReconfigureParams<7>, reInitEncodeParams) == 8 && sizeof(ReconfigureParams<7>) == 1824);
static_assert(sizeof(PicParams<13>) == 3360 && sizeof(PicParams<7>) == 3344);
static_assert(offsetof(PicParams<13>, inputTimeStamp) == 24 && offsetof(PicParams<13>, inputBuffer) == 40 &&
              offsetof(PicParams<13>, outputBitstream) == 48 && offsetof(PicParams<13>, bufferFmt) == 64 &&
              offsetof(PicParams<13>, pictureType) == 72 && offsetof(PicParams<13>, codecPicParams) == 80);
static_assert(offsetof(PicParams<7>, codecPicParams) == 80 && offsetof(PicParams<7>, encodePicFlags) == 16);

}  // namespace nvenc_api::layout_check
