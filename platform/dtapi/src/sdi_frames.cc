// What the matrix callback sees of a frame: ancillary packets, audio channel status; and the
// objects that name ports and inputs (DtMxPort, DtAvInputStatus).
#include <algorithm>

#include "sdi_kit.h"

namespace Dtapi {

using dtkit::call;
using dtkit::kit;
using dtkit::Port;

namespace {

// Backs the calls a matrix callback makes on its frame, plus the small objects that name a port.
// Packets added by AncAddPacket are copied into the frame's `anc` list, which AncGetPacket
// searches and the scheduler publishes or refills. Both find their port and standard through
// `user`, set when the process prepares its frame. DtMxPort gathers what a process needs to attach
// a row, and DtAvInputStatus remembers a device and port so that it can ask which standard arrives
// there.
constexpr int kMaxAncWords = 255;  // the data count is one byte

bool stream_ok(const dtkit::SdiStandard& s, int stream) { return s.hd ? stream == 10 : stream == -1; }

// Checks common to both packet calls; the frame's context names the port.
DtResult check_anc_call(const dtkit::SdiFrameCtx* ctx, int area, int stream, int link) {
  // A frame whose `user` is null belongs to no prepared row, so it has no standard to check the
  // stream against.
  if (ctx == nullptr || ctx->standard == nullptr)
    return Code::NOT_ATTACHED;
  // The link is checked for range and then dropped: it is not stored with a packet and does not
  // narrow a search.
  if (area != AncArea::VANC || link < -1 || link > 3)
    return Code::INVALID_ARG;
  if (!stream_ok(*ctx->standard, stream))
    return Code::INVALID_STREAM;
  return Code::OK;
}

}  // namespace

DtMxFrame::DtMxFrame() = default;
DtMxFrame::~DtMxFrame() = default;

DtResult DtMxFrame::AncAddPacket(const DtMxAncPacket& packet, int area, int stream, int link) {
  const auto* ctx = static_cast<const dtkit::SdiFrameCtx*>(user);
  return call("DtMxFrame::AncAddPacket", ctx ? ctx->serial : 0, ctx ? ctx->port : 0, [&]() -> DtResult {
    if (DtResult r = check_anc_call(ctx, area, stream, link); r != Code::OK)
      return r;
    // A null `words` is accepted when `num_words` is 0, which gives a packet without data.
    if (packet.num_words < 0 || packet.num_words > kMaxAncWords || (packet.num_words > 0 && packet.words == nullptr))
      return Code::INVALID_ARG;
    Anc& a = anc.emplace_back();
    a.packet = packet;
    // The stored packet must not keep the caller's pointer, since that memory may be gone after
    // the call. The data lives in `a.words`, and AncGetPacket sets the pointer again from there.
    a.packet.words = nullptr;
    a.words.assign(packet.words, packet.words + packet.num_words);
    a.area = area;
    a.stream = stream;
    return Code::OK;
  });
}

DtResult DtMxFrame::AncGetPacket(int did, int sdid, DtMxAncPacket* packets, int& count, int area, int stream,
                                 int link, int line, int index) {
  const auto* ctx = static_cast<const dtkit::SdiFrameCtx*>(user);
  return call("DtMxFrame::AncGetPacket", ctx ? ctx->serial : 0, ctx ? ctx->port : 0, [&]() -> DtResult {
    if (DtResult r = check_anc_call(ctx, area, stream, link); r != Code::OK)
      return r;
    // With null `packets` the call just counts, so the incoming `count` is ignored. Otherwise
    // `count` is the capacity of the array on entry and the number of packets written on return.
    if (packets != nullptr && count < 0)
      return Code::INVALID_ARG;
    int match = 0;
    int out = 0;
    for (Anc& a : anc) {
      if (a.packet.did != did || a.packet.sdid != sdid || a.area != area || a.stream != stream ||
          (line != -1 && a.packet.line != line))
        continue;
      // Matches are numbered from 0 in the order they were added, before the index filter. With
      // three matches and index 1, the first is passed over, the second is returned and `count`
      // becomes 1.
      const int this_match = match++;
      if (index != -1 && this_match != index)
        continue;
      if (packets != nullptr) {
        // A full array ends the search without an error: three matches with a `count` of 2 give
        // two packets and a `count` of 2.
        if (out == count)
          break;
        packets[out] = a.packet;
        // The pointer leads into the frame's own storage. It dies when the scheduler clears `anc`
        // at the start of the next tick, so a caller that needs the words longer must copy them.
        packets[out].words = a.words.data();
        packets[out].num_words = static_cast<int>(a.words.size());
      }
      ++out;
    }
    count = out;
    return Code::OK;
  });
}

DtResult DtMxAudioChannelStatus::GetSampleRate(int& rate) const {
  // Professional channel status: byte 0 bit 0 set, the rate in bits 6..7.
  if ((bytes[0] & 0x01) == 0)
    return Code::NOT_SUPPORTED;
  // A first byte of 0x41 gives 1 here and so 48000. The value 0 means that no rate is indicated;
  // `rate` is then left untouched.
  switch (bytes[0] >> 6) {
    case 1: rate = 48000; return Code::OK;
    case 2: rate = 44100; return Code::OK;
    case 3: rate = 32000; return Code::OK;
    default: return Code::NOT_SUPPORTED;
  }
}

DtResult DtMxAudioData::InitChannelStatus() {
  return call("DtMxAudioData::InitChannelStatus", 0, 0, [&]() -> DtResult {
    // The scheduler clears the status of each channel at every output tick, so a callback that
    // wants it sent calls this on each frame, after filling in the services.
    for (DtMxAudioChannel& ch : channels) {
      uint8_t byte0 = 0x01;  // professional, rate not indicated
      for (const DtMxAudioService& s : services) {
        if (!s.enable || std::find(s.channels.begin(), s.channels.end(), ch.index) == s.channels.end())
          continue;
        const uint8_t rate = s.sample_rate == 48000 ? 1 : s.sample_rate == 44100 ? 2 : s.sample_rate == 32000 ? 3 : 0;
        // A 48000 Hz data service gives 0x01 | 0x02 | 0x40 = 0x43. The first enabled service that
        // lists the channel decides; a channel in none keeps 0x01.
        byte0 = static_cast<uint8_t>(0x01 | (s.data ? 0x02 : 0) | rate << 6);
        break;
      }
      ch.status = DtMxAudioChannelStatus{};
      ch.status.bytes[0] = byte0;
    }
    return Code::OK;
  });
}

// ---- DtMxPort ---------------------------------------------------------------------------

DtMxPort::DtMxPort(DtVideoStandard std_in, int link) : standard(std_in), link_std(link) {}
DtMxPort::DtMxPort(int vidstd, int link) : standard{vidstd, 0}, link_std(link) {}

DtResult DtMxPort::AddPhysicalPort(DtDevice* device, int port, int part, int pixel_offset) {
  return call("DtMxPort::AddPhysicalPort", device ? device->Serial() : 0, port, [&]() -> DtResult {
    if (device == nullptr || part != 0)
      return Code::INVALID_ARG;
    if (dtkit::sdi_standard(standard.vidstd) == nullptr || standard.variant != 0)
      return Code::INVALID_VIDSTD;
    if (!dtkit::sdi_link_std_ok(link_std))
      return Code::INVALID_LINKSTD;
    if (!physical.empty())
      return Code::NOT_SUPPORTED;  // one physical port per matrix port here
    std::lock_guard<std::mutex> lock(kit().mu);
    Port* p = nullptr;
    if (DtResult r = dtkit::find_port(device->Token(), device->Serial(), port, &p); r != Code::OK)
      return r;
    if (!p->desc.caps.Has(DtCaps::MATRIX2))
      return Code::NOT_SUPPORTED;
    // The device pointer is kept as it is, so the DtDevice must outlive the use of this port in an
    // attach call.
    physical.push_back({device, port, part, pixel_offset});
    return Code::OK;
  });
}

// ---- DtAvInputStatus --------------------------------------------------------------------

DtAvInputStatus::DtAvInputStatus() = default;
DtAvInputStatus::~DtAvInputStatus() = default;

// Attaching records the device and port without holding the port, so a matrix process can run on
// the same input. A failed call leaves the object unattached.
DtResult DtAvInputStatus::AttachToPort(DtDevice* device, int port) {
  return call("DtAvInputStatus::AttachToPort", device ? device->Serial() : 0, port, [&]() -> DtResult {
    if (device == nullptr)
      return Code::INVALID_ARG;
    if (device_ != nullptr)
      return Code::ALREADY_ATTACHED;
    std::lock_guard<std::mutex> lock(kit().mu);
    Port* p = nullptr;
    if (DtResult r = dtkit::find_port(device->Token(), device->Serial(), port, &p); r != Code::OK)
      return r;
    if (!p->can_input)
      return Code::INVALID_MODE;
    device_ = device;
    port_ = port;
    return Code::OK;
  });
}

DtResult DtAvInputStatus::Detach() {
  return call("DtAvInputStatus::Detach", device_ ? device_->Serial() : 0, port_, [&]() -> DtResult {
    if (device_ == nullptr)
      return Code::NOT_ATTACHED;
    device_ = nullptr;
    port_ = 0;
    return Code::OK;
  });
}

DtResult DtAvInputStatus::DetectVidStd(DtDetVidStd& detected) {
  return call("DtAvInputStatus::DetectVidStd", device_ ? device_->Serial() : 0, port_, [&]() -> DtResult {
    if (device_ == nullptr)
      return Code::NOT_ATTACHED;
    {
      // The port is looked up again because the rig may have changed since the attach. The lock
      // ends with this block because sdi_detect takes the same mutex, which is not recursive.
      std::lock_guard<std::mutex> lock(kit().mu);
      Port* p = nullptr;
      if (DtResult r = dtkit::find_port(device_->Token(), device_->Serial(), port_, &p); r != Code::OK)
        return r;
    }
    // An input without a signal is no error: the call returns OK with VidStd::NONE as the
    // standard.
    detected = DtDetVidStd{dtkit::sdi_detect({device_->Serial(), port_}), -1};
    return Code::OK;
  });
}

}  // namespace Dtapi
