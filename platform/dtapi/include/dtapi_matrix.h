// The card kit's SDI side: video standards, input status and the matrix frame scheduler.
// Included by dtapi.h; include that one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Dtapi {

class DtDevice;

// Video standard numbers.
struct VidStd {
  enum : int {
    NONE = -1,
    S2160P50 = 50,
    S2160P50B = 51,
    S2160P59_94 = 52,
    S2160P59_94B = 53,
    S2160P60 = 54,
    S2160P60B = 55,
    S1080P50 = 56,
    S1080P50B = 57,
    S1080P59_94 = 58,
    S1080P59_94B = 59,
    S1080P60 = 60,
    S1080P60B = 61,
    S2160P23_98 = 62,
    S2160P24 = 63,
    S2160P25 = 64,
    S2160P29_97 = 65,
    S2160P30 = 66,
    S1080I50 = 67,
    S1080I59_94 = 68,
    S1080I60 = 69,
    S1080P23_98 = 70,
    S1080P24 = 71,
    S1080P25 = 72,
    S1080P29_97 = 73,
    S1080P30 = 74,
    S1080PSF23_98 = 75,
    S1080PSF24 = 76,
    S1080PSF25 = 77,
    S1080PSF29_97 = 78,
    S1080PSF30 = 79,
    S720P23_98 = 80,
    S720P24 = 81,
    S720P25 = 82,
    S720P29_97 = 83,
    S720P30 = 84,
    S720P50 = 85,
    S720P59_94 = 86,
    S720P60 = 87,
    S525I59_94 = 88,
    S625I50 = 89,
  };
};

enum DtMxPixelFormat : int { DT_PXFMT_UYVY422 = 0, DT_PXFMT_V210 = 16 };

struct GenlockState {
  enum : int { NO_REF = 1, LOCKING = 2, LOCKED = 3, INVALID = 4 };
};

// Status of a frame handed to the matrix callback.
struct FrameStatus {
  enum : int {
    OK = 0,
    SKIPPED = 1,
    DISABLED = 2,
    DUPLICATE = 3,
    LATE = 4,
    NO_SIGNAL = 5,
    WRONG_VIDSTD = 6,
    DISCONNECTED = 7,
    INTERNAL = 8,
    INVALID = 9,
  };
};

struct AncArea {
  enum : int { VANC = 4 };
};

struct AudioServiceType {
  enum : int { NONE = 0, MONO = 1, STEREO = 3, SURROUND_5_1 = 4 };
};

struct DtFractionInt {
  int num = 0;
  int den = 1;
};

// A video standard and its variant (0 for all standards used here).
struct DtVideoStandard {
  int vidstd = VidStd::NONE;
  int variant = 0;
};

// What DtAvInputStatus::DetectVidStd found on an input.
struct DtDetVidStd {
  int vidstd = VidStd::NONE;
  int link_std = -1;
};

// Geometry and timing of a video standard.
struct DtVidStdInfo {
  int vidstd = VidStd::NONE;
  int link_std = -1;
  int width = 0;          // active pixels per line
  int height = 0;         // active lines per frame
  int field1_lines = 0;   // active lines of field 1 (all lines when progressive)
  int field2_lines = 0;   // active lines of field 2 (0 when progressive)
  bool interlaced = false;
  bool hd = false;        // not SD
  DtFractionInt frame_rate;
  double fps = 0.0;
};

// ---- Free functions ---------------------------------------------------------------------

// Kit name of a video standard ("DTAPI_VIDSTD_1080I50"); "DTAPI_VIDSTD_UNKNOWN" otherwise.
const char* DtapiVidStd2Str(int vidstd);
// I/O standard value and subvalue that carry a video standard.
DtResult DtapiVidStd2IoStd(DtVideoStandard standard, int& value, int& subvalue);
DtResult DtapiVidStd2IoStd(int vidstd, int link_std, int& value, int& subvalue);
DtResult DtapiGetVidStdInfo(int vidstd, int link_std, DtVidStdInfo& info);

// ---- Input status -----------------------------------------------------------------------

class DtAvInputStatus {
 public:
  DtAvInputStatus();
  ~DtAvInputStatus();
  DtAvInputStatus(const DtAvInputStatus&) = delete;
  DtAvInputStatus& operator=(const DtAvInputStatus&) = delete;

  DtResult AttachToPort(DtDevice* device, int port);
  DtResult Detach();
  // vidstd -1: no standard detected yet.
  DtResult DetectVidStd(DtDetVidStd& detected);

 private:
  DtDevice* device_ = nullptr;
  int port_ = 0;
};

// ---- Matrix video properties and ports ----------------------------------------------------

class DtMxVideoProps {
 public:
  // False for an unknown standard or pixel format.
  bool InitEx(DtVideoStandard standard, DtMxPixelFormat pixel_format);
  bool IsInterlaced() const { return interlaced; }
  bool IsSd() const { return sd; }

  bool interlaced = false;
  bool sd = false;
  int width = 0;
  int height = 0;
  DtFractionInt fps;
  DtMxPixelFormat pixel_format = DT_PXFMT_UYVY422;
  DtVideoStandard standard;
};

// A logical matrix port made of physical card ports.
class DtMxPort {
 public:
  DtMxPort() = default;
  DtMxPort(DtVideoStandard standard, int link_std = -1);
  DtMxPort(int vidstd, int link_std);

  DtResult AddPhysicalPort(DtDevice* device, int port, int part = 0, int pixel_offset = 0);

  struct Physical {
    DtDevice* device = nullptr;
    int port = 0;
    int part = 0;
    int pixel_offset = 0;
  };
  DtVideoStandard standard;
  int link_std = -1;
  std::vector<Physical> physical;
};

// ---- Row configuration ------------------------------------------------------------------

struct DtMxVideoConfig {
  // Row video options, in this order.
  int transfer = 1;
  int start_line = -1;
  int scaling = 1;
  int num_lines = -1;
  int field_order = 1;
  int line_align = 8;
  DtMxPixelFormat pixel_format = DT_PXFMT_UYVY422;
};

struct DtMxAudioConfig {
  int index = -1;  // 0-based channel, -1 for the row's own audio settings
  bool enable = false;
  int sample_format = 0;
  int data_mode = 0;  // 1: the channel carries non-PCM data
};

struct DtMxSdiObjConfig {
  bool enable = false;
  int mode = 0;
};

struct DtMxAuxDataConfig {
  static constexpr int kObjAnc = 0;       // ancillary packets
  static constexpr int kObjTeletext = 4;  // OP-47 / WST teletext
  static constexpr int kNumObjs = 5;

  bool enable_history = false;
  int reserved = 0;
  DtMxSdiObjConfig objs[kNumObjs];
  bool insert_vanc = false;
};

struct DtMxRowConfig {
  bool enable = false;
  int buffer_frames = 0;

  struct Video {
    bool enable = false;
    DtMxVideoConfig config;
  } video;

  struct Audio {
    bool enable = false;
    DtMxAudioConfig row;                    // the row's own audio settings
    std::vector<DtMxAudioConfig> channels;  // one entry per carried channel
  } audio;

  struct AuxData {
    bool enable = false;
    DtMxAuxDataConfig config;
  } aux;
};

// ---- Frames handed to the callback --------------------------------------------------------

struct DtMxVideoPlaneBuf {
  uint8_t* buf = nullptr;
  int buf_size = 0;
  int pitch = 0;      // bytes from one line to the next
  int line_size = 0;  // bytes of picture data per line
  int num_lines = 0;
};

struct DtMxVideoBuf {
  static constexpr int kMaxPlanes = 3;
  int width = 0;
  int height = 0;
  int num_planes = 0;
  DtMxVideoPlaneBuf planes[kMaxPlanes];
};

class DtMxAudioChannelStatus {
 public:
  // The sample rate the AES channel status announces; NOT_SUPPORTED when it gives none.
  DtResult GetSampleRate(int& rate) const;

  uint8_t bytes[24] = {};
};

struct DtMxAudioChannel {
  int index = 0;          // 0-based
  bool valid = false;
  int capacity = 0;       // samples the buffer holds
  int num_valid = 0;      // samples filled
  int32_t* buf = nullptr; // 4-byte samples
  int service = 0;        // index of the audio service it belongs to
  DtMxAudioChannelStatus status;
};

struct DtMxAudioService {
  bool enable = false;
  int sample_rate = 48000;
  std::vector<int> channels;  // 0-based channel indices
  int bit_depth = 24;
  bool data = false;
  int service_type = AudioServiceType::NONE;
};

class DtMxAudioData {
 public:
  // Every frame's tables have these sizes: channels by 0-based index, services by index.
  static constexpr int kMaxChannels = 16;
  static constexpr int kMaxServices = 8;

  // Fills every channel's AES channel status from its service.
  DtResult InitChannelStatus();

  std::vector<DtMxAudioChannel> channels;
  std::vector<DtMxAudioService> services;
};

class DtMxAncPacket {
 public:
  DtMxAncPacket() = default;
  DtMxAncPacket(const DtMxAncPacket&) = default;
  DtMxAncPacket& operator=(const DtMxAncPacket&) = default;
  virtual ~DtMxAncPacket() = default;

  int did = 0;
  int sdid = 0;
  int line = 0;
  int line_pos = 0;  // follows the line number: where in the line the packet sits
  int num_words = 0; // user data words
  uint16_t* words = nullptr;
  int checksum = 0;
};

struct DtMxTeletextPacket {
  int line = 0;
  uint8_t data[42] = {};
};

class DtMxFrame {
 public:
  DtMxFrame();
  ~DtMxFrame();
  DtMxFrame(const DtMxFrame&) = delete;
  DtMxFrame& operator=(const DtMxFrame&) = delete;

  // Adds a packet to the frame (playout).
  DtResult AncAddPacket(const DtMxAncPacket& packet, int area, int stream, int link);
  // Copies the frame's packets of DID/SDID into `packets` (room for `count`); with null
  // `packets` only counts them into `count`.
  DtResult AncGetPacket(int did, int sdid, DtMxAncPacket* packets, int& count, int area, int stream,
                        int link, int line, int index);

  int status = FrameStatus::OK;
  int vidstd = VidStd::NONE;
  int64_t frame_number = 0;
  void* user = nullptr;  // the kit's per-frame context, null when none
  bool rt_valid = false;
  bool sdi_time_valid = false;
  int64_t sdi_time = 0;
  int64_t time_of_day = 0;
  bool video_valid = false;
  bool audio_valid = false;
  DtMxVideoBuf video[2];  // field 1, field 2
  DtMxAudioData audio;
  bool teletext_valid = false;
  std::vector<DtMxTeletextPacket> teletext;
  uint64_t counters[3] = {};

  struct Anc {
    DtMxAncPacket packet;
    std::vector<uint16_t> words;
    int area = 0;
    int stream = 0;
  };
  std::vector<Anc> anc;
};

struct DtMxRowData {
  std::vector<DtMxFrame*> frames;  // frames of this callback
  std::vector<DtMxFrame*> history; // earlier frames, most recent first
};

struct DtMxData {
  int num_skipped = 0;  // frames the scheduler skipped before this callback
  std::vector<DtMxRowData> rows;
};

using DtMxCbFunc = void (*)(DtMxData* data, void* opaque);

// ---- Matrix frame scheduler ---------------------------------------------------------------

class DtMxProcess {
 public:
  DtMxProcess();
  ~DtMxProcess();
  DtMxProcess(const DtMxProcess&) = delete;
  DtMxProcess& operator=(const DtMxProcess&) = delete;

  DtResult AttachRowToOutput(int row, const DtMxPort& port, int option = 0);
  DtResult AttachRowToInput(int row, const DtMxPort& port);
  DtResult SetRowConfig(int row, const DtMxRowConfig& config);
  // Default end-to-end delay in frames and in seconds.
  DtResult GetDefEndToEndDelay(int& frames, double& seconds);
  DtResult SetEndToEndDelay(int frames);
  DtResult AddMatrixCbFunc(DtMxCbFunc func, void* opaque);
  DtResult Start();
  DtResult Stop();
  bool IsStarted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Dtapi
