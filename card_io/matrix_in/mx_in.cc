#include "mx_in.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "frame_status.h"
#include "mx_in_atoms.h"
#include "nif/binary.h"
#include "sdi_port.h"

using namespace Dtapi;

namespace {

constexpr int64_t kDetectPauseUs = 50000;
constexpr uint64_t kCsvFileUs = 600000000;  // a new CSV file every 10 minutes
constexpr uint32_t kAllLost = 0xFFFFFFFFu;
constexpr int kTeletextField1Last = 22;
constexpr int kField2LineOffset = 313;

// Step offsets added to the kit's code so the host can tell which step failed.
constexpr DtResult kStepIoDir = 4096;
constexpr DtResult kStepDetect = 8192;
constexpr DtResult kStepIoStdLookup = 12288;
constexpr DtResult kStepIoStd = 16384;
constexpr DtResult kStepPort = 20480;
constexpr DtResult kStepRow = 24576;
constexpr DtResult kStepStdInfo = 28672;
constexpr DtResult kStepRowConfig = 32768;
constexpr DtResult kStepCallback = 36864;

struct AncKind {
  ERL_NIF_TERM* atom;
  int did;
  int sdid;
};
const AncKind kAncKinds[] = {{&atm_scte104, 0x41, 0x07}, {&atm_eia708b, 0x61, 0x01}, {&atm_eia608, 0x61, 0x02},
                             {&atm_op47sdp, 0x43, 0x02}, {&atm_op47mp, 0x43, 0x03}};

std::mutex csv_mutex;
std::string csv_dir;

ERL_NIF_TERM pixel_format_atom(int format) {
  switch (format) {
    case DT_PXFMT_UYVY422: return atm_uyvy422;
    case DT_PXFMT_V210: return atm_v210;
    default: return atm_unknown;
  }
}

bool is_sd(int vidstd) { return vidstd == VidStd::S625I50 || vidstd == VidStd::S525I59_94; }

// Bytes from one line to the next of a plane.
size_t stride(const DtMxVideoPlaneBuf& p) { return static_cast<size_t>(std::max(p.pitch > 0 ? p.pitch : p.line_size, 0)); }

// Appends line j of a plane as `len` bytes, zero-filled past what the plane holds per line.
unsigned char* put_line(unsigned char* dst, const DtMxVideoPlaneBuf& p, int j, size_t len) {
  const size_t n = std::min(len, stride(p));
  std::memcpy(dst, p.buf + static_cast<size_t>(j) * stride(p), n);
  std::memset(dst + n, 0, len - n);
  return dst + len;
}

}  // namespace

void csv_directory_set(const std::string& dir) {
  std::lock_guard<std::mutex> lock(csv_mutex);
  csv_dir = dir;
}

std::string csv_directory() {
  std::lock_guard<std::mutex> lock(csv_mutex);
  return csv_dir;
}

MxIn::MxIn(const ErlNifPid& message_process) : message_process_(message_process) {}

MxIn::~MxIn() { Stop(); }

namespace {

// Leaves the port an idle input in a known I/O mode before the matrix takes it, through a
// channel of its own. 0 or the kit's code.
DtResult prepare_input(DtDevice* device, int port) {
  auto channel = std::make_unique<DtInpChannel>();
  sdi_wait_for_port([&] { return channel->AttachToPort(device, port, true, true); });
  if (DtResult r = channel->AttachToPort(device, port, true, false); r != 0)
    return r;
  if (DtResult r = sdi_clear_channel(*channel); r != 0)
    return r;
  int value = 0;
  int subvalue = 0;
  DtapiVidStd2IoStd(DtVideoStandard{VidStd::S625I50, 0}, value, subvalue);
  channel->SetIoConfig(IoGroup::IOSTD, value, subvalue, -1, -1);
  channel->SetRxControl(RxControl::IDLE);
  channel->Detach(DetachMode::INSTANT);
  return 0;
}

// Row 0 capturing video, the tracks' channels (SMPTE 337 ones as data), ancillary packets and,
// for 625i50, teletext.
DtMxRowConfig capture_row_config(DtMxPixelFormat pixel_format, const std::map<int, CaptureTrack>& tracks,
                                 int vidstd) {
  DtMxRowConfig cfg;
  cfg.enable = true;
  cfg.buffer_frames = 1;
  cfg.video.enable = true;
  cfg.video.config = {1, -1, 1, -1, 1, 8, pixel_format};
  cfg.audio.enable = true;
  cfg.audio.row.enable = false;
  cfg.audio.row.data_mode = 0;
  for (const auto& [track, t] : tracks)
    for (int c : t.channels) {
      DtMxAudioConfig& a = cfg.audio.channels.emplace_back();
      a.index = c - 1;
      a.enable = true;
      a.data_mode = enif_is_identical(t.sample_type, atm_smpte337) ? 1 : 0;
    }
  cfg.aux.enable = true;
  cfg.aux.config.enable_history = true;
  cfg.aux.config.reserved = 0;
  cfg.aux.config.objs[DtMxAuxDataConfig::kObjAnc].enable = true;
  if (vidstd == VidStd::S625I50)
    cfg.aux.config.objs[DtMxAuxDataConfig::kObjTeletext].enable = true;
  return cfg;
}

}  // namespace

uint32_t MxIn::DetectStandard(DtDevice* device, int port, int64_t timeout_us) {
  DtAvInputStatus status;
  if (DtResult r = status.AttachToPort(device, port); r != 0)
    return r;
  DtResult detect = 0;
  for (int64_t elapsed = 0;;) {
    DtDetVidStd found;
    detect = status.DetectVidStd(found);
    detected_ = found;
    if (detect == 0 && found.vidstd != VidStd::NONE)
      break;
    std::this_thread::sleep_for(std::chrono::microseconds(kDetectPauseUs));
    elapsed += kDetectPauseUs;
    if (elapsed >= timeout_us)
      break;
  }
  if (detected_.vidstd == VidStd::NONE)
    return Code::TIMEOUT;
  if (detect != 0)
    return detect + kStepDetect;
  return 0;
}

uint32_t MxIn::BindRow(DtDevice* device, int port) {
  const int vidstd = detected_.vidstd;
  const int link = detected_.link_std;
  int value = 0;
  int subvalue = 0;
  if (DtResult r = DtapiVidStd2IoStd(vidstd, link, value, subvalue); r != 0)
    return r + kStepIoStdLookup;
  DtIoConfig iostd{port, IoGroup::IOSTD, value, subvalue};
  if (DtResult r = device->SetIoConfig(&iostd, 1); r != 0)
    return r + kStepIoStd;
  DtMxPort mxport(vidstd, link);
  if (DtResult r = mxport.AddPhysicalPort(device, port, 0, 0); r != 0)
    return r + kStepPort;
  if (DtResult r = process_.AttachRowToInput(0, mxport); r != 0)
    return r + kStepRow;
  DtVidStdInfo info;
  if (DtResult r = DtapiGetVidStdInfo(vidstd, link, info); r != 0)
    return r + kStepStdInfo;
  return 0;
}

uint32_t MxIn::Init(DtDevice* device, DtMxPixelFormat pixel_format, int port, std::map<int, CaptureTrack> tracks,
                    int64_t timeout_us) {
  try {
    if (!device->IsAttached())
      return Code::ATTACHED;
    device_ = device;
    DtIoConfig dir{port, IoGroup::IODIR, IoValue::INPUT, IoValue::INPUT};
    if (DtResult r = device->SetIoConfig(&dir, 1); r != 0)
      return r + kStepIoDir;
    if (DtResult r = prepare_input(device, port); r != 0)
      return r;
    if (uint32_t r = DetectStandard(device, port, timeout_us); r != 0)
      return r;
    if (uint32_t r = BindRow(device, port); r != 0)
      return r;
    if (DtResult r = process_.SetRowConfig(0, capture_row_config(pixel_format, tracks, detected_.vidstd)); r != 0)
      return r + kStepRowConfig;
    // What the callback reads is in place before it can run.
    port_ = port;
    pixel_format_ = pixel_format;
    tracks_ = std::move(tracks);
    if (DtResult r = process_.AddMatrixCbFunc(&MxIn::OnNewFrame, this); r != 0)
      return r + kStepCallback;
    return 0;
  } catch (const std::bad_alloc&) {
    return Code::OUT_OF_MEM;
  }
}

std::string MxIn::DetectedFormat() const { return DtapiVidStd2Str(detected_.vidstd); }

uint32_t MxIn::Start() { return process_.Start(); }
uint32_t MxIn::Stop() { return process_.IsStarted() ? process_.Stop() : 0; }

void MxIn::SendTerm(ErlNifEnv* env, ERL_NIF_TERM msg) {
  enif_send(nullptr, &message_process_, env, enif_make_tuple2(env, atm_dektec_matrix_in, msg));
  enif_clear_env(env);
}

ERL_NIF_TERM MxIn::Timing(ErlNifEnv* env, const DtMxFrame& frame, uint64_t realtime) {
  ERL_NIF_TERM map = sdi_make_map(env, {{atm_realtime, enif_make_uint64(env, realtime)},
                                    {atm_counter, enif_make_int64(env, static_cast<int64_t>(counter_))},
                                    {atm_first_realtime, enif_make_uint64(env, first_realtime_)}});
  if (frame.sdi_time_valid)
    enif_make_map_put(env, map, atm_sdi, enif_make_int64(env, frame.sdi_time), &map);
  if (frame.time_of_day > 0)
    enif_make_map_put(env, map, atm_tod, enif_make_int64(env, frame.time_of_day), &map);
  return map;
}

int MxIn::AncStream() const { return is_sd(detected_.vidstd) ? -1 : 10; }

void MxIn::OnNewFrame(DtMxData* data, void* opaque) { static_cast<MxIn*>(opaque)->OnNewFrame(data); }

void MxIn::OnNewFrame(DtMxData* data) {
  if (data->rows.empty() || data->rows[0].frames.empty())
    return;
  DtMxFrame& frame = *data->rows[0].frames[0];
  nif::UniqueEnv env(enif_alloc_env());
  if (!env)
    return;
  ErlNifEnv* e = env.get();

  timespec ts{};
  if (int r = clock_gettime(CLOCK_REALTIME, &ts); r != 0) {
    SendTerm(e, enif_make_tuple2(e, atm_error,
                                 sdi_make_map(e, {{atm_reason, atm_clock_error}, {atm_status, enif_make_int(e, r)}})));
    ++counter_;
    return;
  }
  const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;

  if (frame.status != FrameStatus::OK) {
    if (first_realtime_ == 0)
      first_realtime_ = now;
    ERL_NIF_TERM timing = sdi_make_map(e, {{atm_realtime, enif_make_uint(e, 0)},
                                       {atm_counter, enif_make_int64(e, static_cast<int64_t>(counter_))},
                                       {atm_first_realtime, enif_make_uint64(e, now)}});
    ERL_NIF_TERM why = sdi_make_map(e, {{atm_reason, atm_frame_status},
                                    {atm_status, frame_status_atom(frame.status)}});
    const auto& history = data->rows[0].history;
    if (!history.empty() && history[0] != nullptr)
      enif_make_map_put(e, why, atm_prev_status, frame_status_atom(history[0]->status), &why);
    SendTerm(e, enif_make_tuple3(e, atm_timed_error, timing, why));
    SendTerm(e, enif_make_tuple2(e, atm_warning,
                                 sdi_make_map(e, {{atm_reason, atm_lost_audio_bitmask},
                                              {atm_bitmask, enif_make_uint(e, kAllLost)}})));
    ++counter_;
    return;
  }

  DtVidStdInfo info;
  if (DtResult r = DtapiGetVidStdInfo(frame.vidstd, detected_.link_std, info); r != 0) {
    ERL_NIF_TERM status = r == Code::INVALID_VIDSTD    ? atm_invalid_vidstd
                          : r == Code::INVALID_LINKSTD ? atm_invalid_linkstd
                                                       : atm_internal;
    SendTerm(e, enif_make_tuple3(e, atm_timed_error, Timing(e, frame, now),
                                 sdi_make_map(e, {{atm_reason, atm_get_vidstd_info}, {atm_status, status}})));
    return;
  }

  DumpCSV(frame, now);

  ERL_NIF_TERM map = enif_make_new_map(e);
  if (!info.hd)
    enif_make_map_put(e, map, atm_teletext, ParseTeletext(e, frame), &map);
  enif_make_map_put(e, map, atm_vanc, ParseVANC(e, frame), &map);
  enif_make_map_put(e, map, atm_audio, ParseAudio(e, frame), &map);
  enif_make_map_put(e, map, atm_video, ParseVideo(e, frame, info), &map);
  SendTerm(e, enif_make_tuple2(e, Timing(e, frame, now), map));
  ++counter_;
}

ERL_NIF_TERM MxIn::ParseVideo(ErlNifEnv* env, const DtMxFrame& frame, const DtVidStdInfo& info) {
  if (!frame.video_valid)
    return atm_undefined;
  const DtMxVideoBuf& f1 = frame.video[0];
  const DtMxVideoBuf& f2 = frame.video[1];
  if (f1.num_planes != 1 || (info.interlaced && f2.num_planes != 1))
    return atm_unsupported_frame_format;
  const DtMxVideoPlaneBuf& p1 = f1.planes[0];
  const DtMxVideoPlaneBuf& p2 = f2.planes[0];
  const size_t line = stride(p1);
  const int lines1 = std::max(p1.num_lines, 0);
  const int lines2 = info.interlaced ? std::max(p2.num_lines, 0) : 0;

  // Field lines interleave, then one line more from the longer field; the picture holds exactly
  // the lines copied, each at the first field's line length.
  const int both = info.interlaced ? std::min(lines1, lines2) : 0;
  const int extra = info.interlaced && lines1 != lines2 ? 1 : 0;
  const int lines = info.interlaced ? 2 * both + extra : lines1;
  ERL_NIF_TERM picture;
  unsigned char* out = enif_make_new_binary(env, line * static_cast<size_t>(lines), &picture);
  if (out == nullptr)
    return atm_enomem;
  int width = f1.width;
  int height = f1.height;
  if (!info.interlaced) {
    for (int j = 0; j < lines1; ++j)
      out = put_line(out, p1, j, line);
  } else {
    for (int j = 0; j < both; ++j) {
      out = put_line(out, p1, j, line);
      out = put_line(out, p2, j, line);
    }
    if (extra != 0)
      put_line(out, lines1 > lines2 ? p1 : p2, both, line);
    height = f1.height + f2.height;
  }
  return enif_make_tuple5(env, pixel_format_atom(pixel_format_), enif_make_int(env, width),
                          enif_make_int(env, height), enif_make_double(env, info.fps), picture);
}

ERL_NIF_TERM MxIn::ParseAudio(ErlNifEnv* env, const DtMxFrame& frame) {
  if (!frame.audio_valid)
    return enif_make_list1(env, enif_make_tuple2(env, atm_bitmask, enif_make_uint(env, kAllLost)));
  const auto& channels = frame.audio.channels;
  ERL_NIF_TERM list = enif_make_list(env, 0);
  uint32_t lost = 0;
  for (const auto& [track, t] : tracks_) {
    for (int c : t.channels) {
      const size_t k = static_cast<size_t>(c - 1);
      if (c < 1 || k >= channels.size())
        continue;
      const DtMxAudioChannel& ch = channels[k];
      const int capacity = std::max(ch.capacity, 0);
      const bool present = ch.valid && ch.num_valid > 0 && ch.buf != nullptr;
      if (!present)
        lost |= 1u << (c - 1);
      const size_t bytes = 4 * static_cast<size_t>(present ? std::min(ch.num_valid, capacity) : capacity);
      if (bytes == 0)
        continue;
      ERL_NIF_TERM samples;
      unsigned char* out = enif_make_new_binary(env, bytes, &samples);
      if (out == nullptr)
        break;
      if (present)
        std::memcpy(out, ch.buf, bytes);
      else
        std::memset(out, 0, bytes);
      int rate = kSdiAudioRate;
      if (ch.status.GetSampleRate(rate) != 0)
        rate = kSdiAudioRate;
      list = enif_make_list_cell(env,
                                 enif_make_tuple5(env, t.sample_type, enif_make_int(env, track), enif_make_int(env, c),
                                                  enif_make_int(env, rate), samples),
                                 list);
    }
  }
  if (lost != 0)
    list = enif_make_list_cell(env, enif_make_tuple2(env, atm_bitmask, enif_make_uint(env, lost)), list);
  return list;
}

ERL_NIF_TERM MxIn::ParseVANC(ErlNifEnv* env, DtMxFrame& frame) {
  ERL_NIF_TERM map = enif_make_new_map(env);
  const int stream = AncStream();
  for (const AncKind& kind : kAncKinds) {
    int count = 0;
    if (frame.AncGetPacket(kind.did, kind.sdid, nullptr, count, AncArea::VANC, stream, -1, -1, -1) != 0 || count <= 0)
      continue;
    std::unique_ptr<DtMxAncPacket[]> packets(new (std::nothrow) DtMxAncPacket[static_cast<size_t>(count)]);
    if (!packets)
      return map;
    if (frame.AncGetPacket(kind.did, kind.sdid, packets.get(), count, AncArea::VANC, stream, -1, -1, -1) != 0)
      continue;
    for (int i = 0; i < count; ++i) {
      const DtMxAncPacket& p = packets[static_cast<size_t>(i)];
      const size_t n = static_cast<size_t>(std::max(p.num_words, 0));
      ERL_NIF_TERM words;
      unsigned char* out = enif_make_new_binary(env, 2 * n, &words);
      if (out == nullptr)
        break;
      for (size_t w = 0; w < n; ++w) {  // little-endian 16-bit words
        out[2 * w] = static_cast<unsigned char>(p.words[w]);
        out[2 * w + 1] = static_cast<unsigned char>(p.words[w] >> 8);
      }
      ERL_NIF_TERM packet = enif_make_tuple3(
          env, enif_make_tuple2(env, enif_make_int(env, p.did), enif_make_int(env, p.sdid)),
          enif_make_tuple2(env, enif_make_int(env, p.line), enif_make_int(env, p.line_pos)), words);
      enif_make_map_put(env, map, *kind.atom, packet, &map);
    }
  }
  return map;
}

ERL_NIF_TERM MxIn::ParseTeletext(ErlNifEnv* env, const DtMxFrame& frame) {
  std::vector<ERL_NIF_TERM> items;
  if (frame.teletext_valid)
    for (const DtMxTeletextPacket& p : frame.teletext) {
      ERL_NIF_TERM data;
      unsigned char* out = enif_make_new_binary(env, sizeof p.data, &data);
      if (out == nullptr)
        break;
      std::memcpy(out, p.data, sizeof p.data);
      const bool field1 = p.line <= kTeletextField1Last;
      items.push_back(enif_make_tuple3(env, enif_make_int(env, field1 ? 1 : 0),
                                       enif_make_int(env, field1 ? p.line : p.line - kField2LineOffset), data));
    }
  return enif_make_list_from_array(env, items.data(), static_cast<unsigned>(items.size()));
}

void MxIn::DumpCSV(DtMxFrame& frame, uint64_t realtime) {
  const std::string dir = csv_directory();
  if (dir.empty())
    return;
  int scte104 = 0;
  frame.AncGetPacket(0x41, 0x07, nullptr, scte104, AncArea::VANC, AncStream(), -1, -1, -1);
  const std::string name = dir + "/" + std::to_string(device_->Serial()) + "_" + std::to_string(port_) + "_" +
                           std::to_string(realtime / kCsvFileUs) + ".csv";
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(name.c_str(), "a"), &std::fclose);
  if (!file)
    return;
  const auto& channels = frame.audio.channels;
  std::fprintf(file.get(), "%lu,%ld,%lu,%d,%d,%d,%d,%d,%lld,%lld,%d,%d,%zu,%lld,%lld,%lld,scte104=%d",
               static_cast<unsigned long>(realtime), static_cast<long>(counter_),
               static_cast<unsigned long>(first_realtime_), frame.status, frame.vidstd, frame.user != nullptr ? 1 : 0,
               frame.rt_valid ? 1 : 0, frame.sdi_time_valid ? 1 : 0, static_cast<long long>(frame.sdi_time),
               static_cast<long long>(frame.time_of_day), frame.video_valid ? 1 : 0, frame.audio_valid ? 1 : 0,
               channels.size(), static_cast<long long>(frame.counters[0]), static_cast<long long>(frame.counters[1]),
               static_cast<long long>(frame.counters[2]), scte104);
  if (frame.audio_valid)
    for (size_t i = 0; i < std::min<size_t>(2, channels.size()); ++i)
      std::fprintf(file.get(), ",%lu,%d,%d", static_cast<unsigned long>(channels[i].index), channels[i].num_valid,
                   channels[i].capacity);
  std::fputc('\n', file.get());
}
