// What this program uses of the NVIDIA video encoder library's C interface, declared in our own
// terms. The library reads these structures as they are, so their binary layout is the vendor's:
// sizes, offsets, enum values, GUID bytes and version words are checked against the published
// interface at the end of this file. Two layouts exist: API 13.0 (Layout<13>) and the legacy
// API 7.1 (Layout<7>); fields a layout lacks are reserved words there and stay zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvenc_api {

// The library and its one exported entry, opened at run time.
inline constexpr const char* kLibraryName = "libnvidia-encode.so.1";
inline constexpr const char* kCreateInstanceSymbol = "NvEncodeAPICreateInstance";

// Status codes (NVENCSTATUS); 0 is success.
using Status = int;
inline constexpr Status kSuccess = 0;
inline constexpr Status kNoEncodeDevice = 1;
inline constexpr Status kUnsupportedDevice = 2;
inline constexpr Status kInvalidPtr = 6;
inline constexpr Status kInvalidParam = 8;
inline constexpr Status kInvalidCall = 9;
inline constexpr Status kOutOfMemory = 10;
inline constexpr Status kEncoderNotInitialized = 11;
inline constexpr Status kUnsupportedParam = 12;
inline constexpr Status kLockBusy = 13;
inline constexpr Status kNotEnoughBuffer = 14;
inline constexpr Status kInvalidVersion = 15;
inline constexpr Status kMapFailed = 16;
inline constexpr Status kNeedMoreInput = 17;
inline constexpr Status kEncoderBusy = 18;
inline constexpr Status kGeneric = 20;
inline constexpr Status kResourceRegisterFailed = 23;
inline constexpr Status kResourceNotRegistered = 24;
inline constexpr Status kResourceNotMapped = 25;

// Version word of a structure: API major | minor << 24 | structure revision << 16 | 7 << 28, and
// bit 31 for the structures the vendor marks so.
constexpr uint32_t struct_version(uint32_t major, uint32_t minor, uint32_t revision, bool high_bit = false) {
  return major | (minor << 24) | (revision << 16) | (7u << 28) | (high_bit ? 0x80000000u : 0u);
}
constexpr uint32_t api_major(uint32_t version) { return version & 0xffu; }
constexpr uint32_t api_minor(uint32_t version) { return (version >> 24) & 0x0fu; }
constexpr uint32_t api_version(uint32_t major, uint32_t minor) { return major | (minor << 24); }

inline constexpr uint32_t kFunctionListVersion13 = struct_version(13, 0, 2);
inline constexpr uint32_t kFunctionListVersion7_1 = struct_version(7, 1, 2);

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
constexpr bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
    return false;
  for (int i = 0; i < 8; ++i)
    if (a.data4[i] != b.data4[i])
      return false;
  return true;
}
constexpr bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }

// Codecs, profiles and presets.
inline constexpr Guid kCodecH264{0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
inline constexpr Guid kCodecHevc{0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
inline constexpr Guid kCodecAv1{0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};
inline constexpr Guid kProfileAutoselect{0xbfd6f8e7, 0x233c, 0x4341, {0x8b, 0x3e, 0x48, 0x18, 0x52, 0x38, 0x03, 0xf4}};
inline constexpr Guid kH264Baseline{0x0727bcaa, 0x78c4, 0x4c83, {0x8c, 0x2f, 0xef, 0x3d, 0xff, 0x26, 0x7c, 0x6a}};
inline constexpr Guid kH264Main{0x60b5c1d4, 0x67fe, 0x4790, {0x94, 0xd5, 0xc4, 0x72, 0x6d, 0x7b, 0x6e, 0x6d}};
inline constexpr Guid kH264High{0xe7cbc309, 0x4f7a, 0x4b89, {0xaf, 0x2a, 0xd5, 0x37, 0xc9, 0x2b, 0xe3, 0x10}};
inline constexpr Guid kHevcMain{0xb514c39a, 0xb55b, 0x40fa, {0x87, 0x8f, 0xf1, 0x25, 0x3b, 0x4d, 0xfd, 0xec}};
inline constexpr Guid kHevcMain10{0xfa4d2b6c, 0x3a5b, 0x411a, {0x80, 0x18, 0x0a, 0x3f, 0x5e, 0x3c, 0x9b, 0xe5}};
inline constexpr Guid kAv1Main{0x5f2a39f5, 0xf14e, 0x4f95, {0x9a, 0x9e, 0xb7, 0x6d, 0x56, 0x8f, 0xcf, 0x97}};
inline constexpr Guid kPresetP1{0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};
inline constexpr Guid kPresetP2{0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
inline constexpr Guid kPresetP3{0x36850110, 0x3a07, 0x441f, {0x94, 0xd5, 0x36, 0x70, 0x63, 0x1f, 0x91, 0xf6}};
inline constexpr Guid kPresetP4{0x90a7b826, 0xdf06, 0x4862, {0xb9, 0xd2, 0xcd, 0x6d, 0x73, 0xa0, 0x86, 0x81}};
inline constexpr Guid kPresetP5{0x21c6e6b4, 0x297a, 0x4cba, {0x99, 0x8f, 0xb6, 0xcb, 0xde, 0x72, 0xad, 0xe3}};
inline constexpr Guid kPresetP6{0x8e75c279, 0x6299, 0x4ab6, {0x83, 0x02, 0x0b, 0x21, 0x5a, 0x33, 0x5c, 0xf5}};
inline constexpr Guid kPresetP7{0x84848c12, 0x6f71, 0x4c13, {0x93, 0x1b, 0x53, 0xe2, 0x83, 0xf5, 0x79, 0x74}};
// Legacy presets of the 7.1 interface.
inline constexpr Guid kPresetHp{0x60e4c59f, 0xe846, 0x4484, {0xa5, 0x6d, 0xcd, 0x45, 0xbe, 0x9f, 0xdd, 0xf6}};
inline constexpr Guid kPresetHq{0x34dba71d, 0xa77b, 0x4b8f, {0x9c, 0x3e, 0xb6, 0xd5, 0xda, 0x24, 0xc0, 0x12}};
inline constexpr Guid kPresetLowLatencyHp{0x67082a44, 0x4bad, 0x48fa, {0x98, 0xea, 0x93, 0x05, 0x6d, 0x15, 0x0a, 0x58}};

// Enumeration values used.
inline constexpr uint32_t kDeviceTypeCuda = 1;
inline constexpr uint32_t kBufferFormatNv12 = 0x1;
inline constexpr uint32_t kBufferFormatYuv420_10bit = 0x10000;
inline constexpr uint32_t kPicStructFrame = 1;
inline constexpr uint32_t kPicTypeP = 0, kPicTypeB = 1, kPicTypeI = 2, kPicTypeIdr = 3;
inline constexpr uint32_t kPicFlagForceIntra = 0x1, kPicFlagForceIdr = 0x2, kPicFlagOutputSpsPps = 0x4,
                          kPicFlagEos = 0x8;
inline constexpr uint32_t kMemoryHeapSysmemCached = 2;
inline constexpr uint32_t kResourceTypeCudaDevicePtr = 1;
inline constexpr uint32_t kBufferUsageInputImage = 0;
inline constexpr uint32_t kCapsNumMaxBframes = 0, kCapsWidthMax = 16, kCapsHeightMax = 17;
inline constexpr uint32_t kTuningInfoHighQuality = 1;
inline constexpr uint32_t kBitDepth8 = 8, kBitDepth10 = 10;
inline constexpr uint32_t kBframeRefModeDisabled = 0;
inline constexpr uint32_t kH264AdaptiveTransformEnable = 2;
inline constexpr uint32_t kH264FmoDisable = 2;
inline constexpr uint32_t kRcConstQp = 0, kRcVbr = 1, kRcCbr = 2;
inline constexpr uint32_t kLevelAutoselect = 0;
inline constexpr uint32_t kLevelAv1Autoselect = 24;

struct Qp {
  uint32_t inter_p, inter_b, intra;
};

// Rate control: the same 128 bytes in both layouts.
struct RcParams {
  uint32_t version;
  uint32_t rateControlMode;
  Qp constQP;
  uint32_t averageBitRate;
  uint32_t maxBitRate;
  uint32_t vbvBufferSize;
  uint32_t vbvInitialDelay;
  uint32_t flags;  // bit 0 enableMinQP, bit 1 enableMaxQP, bit 11 strictGOPTarget
  Qp minQP;
  Qp maxQP;
  Qp initialRCQP;
  uint32_t rest[13];
};
inline constexpr uint32_t kRcEnableMinQp = 1u << 0, kRcEnableMaxQp = 1u << 1, kRcStrictGopTarget = 1u << 11;

// H.264 settings: one bit word, then plain words (the same in both layouts for what is used).
struct H264Config {
  uint32_t flags;  // bit 7 disableSPSPPS, bit 12 repeatSPSPPS
  uint32_t level;
  uint32_t idrPeriod;
  uint32_t words_a[5];  // separateColourPlaneFlag .. ppsId
  uint32_t adaptiveTransformMode;
  uint32_t fmoMode;
  uint32_t words_b[5];  // bdirectMode .. intraRefreshCnt
  uint32_t maxNumRefFrames;
  uint32_t words_c[34];  // slice mode, VUI, LTR, chroma format, temporal layers
  uint32_t useBFramesAsRef;  // reserved in 7.1
  uint32_t tail[269];
  void* reserved_ptrs[64];
};
inline constexpr uint32_t kH264DisableSpsPps = 1u << 7, kH264RepeatSpsPps = 1u << 12;

struct HevcConfig {
  uint32_t level;
  uint32_t tier;
  uint32_t cu_sizes[2];
  uint32_t flags;  // bit 6 disableSPSPPS, bit 7 repeatSPSPPS, bits 11-13 pixelBitDepthMinus8 (7.1)
  uint32_t idrPeriod;
  uint32_t words_a[2];  // intra refresh period and count
  uint32_t maxNumRefFramesInDPB;
  uint32_t words_b[36];  // LTR, ids, slices, temporal layers, VUI, ltrTrustMode
  uint32_t useBFramesAsRef;
  uint32_t words_c[4];   // numRefL0, numRefL1, tfLevel, disableDeblockingFilterIDC (13.0)
  uint32_t outputBitDepth;  // 13.0; reserved in 7.1
  uint32_t inputBitDepth;   // 13.0; reserved in 7.1
  uint32_t tail[210];
  void* reserved_ptrs[64];
};
inline constexpr uint32_t kHevcDisableSpsPps = 1u << 6, kHevcRepeatSpsPps = 1u << 7;
inline constexpr uint32_t kHevcPixelBitDepthShift = 11, kHevcPixelBitDepthMask = 7u << 11;

// AV1 exists in the 13.0 layout only.
struct Av1Config {
  uint32_t level;
  uint32_t tier;
  uint32_t part_sizes[2];
  uint32_t flags;  // bit 1 enableTimingInfo, bit 4 disableSeqHdr, bit 5 repeatSeqHdr
  uint32_t idrPeriod;
  uint32_t words_a[2];
  uint32_t maxNumRefFramesInDPB;
  uint32_t words_b[13];  // tiles, colour description
  uint32_t useBFramesAsRef;
  uint32_t words_c[5];  // film grain pointer, forward and backward references
  uint32_t outputBitDepth;
  uint32_t inputBitDepth;
  uint32_t tail[234];
  void* reserved_ptrs[62];
};
inline constexpr uint32_t kAv1EnableTimingInfo = 1u << 1, kAv1DisableSeqHdr = 1u << 4, kAv1RepeatSeqHdr = 1u << 5;

union CodecConfig {
  H264Config h264;
  HevcConfig hevc;
  Av1Config av1;
  uint32_t words[448];
};

struct EncodeConfig {
  uint32_t version;
  Guid profileGUID;
  uint32_t gopLength;
  int32_t frameIntervalP;
  uint32_t monoChromeEncoding;
  uint32_t frameFieldMode;
  uint32_t mvPrecision;
  RcParams rcParams;
  CodecConfig encodeCodecConfig;
  uint32_t reserved[278];
  void* reserved_ptrs[64];
};

struct PresetConfig {
  uint32_t version;
  EncodeConfig presetCfg;
  uint32_t reserved[255];
  void* reserved_ptrs[64];
};

template <int Api>
struct InitializeParams {
  uint32_t version;
  Guid encodeGUID;
  Guid presetGUID;
  uint32_t encodeWidth;
  uint32_t encodeHeight;
  uint32_t darWidth;
  uint32_t darHeight;
  uint32_t frameRateNum;
  uint32_t frameRateDen;
  uint32_t enableEncodeAsync;
  uint32_t enablePTD;
  uint32_t flags;  // bit 0 reportSliceOffsets
  uint32_t privDataSize;
  void* privData;
  EncodeConfig* encodeConfig;
  uint32_t maxEncodeWidth;
  uint32_t maxEncodeHeight;
  uint32_t me_hint_counts[8];
  uint32_t tuningInfo;  // 13.0; reserved in 7.1
  uint32_t tail[Api == 13 ? 287 : 288];
  void* reserved_ptrs[64];
};
inline constexpr uint32_t kInitReportSliceOffsets = 1u << 0;

template <int Api>
struct ReconfigureParams {
  uint32_t version;
  InitializeParams<Api> reInitEncodeParams;
  uint32_t flags;  // bit 0 resetEncoder, bit 1 forceIDR
};
inline constexpr uint32_t kReconfigureReset = 1u << 0, kReconfigureForceIdr = 1u << 1;

struct OpenSessionParams {
  uint32_t version;
  uint32_t deviceType;
  void* device;
  void* reserved;
  uint32_t apiVersion;
  uint32_t reserved1[253];
  void* reserved_ptrs[64];
};

struct CapsParam {
  uint32_t version;
  uint32_t capsToQuery;
  uint32_t reserved[62];
};

struct SequenceParamPayload {
  uint32_t version;
  uint32_t inBufferSize;
  uint32_t spsId;
  uint32_t ppsId;
  void* spsppsBuffer;
  uint32_t* outSPSPPSPayloadSize;
  uint32_t reserved[250];
  void* reserved_ptrs[64];
};

struct RegisterResource {
  uint32_t version;
  uint32_t resourceType;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t subResourceIndex;
  void* resourceToRegister;
  void* registeredResource;
  uint32_t bufferFormat;
  uint32_t bufferUsage;
  uint32_t reserved[247];
  void* reserved_ptrs[62];
};

struct CreateBitstreamBuffer {
  uint32_t version;
  uint32_t size;
  uint32_t memoryHeap;
  uint32_t reserved;
  void* bitstreamBuffer;
  void* bitstreamBufferPtr;
  uint32_t reserved1[58];
  void* reserved_ptrs[64];
};

struct MapInputResource {
  uint32_t version;
  uint32_t subResourceIndex;
  void* inputResource;
  void* registeredResource;
  void* mappedResource;
  uint32_t mappedBufferFmt;
  uint32_t reserved[251];
  void* reserved_ptrs[63];
};

struct LockBitstream {
  uint32_t version;
  uint32_t flags;  // bit 0 doNotWait
  void* outputBitstream;
  uint32_t* sliceOffsets;
  uint32_t frameIdx;
  uint32_t hwEncodeStatus;
  uint32_t numSlices;
  uint32_t bitstreamSizeInBytes;
  uint64_t outputTimeStamp;
  uint64_t outputDuration;
  void* bitstreamBufferPtr;
  uint32_t pictureType;
  uint32_t pictureStruct;
  uint32_t reserved[240];
  void* reserved_ptrs[64];
};
inline constexpr uint32_t kLockDoNotWait = 1u << 0;

struct SeiPayload {
  uint32_t payloadSize;
  uint32_t payloadType;
  uint8_t* payload;
};

struct H264PicParams {
  uint32_t words_a[9];  // POC syntax, reference flag, intra refresh, bit fields, slice types
  uint32_t seiPayloadArrayCnt;
  SeiPayload* seiPayloadArray;
};
struct HevcPicParams {
  uint32_t words_a[14];
  uint32_t seiPayloadArrayCnt;
  uint32_t reserved;
  SeiPayload* seiPayloadArray;
};
struct Av1PicParams {
  uint32_t words_a[12];  // POC syntax .. tile pointers
  uint32_t obuPayloadArrayCnt;
  uint32_t reserved;
  SeiPayload* obuPayloadArray;
};

template <int Api>
struct PicParams {
  static constexpr size_t kCodecBytes = Api == 13 ? 1632 : 1536;
  static constexpr size_t kSize = Api == 13 ? 3360 : 3344;

  uint32_t version;
  uint32_t inputWidth;
  uint32_t inputHeight;
  uint32_t inputPitch;
  uint32_t encodePicFlags;
  uint32_t frameIdx;
  uint64_t inputTimeStamp;
  uint64_t inputDuration;
  void* inputBuffer;
  void* outputBitstream;
  void* completionEvent;
  uint32_t bufferFmt;
  uint32_t pictureStruct;
  uint32_t pictureType;
  union {
    H264PicParams h264;
    HevcPicParams hevc;
    Av1PicParams av1;
    uint64_t words[kCodecBytes / 8];
  } codecPicParams;
  uint64_t tail[(kSize - 80 - kCodecBytes) / 8];
};

// The table of entry points the library fills. The entries sit at fixed positions behind two
// 32-bit words; the library writes its whole table, so the room is generous.
enum EntrySlot : unsigned {
  kGetEncodeCaps = 7,
  kGetEncodePresetCount = 8,
  kGetEncodePresetGuids = 9,
  kGetEncodePresetConfig = 10,
  kInitializeEncoder = 11,
  kCreateBitstreamBuffer = 14,
  kDestroyBitstreamBuffer = 15,
  kEncodePicture = 16,
  kLockBitstream = 17,
  kUnlockBitstream = 18,
  kGetSequenceParams = 22,
  kMapInputResource = 25,
  kUnmapInputResource = 26,
  kDestroyEncoder = 27,
  kOpenEncodeSessionEx = 29,
  kRegisterResource = 30,
  kUnregisterResource = 31,
  kReconfigureEncoder = 32,
  kGetEncodePresetConfigEx = 39,
  kReconfigureEncoderSlot = kReconfigureEncoder,
};
inline constexpr unsigned kFunctionListEntries = 512;

struct FunctionList {
  uint32_t version;
  uint32_t reserved;
  void* entries[kFunctionListEntries];
};

using CreateInstanceFn = Status (*)(FunctionList* functions);

// Signatures of the entries, per layout.
template <int Api>
struct Calls {
  using GetEncodeCaps = Status (*)(void* encoder, Guid codec, CapsParam* caps, int* value);
  using GetEncodePresetCount = Status (*)(void* encoder, Guid codec, uint32_t* count);
  using GetEncodePresetGuids = Status (*)(void* encoder, Guid codec, Guid* guids, uint32_t capacity,
                                          uint32_t* count);
  using GetEncodePresetConfig = Status (*)(void* encoder, Guid codec, Guid preset, PresetConfig* config);
  using GetEncodePresetConfigEx = Status (*)(void* encoder, Guid codec, Guid preset, uint32_t tuning,
                                             PresetConfig* config);
  using InitializeEncoder = Status (*)(void* encoder, InitializeParams<Api>* params);
  using CreateBitstreamBufferFn = Status (*)(void* encoder, CreateBitstreamBuffer* params);
  using DestroyBitstreamBuffer = Status (*)(void* encoder, void* buffer);
  using EncodePicture = Status (*)(void* encoder, PicParams<Api>* params);
  using LockBitstreamFn = Status (*)(void* encoder, LockBitstream* params);
  using UnlockBitstream = Status (*)(void* encoder, void* buffer);
  using GetSequenceParams = Status (*)(void* encoder, SequenceParamPayload* payload);
  using MapInputResourceFn = Status (*)(void* encoder, MapInputResource* params);
  using UnmapInputResource = Status (*)(void* encoder, void* mapped);
  using DestroyEncoder = Status (*)(void* encoder);
  using OpenEncodeSessionEx = Status (*)(OpenSessionParams* params, void** encoder);
  using RegisterResourceFn = Status (*)(void* encoder, RegisterResource* params);
  using UnregisterResource = Status (*)(void* encoder, void* registered);
  using ReconfigureEncoder = Status (*)(void* encoder, ReconfigureParams<Api>* params);
};

// Version words of each structure, per layout.
template <int Api>
struct Versions;
template <>
struct Versions<13> {
  static constexpr uint32_t kApi = api_version(13, 0);
  static constexpr uint32_t kFunctionList = struct_version(13, 0, 2);
  static constexpr uint32_t kOpenSession = struct_version(13, 0, 1);
  static constexpr uint32_t kInitialize = struct_version(13, 0, 7, true);
  static constexpr uint32_t kConfig = struct_version(13, 0, 9, true);
  static constexpr uint32_t kPresetConfig = struct_version(13, 0, 5, true);
  static constexpr uint32_t kRcParams = struct_version(13, 0, 1);
  static constexpr uint32_t kCaps = struct_version(13, 0, 1);
  static constexpr uint32_t kSequenceParams = struct_version(13, 0, 1);
  static constexpr uint32_t kReconfigure = struct_version(13, 0, 2, true);
  static constexpr uint32_t kRegister = struct_version(13, 0, 5);
  static constexpr uint32_t kCreateBitstream = struct_version(13, 0, 1);
  static constexpr uint32_t kMap = struct_version(13, 0, 4);
  static constexpr uint32_t kPicParams = struct_version(13, 0, 7, true);
  static constexpr uint32_t kLockBitstream = struct_version(13, 0, 2, true);
};
template <>
struct Versions<7> {
  static constexpr uint32_t kApi = api_version(7, 1);
  static constexpr uint32_t kFunctionList = struct_version(7, 1, 2);
  static constexpr uint32_t kOpenSession = struct_version(7, 1, 1);
  static constexpr uint32_t kInitialize = struct_version(7, 1, 5, true);
  static constexpr uint32_t kConfig = struct_version(7, 1, 6, true);
  static constexpr uint32_t kPresetConfig = struct_version(7, 1, 4, true);
  static constexpr uint32_t kRcParams = struct_version(7, 1, 1);
  static constexpr uint32_t kCaps = struct_version(7, 1, 1);
  static constexpr uint32_t kSequenceParams = struct_version(7, 1, 1);
  static constexpr uint32_t kReconfigure = struct_version(7, 1, 1, true);
  static constexpr uint32_t kRegister = struct_version(7, 1, 3);
  static constexpr uint32_t kCreateBitstream = struct_version(7, 1, 1);
  static constexpr uint32_t kMap = struct_version(7, 1, 4);
  static constexpr uint32_t kPicParams = struct_version(7, 1, 4, true);
  static constexpr uint32_t kLockBitstream = struct_version(7, 1, 1);
};

}  // namespace nvenc_api

#include "nvenc_api_layout.h"
