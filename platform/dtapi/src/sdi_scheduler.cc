// The matrix frame scheduler: one thread per started process ticks at its row's frame rate on
// absolute deadlines of the kit clock, fills or empties the row's frame, calls the registered
// functions, and for an output publishes what the callback left in the frame.
#include <algorithm>
#include <cstring>

#include "sdi_process_impl.h"

namespace dtkit {

// Runs the ticks of a started process and carries frames from outputs to inputs. For an output,
// output_tick empties the frame, call_back lets the user fill it, and publish copies it into the
// port's link and wakes waiting inputs. For an input, input_tick takes the looped output's last
// frame or a generated one, fill_from converts it to the row's configuration, and call_back hands
// it over. The link state is shared between threads under the SDI lock, while the frame itself
// belongs to the one scheduler thread.
SdiState& sdi() {
  static SdiState* state = new SdiState;  // scheduler threads may still run at exit
  return *state;
}

namespace {

using namespace Dtapi;

constexpr size_t kHistoryFrames = 3;
// An input waits this long at most for its looped output's frame of the same tick.
constexpr auto kLinkWait = std::chrono::seconds(2);

// Where an input's signal comes from, as the rig wires it.
struct Source {
  // The output looped to this input, unset when there is none. `setting` is the rig's own
  // generator standard, used when no loop is running.
  std::optional<PortKey> loop;
  int setting = VidStd::NONE;
};

Source source_of(const PortKey& key) {
  Source s;
  // Copies the wiring out under the kit lock, so that callers can take the SDI lock afterwards
  // without holding both.
  std::lock_guard<std::mutex> lock(kit().mu);
  if (Port* p = kit().port(key.first, key.second)) {
    if (p->loop_from != nullptr)
      s.loop = PortKey{p->loop_from->serial, p->loop_from->number};
    s.setting = int_setting(*p, "signal", VidStd::NONE);
  }
  return s;
}

// The generator's standard for an input; callers hold sdi().mu.
int generator_std(const PortKey& key, const Source& src) {
  auto it = sdi().ports.find(key);
  // A standard set by a test wins over the rig's setting. Setting VidStd::NONE therefore silences
  // the input, while leaving it unset falls back to the rig.
  if (it != sdi().ports.end() && it->second.signal)
    return *it->second.signal;
  return src.setting;
}

bool has_channel(const DtMxRowConfig& c, int index) {
  return c.audio.enable && std::any_of(c.audio.channels.begin(), c.audio.channels.end(),
                                       [&](const DtMxAudioConfig& a) { return a.index == index; });
}

// Each enabled service lists a channel at most once.
bool services_ok(const std::vector<DtMxAudioService>& services) {
  for (const DtMxAudioService& s : services) {
    if (!s.enable)
      continue;
    // Sorting a copy brings duplicates together and leaves the service's own order alone: {3, 1,
    // 3} becomes {1, 3, 3} and fails. Two services may still share a channel.
    std::vector<int> sorted = s.channels;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      return false;
  }
  return true;
}

}  // namespace

int sdi_detect(const PortKey& input) {
  const Source src = source_of(input);
  std::lock_guard<std::mutex> lock(sdi().mu);
  if (src.loop) {
    auto it = sdi().ports.find(*src.loop);
    // A stopped output counts as no loop, so the input shows its generator's standard instead.
    if (it != sdi().ports.end() && it->second.link.running)
      return it->second.link.vidstd;
  }
  return generator_std(input, src);
}

}  // namespace dtkit

namespace Dtapi {

using dtkit::has_channel;
using dtkit::kHistoryFrames;
using dtkit::kLinkWait;
using dtkit::SdiStandard;

// Sizes the frame's buffers for the row: both fields in the row's pixel format, every audio
// channel for the longest tick.
void DtMxProcess::Impl::prepare_frame() {
  const SdiStandard& s = *standard;
  const auto format = config.video.config.pixel_format;
  const int line = dtkit::sdi_line_size(s.width, format);
  const int lines[2] = {s.field1, s.field2};
  for (int f = 0; f < 2; ++f) {
    DtMxVideoBuf& v = frame.video[f];
    v = DtMxVideoBuf{};
    // A progressive standard has no second field; its buffer stays empty.
    if (lines[f] == 0)
      continue;
    video_mem[f].assign(static_cast<size_t>(lines[f]) * dtkit::sdi_pitch(line), 0);
    v.width = s.width;
    v.height = lines[f];
    v.num_planes = 1;
    v.planes[0] = {video_mem[f].data(), static_cast<int>(video_mem[f].size()), dtkit::sdi_pitch(line), line,
                   lines[f]};
  }
  // At 30000/1001 frames per second a tick averages 48000 * 1001 / 30000 = 1601.6 samples, so
  // ticks differ in length and the buffers must hold the longest.
  const int most = dtkit::sdi_max_audio_samples(s);
  frame.audio.channels.assign(dtrig::kMaxAudioChannels, DtMxAudioChannel{});
  for (int c = 0; c < dtrig::kMaxAudioChannels; ++c) {
    audio_mem[c].assign(static_cast<size_t>(most), 0);
    DtMxAudioChannel& ch = frame.audio.channels[static_cast<size_t>(c)];
    ch.index = c;
    // The channels keep raw pointers into `audio_mem`, so those vectors must not be resized while
    // the process runs; the ticks just overwrite their contents.
    ch.buf = audio_mem[c].data();
  }
  frame.audio.services.assign(dtrig::kMaxAudioServices, DtMxAudioService{});
  ctx = {key.first, key.second, standard};
  frame.user = &ctx;
  frame.vidstd = s.vidstd;
  // A restarted process must not show its callback frames from the run before.
  history.clear();
  skipped_total = 0;
}

void DtMxProcess::Impl::call_back(int skipped) {
  DtMxData data;
  data.num_skipped = skipped;
  DtMxRowData& row = data.rows.emplace_back();
  row.frames.push_back(&frame);
  // The callback sees earlier frames, newest first, and none on the first tick. The pointers hold
  // for the length of the call, as the oldest entry is dropped below.
  for (auto& h : history)
    row.history.push_back(h.get());
  for (auto& [func, opaque] : callbacks)
    func(&data, opaque);

  // History keeps the status, standard and number of a frame but no picture or sound, because the
  // buffers are reused at the next tick.
  auto h = std::make_unique<DtMxFrame>();
  h->status = frame.status;
  h->vidstd = frame.vidstd;
  h->frame_number = frame.frame_number;
  history.push_front(std::move(h));
  if (history.size() > kHistoryFrames)
    history.pop_back();
}

void DtMxProcess::Impl::run(int64_t start_ns) {
  runner = std::this_thread::get_id();
  const SdiStandard& s = *standard;
  int64_t n = 0;
  for (;;) {
    int64_t next = n + 1;
    // Returns false once Stop has set the flag, which ends the thread.
    if (!dtkit::clock().sleep_until(dtkit::sdi_tick_time(s, start_ns, next), [this] { return stop.load(); }))
      break;
    // Ticks whose time passed while this one ran late are skipped, as a late card would.
    const int64_t due = dtkit::sdi_ticks_due(s, start_ns, dtkit::clock().now());
    int skipped = 0;
    // If tick 4 ran so long that tick 7 is already due, `next` goes from 5 to 7, and `skipped` is
    // 2 for the lost ticks 5 and 6.
    if (due > next) {
      skipped = static_cast<int>(due - next);
      next = due;
    }
    n = next;
    skipped_total += skipped;
    // Computed from the start time instead of adding up frame durations, so rounding does not
    // build up over a long run.
    const int64_t deadline = dtkit::sdi_tick_time(s, start_ns, n);
    frame.frame_number = n;
    frame.counters[0] = static_cast<uint64_t>(n);
    frame.counters[1] = static_cast<uint64_t>(skipped_total);
    frame.counters[2] = static_cast<uint64_t>(deadline);
    if (output)
      output_tick(n, deadline);
    else
      input_tick(n, deadline);
    call_back(skipped);
    // Has to follow the callback, since it sends what the callback left in the frame. The next
    // tick's time tells looped inputs that tick n is done.
    if (output)
      publish(n, dtkit::sdi_tick_time(s, start_ns, n + 1));
  }
}

// An output's frame starts empty; the service channel lists stay as the callback left them.
void DtMxProcess::Impl::output_tick(int64_t n, int64_t) {
  frame.status = FrameStatus::OK;
  frame.video_valid = config.video.enable;
  for (auto& mem : video_mem)
    std::fill(mem.begin(), mem.end(), 0);
  frame.audio_valid = config.audio.enable;
  const int samples = dtkit::sdi_audio_samples(*standard, n);
  for (DtMxAudioChannel& ch : frame.audio.channels) {
    const bool carried = has_channel(config, ch.index);
    // Buffers are cleared for channels outside the configuration too, so no sound from the
    // previous tick remains.
    std::fill(audio_mem[ch.index].begin(), audio_mem[ch.index].end(), 0);
    ch.valid = carried;
    ch.capacity = carried ? samples : 0;
    // The callback has to raise this to the number of samples it wrote; at 0 the channel is
    // published without samples.
    ch.num_valid = 0;
    ch.status = DtMxAudioChannelStatus{};
  }
  frame.anc.clear();
  frame.teletext_valid = false;
  frame.teletext.clear();
}

void DtMxProcess::Impl::publish(int64_t n, int64_t next_deadline) {
  // The published frame is a full copy, because inputs may still read it while the next tick
  // overwrites the row's buffers.
  auto out = std::make_shared<dtrig::SdiFrame>();
  const SdiStandard& s = *standard;
  out->number = n;
  out->vidstd = s.vidstd;
  out->pixel_format = config.video.config.pixel_format;
  out->line_size = frame.video[0].planes[0].line_size;
  // A callback that clears `video_valid` sends a frame without any fields.
  for (int f = 0; f < (s.interlaced() ? 2 : 1) && frame.video_valid; ++f) {
    const DtMxVideoPlaneBuf& p = frame.video[f].planes[0];
    std::string& pic = out->fields.emplace_back(static_cast<size_t>(p.num_lines) * p.line_size, '\0');
    for (int l = 0; l < p.num_lines; ++l)
      std::memcpy(&pic[static_cast<size_t>(l) * p.line_size], p.buf + static_cast<ptrdiff_t>(l) * p.pitch,
                  static_cast<size_t>(p.line_size));
  }
  out->audio_valid = frame.audio_valid;
  for (const DtMxAudioChannel& ch : frame.audio.channels) {
    dtrig::SdiAudio& a = out->audio.emplace_back();
    a.carried = ch.valid;
    a.capacity = ch.capacity;
    // Guards the copy against a count the callback got wrong: with a capacity of 1601, 2000
    // becomes 1601 and -5 becomes 0.
    const int valid = std::clamp(ch.num_valid, 0, ch.capacity);
    a.samples.assign(ch.buf, ch.buf + valid);
    a.status = ch.status;
  }
  out->services = frame.audio.services;
  // Packets the callback added are dropped unless the row was configured to insert them.
  if (config.aux.enable && config.aux.config.insert_vanc)
    for (const DtMxFrame::Anc& a : frame.anc)
      out->anc.push_back({a.packet.did, a.packet.sdid, a.packet.line, a.packet.line_pos, a.area, a.stream,
                          a.packet.checksum, a.words});
  if (config.aux.enable && s.vidstd == VidStd::S625I50 && frame.teletext_valid) {
    out->teletext_valid = true;
    out->teletext = frame.teletext;
  }

  // Checked before the lock is taken, as it needs no shared state. A faulty service list is
  // counted, but the frame still goes out.
  const bool services_fine = dtkit::services_ok(out->services);
  std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
  dtkit::SdiPortState& st = dtkit::sdi().ports[key];
  ++st.stats.published;
  if (!services_fine)
    ++st.stats.service_faults;
  if (st.keep > 0) {
    // The copy has to be made before `out` is moved into the link below. With a depth of 2, ticks
    // 1 to 3 leave frames 2 and 3.
    st.kept.push_back(*out);
    while (st.kept.size() > st.keep)
      st.kept.pop_front();
  }
  st.link.last = std::move(out);
  st.link.due = next_deadline;
  dtkit::sdi().cv.notify_all();
}

void DtMxProcess::Impl::input_tick(int64_t n, int64_t deadline) {
  // Read afresh on each tick, so a change in the rig's wiring takes effect on the next frame. It
  // comes before the SDI lock because it needs the kit lock.
  const dtkit::Source src = dtkit::source_of(key);
  std::shared_ptr<const dtrig::SdiFrame> sig;
  bool looped = false;
  bool injected = false;
  int status = FrameStatus::OK;
  int gen = VidStd::NONE;
  {
    std::unique_lock<std::mutex> lock(dtkit::sdi().mu);
    dtkit::SdiPortState& me = dtkit::sdi().ports[key];
    // One injected status is used up per tick and replaces whatever the signal would have given.
    if (me.injected_count > 0) {
      injected = true;
      status = me.injected_status;
      --me.injected_count;
    }
    if (src.loop) {
      dtkit::SdiLink& link = dtkit::sdi().ports[*src.loop].link;
      // While the output works on the same tick its `due` equals this deadline; publishing moves
      // it one frame on and ends the wait. After a timeout the input goes on with the last frame
      // there is.
      dtkit::sdi().cv.wait_for(lock, kLinkWait, [&] { return stop || !link.running || link.due > deadline; });
      // Read after the wait, since the output may have stopped meanwhile; the input then uses its
      // generator.
      looped = link.running;
      if (looped)
        sig = link.last;
    }
    if (!looped)
      gen = dtkit::generator_std(key, src);
  }
  if (const SdiStandard* g = dtkit::sdi_standard(gen); g != nullptr && !injected)
    sig = dtkit::sdi_generate(*g, n);

  frame.rt_valid = true;
  frame.sdi_time_valid = true;
  // Dividing first gives whole microseconds, each worth 27 ticks: 40000000 ns is 40000 us and so
  // 1080000 ticks. Anything below a microsecond is lost.
  frame.sdi_time = deadline / 1000 * 27;  // 27 MHz ticks
  frame.time_of_day = dtkit::clock().now() / 1000;
  // Cleared up front, so a frame whose status is not OK offers no picture, sound or teletext as
  // valid.
  frame.video_valid = frame.audio_valid = frame.teletext_valid = false;
  frame.teletext.clear();
  frame.anc.clear();
  frame.vidstd = standard->vidstd;
  if (injected)
    frame.status = status;
  else if (!sig)
    frame.status = FrameStatus::NO_SIGNAL;
  else if (sig->vidstd != standard->vidstd) {
    // The frame reports the standard that really arrives, and its contents are not filled in
    // because the buffers are sized for the row's standard.
    frame.status = FrameStatus::WRONG_VIDSTD;
    frame.vidstd = sig->vidstd;
  } else {
    frame.status = FrameStatus::OK;
    fill_from(*sig, n);
  }
}

void DtMxProcess::Impl::fill_from(const dtrig::SdiFrame& sig, int64_t n) {
  const SdiStandard& s = *standard;
  if (config.video.enable) {
    frame.video_valid = true;
    for (int f = 0; f < (s.interlaced() ? 2 : 1); ++f) {
      DtMxVideoPlaneBuf& p = frame.video[f].planes[0];
      const std::string* src = static_cast<size_t>(f) < sig.fields.size() ? &sig.fields[static_cast<size_t>(f)] : nullptr;
      for (int l = 0; l < p.num_lines; ++l) {
        uint8_t* dst = p.buf + static_cast<ptrdiff_t>(l) * p.pitch;
        const size_t at = static_cast<size_t>(l) * sig.line_size;
        // A field or line the signal lacks is zeroed, so the buffer does not show the previous
        // tick's picture. Video still counts as valid then.
        if (src == nullptr || at + sig.line_size > src->size()) {
          std::memset(dst, 0, static_cast<size_t>(p.line_size));
          continue;
        }
        dtkit::sdi_convert_line(reinterpret_cast<const uint8_t*>(src->data() + at), sig.pixel_format, dst,
                                config.video.config.pixel_format, s.width);
      }
    }
  }
  if (config.audio.enable) {
    frame.audio_valid = sig.audio_valid;
    const int samples = dtkit::sdi_audio_samples(s, n);
    for (DtMxAudioChannel& ch : frame.audio.channels) {
      const size_t c = static_cast<size_t>(ch.index);
      const dtrig::SdiAudio* a = c < sig.audio.size() && sig.audio[c].carried ? &sig.audio[c] : nullptr;
      // Clears the whole buffer first, so samples beyond `num_valid` are zero and not left over
      // from a longer tick.
      std::fill(audio_mem[c].begin(), audio_mem[c].end(), 0);
      ch.status = DtMxAudioChannelStatus{};
      if (!has_channel(config, ch.index)) {
        ch.valid = false;
        ch.capacity = ch.num_valid = 0;
        continue;
      }
      // Takes the larger of the sender's count and this tick's own, since the two may be at
      // different points of the sample pattern: 1602 from the sender against 1601 here gives 1602.
      // The buffer size is the upper limit.
      ch.capacity = std::min(a != nullptr ? std::max(a->capacity, samples) : samples,
                             static_cast<int>(audio_mem[c].size()));
      ch.valid = a != nullptr;
      // Channels the sender did not carry stay silent, with no valid samples.
      ch.num_valid = a != nullptr ? std::min(static_cast<int>(a->samples.size()), ch.capacity) : 0;
      if (a != nullptr) {
        std::copy_n(a->samples.begin(), ch.num_valid, ch.buf);
        ch.status = a->status;
      }
    }
    // The service list is taken over whole, including services whose channels this row did not ask
    // for.
    frame.audio.services = sig.services;
  }
  if (config.aux.enable && config.aux.config.objs[DtMxAuxDataConfig::kObjAnc].enable)
    for (const dtrig::SdiAnc& a : sig.anc) {
      DtMxFrame::Anc& k = frame.anc.emplace_back();
      k.packet.did = a.did;
      k.packet.sdid = a.sdid;
      k.packet.line = a.line;
      k.packet.line_pos = a.line_pos;
      k.packet.num_words = static_cast<int>(a.words.size());
      k.packet.checksum = a.checksum;
      // The frame gets its own copy of the words, and AncGetPacket points the caller's packet at
      // it.
      k.words = a.words;
      k.area = a.area;
      k.stream = a.stream;
    }
  // Teletext needs both the row's request and a signal that carries it; otherwise the frame keeps
  // the empty state set by input_tick.
  if (config.aux.enable && config.aux.config.objs[DtMxAuxDataConfig::kObjTeletext].enable && sig.teletext_valid) {
    frame.teletext_valid = true;
    frame.teletext = sig.teletext;
  }
}

}  // namespace Dtapi
