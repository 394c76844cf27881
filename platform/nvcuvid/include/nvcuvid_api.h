// What this program uses of NVIDIA's video decoder library (libnvcuvid.so.1): the video parser,
// the decoder and the records they share with their callers, declared in our own terms.
//
// The driver reads and writes these records, so each has the binary layout of NVIDIA's
// published interface (x86-64 and arm64 Linux, LP64); the static_asserts at the end pin sizes
// and offsets to the published figures. Field names are ours.
//
// The library belongs to the driver, not to the toolkit, so the program resolves its entries at
// run time (Functions, load_functions) instead of linking it.
#pragma once

#include <cuda.h>

#include <cstddef>
#include <cstdint>

namespace nvcuvid_api {

inline constexpr const char* kLibraryName = "libnvcuvid.so.1";
inline constexpr const char* kReconfigureDecoderSymbol = "cuvidReconfigureDecoder";

// Codec numbers (cudaVideoCodec).
enum Codec : int32_t {
  kCodecMpeg1 = 0,
  kCodecMpeg2 = 1,
  kCodecMpeg4 = 2,
  kCodecVc1 = 3,
  kCodecH264 = 4,
  kCodecJpeg = 5,
  kCodecH264Svc = 6,
  kCodecH264Mvc = 7,
  kCodecHevc = 8,
  kCodecVp8 = 9,
  kCodecVp9 = 10,
  kCodecAv1 = 11,
};

// Chroma formats (cudaVideoChromaFormat).
enum ChromaFormat : int32_t { kChromaMonochrome = 0, kChroma420 = 1, kChroma422 = 2, kChroma444 = 3 };

// Output surface formats (cudaVideoSurfaceFormat): NV12, or P016 with samples in the top bits.
enum SurfaceFormat : int32_t { kSurfaceNv12 = 0, kSurfaceP016 = 1, kSurfaceYuv444 = 2, kSurfaceYuv444_16 = 3 };

// Deinterlacing done while a picture is mapped (cudaVideoDeinterlaceMode).
enum DeinterlaceMode : int32_t { kDeintWeave = 0, kDeintBob = 1, kDeintAdaptive = 2 };

// Creation flags (cudaVideoCreateFlags).
inline constexpr unsigned long kCreatePreferCuvid = 0x04;

// Packet flags (CUvideopacketflags).
inline constexpr unsigned long kPacketEndOfStream = 0x01;
inline constexpr unsigned long kPacketTimestamp = 0x02;
inline constexpr unsigned long kPacketDiscontinuity = 0x04;
inline constexpr unsigned long kPacketEndOfPicture = 0x08;
inline constexpr unsigned long kPacketNotifyEos = 0x10;

struct ShortRect {
  int16_t left, top, right, bottom;
};

// A sequence as the parser found it (CUVIDEOFORMAT).
struct VideoFormat {
  Codec codec;
  struct {
    uint32_t num, den;  // 0/0: unknown or variable
  } frame_rate;
  uint8_t progressive_sequence;
  uint8_t bit_depth_luma_minus8;
  uint8_t bit_depth_chroma_minus8;
  uint8_t min_num_decode_surfaces;
  uint32_t coded_width;
  uint32_t coded_height;
  struct {
    int32_t left, top, right, bottom;
  } display_area;
  ChromaFormat chroma_format;
  uint32_t bitrate;
  struct {
    int32_t x, y;
  } display_aspect_ratio;
  uint8_t signal_format_bits;  // video_format:3, full_range:1, reserved:4
  uint8_t color_primaries;
  uint8_t transfer_characteristics;
  uint8_t matrix_coefficients;
  uint32_t seqhdr_data_length;
};

// Sequence header bytes handed to the parser at creation (CUVIDEOFORMATEX).
struct VideoFormatEx {
  VideoFormat format;
  uint8_t raw_seqhdr_data[1024];
};

// Head of the picture record the parser passes to the decode callback (CUVIDPICPARAMS); the
// codec part is opaque to the program, which only hands the record to the decoder.
struct alignas(8) PictureParams {
  int32_t width_in_mbs;
  int32_t height_in_mbs;
  int32_t picture_index;
  int32_t field_picture;
  int32_t bottom_field;
  int32_t second_field;
  uint32_t bitstream_length;
  const uint8_t* bitstream;
  uint32_t slice_count;
  const uint32_t* slice_offsets;
  int32_t reference_picture;
  int32_t intra_picture;
  uint32_t reserved[30];
  uint32_t codec_specific[1024];
};

// A picture released for display (CUVIDPARSERDISPINFO).
struct ParserDisplayInfo {
  int32_t picture_index;
  int32_t progressive_frame;
  int32_t top_field_first;
  int32_t repeat_first_field;  // extra fields: 1 telecine, 2 doubling, 4 tripling, -1 unpaired
  int64_t timestamp;
};

// Return values: sequence 0 fails, 1 accepts, more raises the parser's decode surfaces;
// decode and display 0 fail, 1 or more succeed.
using SequenceCallback = int (*)(void* user, VideoFormat* format);
using DecodeCallback = int (*)(void* user, PictureParams* picture);
using DisplayCallback = int (*)(void* user, ParserDisplayInfo* info);

// Parser creation record (CUVIDPARSERPARAMS).
struct ParserParams {
  Codec codec;
  uint32_t max_decode_surfaces;
  uint32_t clock_rate;       // 0: 10 MHz
  uint32_t error_threshold;  // percent
  uint32_t max_display_delay;
  uint32_t reserved1[5];
  void* user_data;
  SequenceCallback sequence_callback;
  DecodeCallback decode_callback;
  DisplayCallback display_callback;
  void* reserved2[7];
  VideoFormatEx* ext_video_info;
};

// One unit of input (CUVIDSOURCEDATAPACKET).
struct SourcePacket {
  unsigned long flags;
  unsigned long payload_size;
  const uint8_t* payload;
  int64_t timestamp;
};

// Decoder creation record (CUVIDDECODECREATEINFO).
struct DecodeCreateInfo {
  unsigned long coded_width;
  unsigned long coded_height;
  unsigned long decode_surfaces;
  Codec codec;
  ChromaFormat chroma_format;
  unsigned long creation_flags;
  unsigned long bit_depth_minus8;
  unsigned long intra_decode_only;
  unsigned long max_width;
  unsigned long max_height;
  unsigned long reserved1;
  ShortRect display_area;
  SurfaceFormat output_format;
  DeinterlaceMode deinterlace_mode;
  unsigned long target_width;
  unsigned long target_height;
  unsigned long output_surfaces;  // pictures mapped at once
  void* context_lock;
  ShortRect target_rect;
  unsigned long reserved2[5];
};

// In-place reconfiguration record (CUVIDRECONFIGUREDECODERINFO).
struct ReconfigureInfo {
  uint32_t coded_width;
  uint32_t coded_height;
  uint32_t target_width;
  uint32_t target_height;
  uint32_t decode_surfaces;
  uint32_t reserved1[12];
  ShortRect display_area;
  ShortRect target_rect;
  uint32_t reserved2[11];
};

// Post-processing of a mapped picture (CUVIDPROCPARAMS).
struct ProcParams {
  int32_t progressive_frame;
  int32_t second_field;
  int32_t top_field_first;
  int32_t unpaired_field;
  uint32_t reserved_flags;
  uint32_t reserved_zero;
  uint64_t raw_input_dptr;
  uint32_t raw_input_pitch;
  uint32_t raw_input_format;
  uint64_t raw_output_dptr;
  uint32_t raw_output_pitch;
  uint32_t reserved1;
  CUstream output_stream;
  uint32_t reserved[46];
  void* reserved2[2];
};

// Capability query (CUVIDDECODECAPS): the codec, chroma format and depth go in, the rest out.
struct DecodeCaps {
  Codec codec;
  ChromaFormat chroma_format;
  uint32_t bit_depth_minus8;
  uint32_t reserved1[3];
  uint8_t supported;
  uint8_t nvdec_count;
  uint16_t output_format_mask;
  uint32_t max_width;
  uint32_t max_height;
  uint32_t max_mb_count;
  uint16_t min_width;
  uint16_t min_height;
  uint32_t reserved3[11];
};

using Parser = void*;
using Decoder = void*;

// The library's entries the program calls, resolved by their exported names.
struct Functions {
  CUresult (*create_video_parser)(Parser*, ParserParams*) = nullptr;          // cuvidCreateVideoParser
  CUresult (*parse_video_data)(Parser, SourcePacket*) = nullptr;              // cuvidParseVideoData
  CUresult (*destroy_video_parser)(Parser) = nullptr;                         // cuvidDestroyVideoParser
  CUresult (*get_decoder_caps)(DecodeCaps*) = nullptr;                        // cuvidGetDecoderCaps
  CUresult (*create_decoder)(Decoder*, DecodeCreateInfo*) = nullptr;          // cuvidCreateDecoder
  CUresult (*destroy_decoder)(Decoder) = nullptr;                             // cuvidDestroyDecoder
  CUresult (*decode_picture)(Decoder, PictureParams*) = nullptr;              // cuvidDecodePicture
  CUresult (*map_video_frame)(Decoder, int, unsigned long long*, unsigned int*, ProcParams*) = nullptr;  // cuvidMapVideoFrame64
  CUresult (*unmap_video_frame)(Decoder, unsigned long long) = nullptr;       // cuvidUnmapVideoFrame64
};

using ReconfigureDecoderFn = CUresult (*)(Decoder decoder, ReconfigureInfo* params);

// Layouts of NVIDIA's published interface (LP64).
static_assert(sizeof(VideoFormat) == 64);
static_assert(offsetof(VideoFormat, frame_rate) == 4 && offsetof(VideoFormat, progressive_sequence) == 12);
static_assert(offsetof(VideoFormat, min_num_decode_surfaces) == 15 && offsetof(VideoFormat, coded_width) == 16);
static_assert(offsetof(VideoFormat, display_area) == 24 && offsetof(VideoFormat, chroma_format) == 40);
static_assert(offsetof(VideoFormat, display_aspect_ratio) == 48 && offsetof(VideoFormat, seqhdr_data_length) == 60);
static_assert(sizeof(VideoFormatEx) == 1088);
static_assert(sizeof(PictureParams) == 4280);
static_assert(offsetof(PictureParams, picture_index) == 8 && offsetof(PictureParams, bitstream_length) == 24);
static_assert(offsetof(PictureParams, bitstream) == 32 && offsetof(PictureParams, slice_count) == 40);
static_assert(offsetof(PictureParams, slice_offsets) == 48 && offsetof(PictureParams, intra_picture) == 60);
static_assert(offsetof(PictureParams, codec_specific) == 184);
static_assert(sizeof(ParserDisplayInfo) == 24 && offsetof(ParserDisplayInfo, timestamp) == 16);
static_assert(sizeof(ParserParams) == 136);
static_assert(offsetof(ParserParams, max_display_delay) == 16 && offsetof(ParserParams, user_data) == 40);
static_assert(offsetof(ParserParams, sequence_callback) == 48 && offsetof(ParserParams, display_callback) == 64);
static_assert(offsetof(ParserParams, ext_video_info) == 128);
static_assert(sizeof(SourcePacket) == 32 && offsetof(SourcePacket, payload) == 16 && offsetof(SourcePacket, timestamp) == 24);
static_assert(sizeof(DecodeCreateInfo) == 176);
static_assert(offsetof(DecodeCreateInfo, codec) == 24 && offsetof(DecodeCreateInfo, creation_flags) == 32);
static_assert(offsetof(DecodeCreateInfo, max_width) == 56 && offsetof(DecodeCreateInfo, display_area) == 80);
static_assert(offsetof(DecodeCreateInfo, output_format) == 88 && offsetof(DecodeCreateInfo, deinterlace_mode) == 92);
static_assert(offsetof(DecodeCreateInfo, target_width) == 96 && offsetof(DecodeCreateInfo, output_surfaces) == 112);
static_assert(offsetof(DecodeCreateInfo, context_lock) == 120 && offsetof(DecodeCreateInfo, target_rect) == 128);
static_assert(sizeof(ReconfigureInfo) == 128);
static_assert(offsetof(ReconfigureInfo, decode_surfaces) == 16 && offsetof(ReconfigureInfo, display_area) == 68);
static_assert(offsetof(ReconfigureInfo, target_rect) == 76);
static_assert(sizeof(ProcParams) == 264);
static_assert(offsetof(ProcParams, raw_input_dptr) == 24 && offsetof(ProcParams, output_stream) == 56);
static_assert(sizeof(DecodeCaps) == 88);
static_assert(offsetof(DecodeCaps, supported) == 24 && offsetof(DecodeCaps, max_width) == 28);
static_assert(offsetof(DecodeCaps, max_mb_count) == 36 && offsetof(DecodeCaps, min_width) == 40);

}  // namespace nvcuvid_api
