#include "mx_out.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "anc_packet.h"
#include "frame_status.h"
#include "mx_out_atoms.h"
#include "sdi_port.h"

using namespace Dtapi;

namespace {

constexpr int kScte104Did = 0x41;
constexpr int kScte104Sdid = 0x07;
constexpr int kScte104Line = 12;
constexpr DtResult kStepRowConfig = 4096;
constexpr DtResult kStepDelay = 8192;
constexpr DtResult kStepCallback = 12288;

}  // namespace

int channels_to_service_type(size_t count) {
  switch (count) {
    case 1: return AudioServiceType::MONO;
    case 2: return AudioServiceType::STEREO;
    case 6: return AudioServiceType::SURROUND_5_1;
    default: return AudioServiceType::NONE;
  }
}

MxOut::MxOut(const ErlNifPid& message_process) : message_process_(message_process), push_mutex_("dektec_mx_push") {
  if (!push_mutex_.valid())
    throw std::bad_alloc();
}

MxOut::~MxOut() {
  stopping_ = true;
  // Stop waits for a running callback, which takes the push mutex; it is not held here.
  if (process_.IsStarted())
    process_.Stop();
}

uint32_t MxOut::Attach(DtDevice* device, int standard, int port, DtMxPixelFormat pixel_format, bool genlock,
                       int pixel_offset) {
  try {
    if (!device->IsAttached())
      return Code::ATTACHED;
    std::vector<DtIoConfig> io = {{port, IoGroup::IODIR, IoValue::OUTPUT, IoValue::OUTPUT}};
    if (genlock)
      io.push_back({port, IoGroup::GENLOCKED, IoValue::TRUE});
    if (DtResult r = device->SetIoConfig(io.data(), static_cast<int>(io.size())); r != 0)
      return r;
    standard_ = {standard, 0};

    // Leave the port in the standard's I/O mode before the matrix takes it.
    auto channel = std::make_unique<DtOutpChannel>();
    sdi_wait_for_port([&] { return channel->AttachToPort(device, port, true); });
    if (DtResult r = channel->AttachToPort(device, port, false); r != 0)
      return r;
    if (DtResult r = sdi_clear_channel(*channel); r != 0)
      return r;
    int value = 0;
    int subvalue = 0;
    if (DtResult r = DtapiVidStd2IoStd(standard_, value, subvalue); r != 0)
      return r;
    if (DtResult r = channel->SetIoConfig(IoGroup::IOSTD, value, subvalue, -1, -1); r != 0)
      return r;
    channel->SetTxControl(TxControl::HOLD);
    channel->Detach(DetachMode::INSTANT);
    channel.reset();

    DtMxPort mxport(standard_, -1);
    if (DtResult r = mxport.AddPhysicalPort(device, port, 0, pixel_offset); r != 0)
      return r;
    if (DtResult r = process_.AttachRowToOutput(0, mxport, 0); r != 0)
      return r;
    if (!props_.InitEx(standard_, pixel_format))
      return Code::BIND;
    pixel_format_ = pixel_format;
    return 0;
  } catch (const std::bad_alloc&) {
    return Code::OUT_OF_MEM;
  }
}

uint32_t MxOut::SetConfig(const std::vector<int>& channels, const std::vector<AudioTrack>& tracks, int* delay) {
  try {
    DtMxRowConfig cfg;
    cfg.enable = true;
    cfg.buffer_frames = 1;
    cfg.video.enable = true;
    cfg.video.config = {1, -1, 1, -1, 1, 8, pixel_format_};
    cfg.audio.enable = !channels.empty();
    if (cfg.audio.enable) {
      cfg.audio.row.enable = false;
      cfg.audio.row.sample_format = 2;
      for (int c : channels)
        cfg.audio.channels.push_back({c - 1, false, 0, 0});
    }
    cfg.aux.enable = true;
    cfg.aux.config.reserved = 0;
    cfg.aux.config.objs[DtMxAuxDataConfig::kObjAnc].mode = 0;
    cfg.aux.config.insert_vanc = true;
    if (standard_.vidstd == VidStd::S625I50)
      cfg.aux.config.objs[DtMxAuxDataConfig::kObjTeletext].mode = 0;
    if (DtResult r = process_.SetRowConfig(0, cfg); r != 0)
      return r + kStepRowConfig;
    int frames = 0;
    double seconds = 0;
    process_.GetDefEndToEndDelay(frames, seconds);
    if (DtResult r = process_.SetEndToEndDelay(frames); r != 0)
      return r + kStepDelay;
    *delay = frames;
    if (DtResult r = process_.AddMatrixCbFunc(&MxOut::OnNewFrame, this); r != 0)
      return r + kStepCallback;
    std::lock_guard<nif::Mutex> lock(push_mutex_);
    tracks_ = tracks;
    return 0;
  } catch (const std::bad_alloc&) {
    return Code::OUT_OF_MEM;
  }
}

size_t MxOut::LineBytes() const {
  const auto w = static_cast<size_t>(props_.width);
  return pixel_format_ == DT_PXFMT_V210 ? (w + 47) / 48 * 128 : 2 * w;
}

size_t MxOut::FrameBytes() const { return LineBytes() * static_cast<size_t>(props_.height); }

MxOut::PushResult MxOut::Push(const ErlNifBinary& video, double pts, int* full_count, const ErlNifBinary* ancillary,
                              const std::vector<DtMxTeletextPacket>& teletext) {
  std::lock_guard<nif::Mutex> lock(push_mutex_);
  circular& slot = ring_[write_index_];
  if (slot.full)
    return PushResult::again;
  try {
    slot.teletext = teletext;
  } catch (const std::bad_alloc&) {
    return PushResult::enomem;
  }
  if (!slot.video.assign(video.data, video.size))
    return PushResult::enomem;
  slot.ancillary.reset();
  if (ancillary != nullptr && ancillary->size > 0 && !slot.ancillary.assign(ancillary->data, ancillary->size)) {
    slot.video.reset();
    return PushResult::enomem;
  }
  slot.pts = pts;
  slot.full = true;
  write_index_ = (write_index_ + 1) % kRingSize;
  *full_count = static_cast<int>(std::count_if(std::begin(ring_), std::end(ring_), [](auto& s) { return s.full; }));
  return PushResult::ok;
}

void MxOut::PushAudio(int channel, const unsigned char* bytes, size_t size, double pts) {
  AudioChunk chunk{pts, std::vector<unsigned char>(bytes, bytes + size)};
  std::lock_guard<nif::Mutex> lock(push_mutex_);
  audio_[channel].push_back(std::move(chunk));
}

uint32_t MxOut::Start() { return process_.Start(); }
uint32_t MxOut::Stop() { return process_.Stop(); }

void MxOut::SendTerm(ErlNifEnv* env, ERL_NIF_TERM map) {
  enif_send(nullptr, &message_process_, env, enif_make_tuple2(env, atm_dektec_matrix_out, map));
}

void MxOut::OnNewFrame(DtMxData* data, void* opaque) { static_cast<MxOut*>(opaque)->OnNewFrame(data); }

void MxOut::OnNewFrame(DtMxData* data) {
  if (data->rows.empty() || data->rows[0].frames.empty())
    return;
  DtMxFrame& frame = *data->rows[0].frames[0];
  auto send = [this](auto&& build) { Report(build); };

  if (frame.status != FrameStatus::OK) {
    send([&](ErlNifEnv* env) {
      return sdi_make_map(env, {{atm_reason, atm_warning},
                            {atm_while, atm_skip_frames},
                            {atm_dtapi_ret, frame_status_atom(frame.status)}});
    });
    return;
  }
  if (data->num_skipped > 0)
    send([&](ErlNifEnv* env) {
      return sdi_make_map(env, {{atm_reason, atm_warning},
                            {atm_while, atm_skip_frames},
                            {atm_skip_frames, enif_make_int(env, data->num_skipped)}});
    });
  if (stopping_)
    return;

  std::lock_guard<nif::Mutex> lock(push_mutex_);
  circular& slot = ring_[read_index_];
  if (!slot.full) {
    send([](ErlNifEnv* env) { return sdi_make_map(env, {{atm_reason, atm_warning}, {atm_while, atm_empty}}); });
    return;
  }
  const uint64_t video_bytes = PlayVideo(slot, frame);
  const uint64_t audio_bytes = PlayAudio(slot.pts, frame);
  if (DtResult r = frame.audio.InitChannelStatus(); r != 0)
    send([&](ErlNifEnv* env) {
      return sdi_make_map(env, {{atm_reason, atm_warning}, {atm_while, atm_channel}, {atm_dtapi_ret, enif_make_uint(env, r)}});
    });
  PlayAncillary(slot, frame);
  frame.teletext_valid = true;
  frame.teletext = std::move(slot.teletext);
  slot.teletext.clear();
  slot.full = false;
  read_index_ = (read_index_ + 1) % kRingSize;

  const auto free_slots = std::count_if(std::begin(ring_), std::end(ring_), [](auto& s) { return !s.full; });
  send([&](ErlNifEnv* env) {
    ERL_NIF_TERM states = enif_make_list(env, 0);
    for (const auto& [channel, queue] : audio_) {  // ascending, so the list ends up descending
      if (queue.empty())
        continue;
      size_t bytes = 0;
      for (const AudioChunk& c : queue)
        bytes += c.bytes.size();
      states = enif_make_list_cell(
          env,
          enif_make_tuple3(env, enif_make_int(env, channel), enif_make_uint64(env, queue.size()),
                           enif_make_uint64(env, bytes)),
          states);
    }
    return sdi_make_map(env, {{atm_reason, atm_info},
                          {atm_video, enif_make_uint64(env, video_bytes)},
                          {atm_audio, enif_make_uint64(env, audio_bytes)},
                          {atm_audio_state, states},
                          {atm_num_video_empty, enif_make_long(env, free_slots)}});
  });
}

// The pushed lines are the kit buffer's line size each, in display order (for an interlaced
// standard, line i of field 1 then line i of field 2, and field 2's extra line last). The bytes
// reported are those of the paired lines; field 2's extra line is played but not counted.
uint64_t MxOut::PlayVideo(circular& slot, DtMxFrame& frame) {
  DtMxVideoPlaneBuf& f1 = frame.video[0].planes[0];
  DtMxVideoPlaneBuf& f2 = frame.video[1].planes[0];
  const size_t line = static_cast<size_t>(std::max(f1.line_size, 0));
  const unsigned char* src = slot.video.data();
  const size_t size = slot.video.size();
  size_t used = 0;
  auto copy_line = [&](DtMxVideoPlaneBuf& p, int i) {
    if (p.buf == nullptr || i >= p.num_lines || line > static_cast<size_t>(p.pitch) || size - used < line)
      return;
    std::memcpy(p.buf + static_cast<ptrdiff_t>(i) * p.pitch, src + used, line);
    used += line;
  };
  const bool interlaced = props_.IsInterlaced();
  for (int i = 0; i < f1.num_lines; ++i) {
    copy_line(f1, i);
    if (interlaced && i < f2.num_lines)
      copy_line(f2, i);
  }
  const uint64_t reported = used;
  if (interlaced && f2.num_lines > f1.num_lines)
    copy_line(f2, f1.num_lines);
  slot.video.reset();
  return reported;
}

namespace {

// Fills the frame's audio services from the tracks and answers the service of each channel
// (0-based). The kit may hand the frame over with the lists the previous frame left; each
// configured channel is listed once.
std::array<int, DtMxAudioData::kMaxChannels> list_services(const std::vector<AudioTrack>& tracks,
                                                           std::vector<DtMxAudioService>& services) {
  std::array<int, DtMxAudioData::kMaxChannels> service_of{};
  for (DtMxAudioService& s : services)
    s.channels.clear();
  for (const AudioTrack& t : tracks) {
    if (t.track < 1 || t.track > static_cast<int>(services.size()))
      continue;
    DtMxAudioService& s = services[static_cast<size_t>(t.track - 1)];
    s.enable = true;
    s.sample_rate = kSdiAudioRate;
    s.bit_depth = 24;
    s.data = false;
    for (int c : t.channels) {
      if (c < 1 || c > static_cast<int>(service_of.size()) ||
          std::find(s.channels.begin(), s.channels.end(), c - 1) != s.channels.end())
        continue;
      s.channels.push_back(c - 1);
      service_of[static_cast<size_t>(c - 1)] = t.track - 1;
    }
    s.service_type = channels_to_service_type(s.channels.size());
  }
  return service_of;
}

}  // namespace

uint64_t MxOut::PlayAudio(double video_pts, DtMxFrame& frame) {
  auto& channels = frame.audio.channels;
  const std::array<int, DtMxAudioData::kMaxChannels> service_of = list_services(tracks_, frame.audio.services);

  const double frame_ms = 1000.0 * props_.fps.den / props_.fps.num;
  uint64_t bytes_out = 0;
  for (auto& [channel, queue] : audio_) {
    const int k = channel - 1;
    if (k < 0 || k >= static_cast<int>(channels.size()))
      continue;
    DtMxAudioChannel& ch = channels[static_cast<size_t>(k)];
    ch.service = k < static_cast<int>(service_of.size()) ? service_of[static_cast<size_t>(k)] : 0;
    if (queue.empty() || ch.buf == nullptr) {
      ch.num_valid = 0;
      continue;
    }
    const int64_t capacity = std::max(ch.capacity, 0);
    int64_t room = capacity;
    auto* out = reinterpret_cast<unsigned char*>(ch.buf);
    while (!queue.empty() && room > 0) {
      AudioChunk& chunk = queue.front();
      const double a = chunk.pts;
      const auto n = static_cast<int64_t>(chunk.bytes.size() / 4);
      const double duration = 1000.0 * static_cast<double>(n) / kSdiAudioRate;
      auto sync_warning = [&](ERL_NIF_TERM direction) {
        Report([&](ErlNifEnv* env) {
          return sdi_make_map(env, {{atm_reason, atm_warning},
                                {atm_while, atm_audio},
                                {atm_sync, direction},
                                {atm_video_pts, enif_make_double(env, video_pts)},
                                {atm_audio_pts, enif_make_double(env, a)},
                                {atm_duration, enif_make_double(env, duration)},
                                {atm_video_duration, enif_make_double(env, frame_ms)}});
        });
      };
      if (a > video_pts + frame_ms) {  // ahead of this frame: wait for a later one
        sync_warning(atm_forward);
        break;
      }
      if (video_pts > a && video_pts > a + duration) {  // wholly late
        sync_warning(atm_backward);
        queue.pop_front();
        continue;
      }
      int64_t skip = 0;
      if (video_pts > a)
        skip = std::clamp(static_cast<int64_t>(kSdiAudioRate * (video_pts - a) / 1000.0), int64_t{0}, n);
      const int64_t take = std::min(n - skip, room);
      std::memcpy(out, chunk.bytes.data() + 4 * skip, static_cast<size_t>(4 * take));
      out += 4 * take;
      room -= take;
      bytes_out += static_cast<uint64_t>(4 * take);
      if (take == n - skip) {
        queue.pop_front();
      } else {
        chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + 4 * (skip + take));
        chunk.pts = a + 1000.0 * static_cast<double>(skip + take) / kSdiAudioRate;
      }
    }
    ch.num_valid = static_cast<int>(capacity - room);
  }
  return bytes_out;
}

void MxOut::PlayAncillary(circular& slot, DtMxFrame& frame) {
  if (slot.ancillary.size() == 0)
    return;
  DtResult r = Code::OUT_OF_MEM;
  try {
    DtMxMyAncPacket packet(kScte104Did, kScte104Sdid, kScte104Line, slot.ancillary.data(), slot.ancillary.size());
    r = frame.AncAddPacket(packet, AncArea::VANC, props_.IsSd() ? -1 : 10, -1);
  } catch (const std::bad_alloc&) {
  }
  slot.ancillary.reset();
  if (r != 0)
    Report([&](ErlNifEnv* env) {
      return sdi_make_map(env, {{atm_reason, atm_error}, {atm_while, atm_add_anc}, {atm_dtapi_ret, enif_make_uint(env, r)}});
    });
}
