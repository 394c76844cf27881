// The matrix frame scheduler: one thread per started process ticks at its row's frame rate on
// absolute deadlines of the kit clock, fills or empties the row's frame, calls the registered
// functions, and for an output publishes what the callback left in the frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "sdi_kit.h"

namespace dtkit {

SdiState& sdi() {
  static SdiState* state = new SdiState;  // scheduler threads may still run at exit
  return *state;
}

namespace {

using namespace Dtapi;

constexpr int kDefaultDelayFrames = 2;
constexpr int kMaxDelayFrames = 16;
constexpr size_t kHistoryFrames = 3;
// An input waits this long at most for its looped output's frame of the same tick.
constexpr auto kLinkWait = std::chrono::seconds(2);

// Where an input's signal comes from, as the rig wires it.
struct Source {
  std::optional<PortKey> loop;
  int setting = VidStd::NONE;
};

Source source_of(const PortKey& key) {
  Source s;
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
    if (it != sdi().ports.end() && it->second.link.running)
      return it->second.link.vidstd;
  }
  return generator_std(input, src);
}

}  // namespace dtkit

namespace Dtapi {

using dtkit::call;
using dtkit::has_channel;
using dtkit::kDefaultDelayFrames;
using dtkit::kHistoryFrames;
using dtkit::kit;
using dtkit::kLinkWait;
using dtkit::kMaxDelayFrames;
using dtkit::PortKey;
using dtkit::SdiStandard;

struct DtMxProcess::Impl {
  uint64_t token = 0;  // holds the row's port

  // Calls that change the process are serialised; the thread reads the row without a lock
  // because nothing below changes while it runs.
  std::mutex control;
  bool attached = false;
  bool output = false;
  PortKey key{0, 0};
  int link_std = -1;
  int pixel_offset = 0;
  const SdiStandard* standard = nullptr;
  bool configured = false;
  DtMxRowConfig config;
  std::vector<std::pair<DtMxCbFunc, void*>> callbacks;
  int delay_frames = kDefaultDelayFrames;
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::thread thread;
  std::atomic<std::thread::id> runner{};  // the scheduler thread while it runs

  // The row's frame, reused from tick to tick, and the memory its buffers point into.
  DtMxFrame frame;
  dtkit::SdiFrameCtx ctx;
  std::vector<uint8_t> video_mem[2];
  std::vector<int32_t> audio_mem[dtrig::kMaxAudioChannels];
  std::deque<std::unique_ptr<DtMxFrame>> history;
  int64_t skipped_total = 0;

  DtResult attach(bool out, int row, const DtMxPort& port);
  void update_view();
  void unhold();
  void release_port();
  void prepare_frame();
  void run(int64_t start_ns);
  void output_tick(int64_t n, int64_t deadline);
  void input_tick(int64_t n, int64_t deadline);
  void publish(int64_t n, int64_t next_deadline);
  void fill_from(const dtrig::SdiFrame& sig, int64_t n);
  void call_back(int skipped);
};

void DtMxProcess::Impl::update_view() {
  if (!attached)
    return;
  std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
  dtkit::SdiPortState& st = dtkit::sdi().ports[key];
  st.row_token = token;
  dtrig::SdiRowView& v = st.row;
  v.attached = true;
  v.output = output;
  v.vidstd = standard->vidstd;
  v.link_std = link_std;
  v.pixel_offset = pixel_offset;
  v.configured = configured;
  v.config = config;
  v.callbacks = static_cast<int>(callbacks.size());
  v.delay_frames = delay_frames;
  v.started = started;
}

void DtMxProcess::Impl::unhold() {
  std::lock_guard<std::mutex> lock(kit().mu);
  if (dtkit::Port* p = kit().port(key.first, key.second))
    dtkit::release_port(*p, token);
}

void DtMxProcess::Impl::release_port() {
  if (!attached)
    return;
  unhold();
  std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
  dtkit::SdiPortState& st = dtkit::sdi().ports[key];
  if (st.row_token == token) {  // another process may hold the row by now
    st.row = dtrig::SdiRowView{};
    st.row_token = 0;
  }
  attached = false;
}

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
    if (lines[f] == 0)
      continue;
    video_mem[f].assign(static_cast<size_t>(lines[f]) * dtkit::sdi_pitch(line), 0);
    v.width = s.width;
    v.height = lines[f];
    v.num_planes = 1;
    v.planes[0] = {video_mem[f].data(), static_cast<int>(video_mem[f].size()), dtkit::sdi_pitch(line), line,
                   lines[f]};
  }
  const int most = dtkit::sdi_max_audio_samples(s);
  frame.audio.channels.assign(dtrig::kMaxAudioChannels, DtMxAudioChannel{});
  for (int c = 0; c < dtrig::kMaxAudioChannels; ++c) {
    audio_mem[c].assign(static_cast<size_t>(most), 0);
    DtMxAudioChannel& ch = frame.audio.channels[static_cast<size_t>(c)];
    ch.index = c;
    ch.buf = audio_mem[c].data();
  }
  frame.audio.services.assign(dtrig::kMaxAudioServices, DtMxAudioService{});
  ctx = {key.first, key.second, standard};
  frame.user = &ctx;
  frame.vidstd = s.vidstd;
  history.clear();
  skipped_total = 0;
}

void DtMxProcess::Impl::call_back(int skipped) {
  DtMxData data;
  data.num_skipped = skipped;
  DtMxRowData& row = data.rows.emplace_back();
  row.frames.push_back(&frame);
  for (auto& h : history)
    row.history.push_back(h.get());
  for (auto& [func, opaque] : callbacks)
    func(&data, opaque);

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
    if (!dtkit::clock().sleep_until(dtkit::sdi_tick_time(s, start_ns, next), [this] { return stop.load(); }))
      break;
    // Ticks whose time passed while this one ran late are skipped, as a late card would.
    const int64_t due = dtkit::sdi_ticks_due(s, start_ns, dtkit::clock().now());
    int skipped = 0;
    if (due > next) {
      skipped = static_cast<int>(due - next);
      next = due;
    }
    n = next;
    skipped_total += skipped;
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
    std::fill(audio_mem[ch.index].begin(), audio_mem[ch.index].end(), 0);
    ch.valid = carried;
    ch.capacity = carried ? samples : 0;
    ch.num_valid = 0;
    ch.status = DtMxAudioChannelStatus{};
  }
  frame.anc.clear();
  frame.teletext_valid = false;
  frame.teletext.clear();
}

void DtMxProcess::Impl::publish(int64_t n, int64_t next_deadline) {
  auto out = std::make_shared<dtrig::SdiFrame>();
  const SdiStandard& s = *standard;
  out->number = n;
  out->vidstd = s.vidstd;
  out->pixel_format = config.video.config.pixel_format;
  out->line_size = frame.video[0].planes[0].line_size;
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
    const int valid = std::clamp(ch.num_valid, 0, ch.capacity);
    a.samples.assign(ch.buf, ch.buf + valid);
    a.status = ch.status;
  }
  out->services = frame.audio.services;
  if (config.aux.enable && config.aux.config.insert_vanc)
    for (const DtMxFrame::Anc& a : frame.anc)
      out->anc.push_back({a.packet.did, a.packet.sdid, a.packet.line, a.packet.line_pos, a.area, a.stream,
                          a.packet.checksum, a.words});
  if (config.aux.enable && s.vidstd == VidStd::S625I50 && frame.teletext_valid) {
    out->teletext_valid = true;
    out->teletext = frame.teletext;
  }

  const bool services_fine = dtkit::services_ok(out->services);
  std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
  dtkit::SdiPortState& st = dtkit::sdi().ports[key];
  ++st.stats.published;
  if (!services_fine)
    ++st.stats.service_faults;
  if (st.keep > 0) {
    st.kept.push_back(*out);
    while (st.kept.size() > st.keep)
      st.kept.pop_front();
  }
  st.link.last = std::move(out);
  st.link.due = next_deadline;
  dtkit::sdi().cv.notify_all();
}

void DtMxProcess::Impl::input_tick(int64_t n, int64_t deadline) {
  const dtkit::Source src = dtkit::source_of(key);
  std::shared_ptr<const dtrig::SdiFrame> sig;
  bool looped = false;
  bool injected = false;
  int status = FrameStatus::OK;
  int gen = VidStd::NONE;
  {
    std::unique_lock<std::mutex> lock(dtkit::sdi().mu);
    dtkit::SdiPortState& me = dtkit::sdi().ports[key];
    if (me.injected_count > 0) {
      injected = true;
      status = me.injected_status;
      --me.injected_count;
    }
    if (src.loop) {
      dtkit::SdiLink& link = dtkit::sdi().ports[*src.loop].link;
      dtkit::sdi().cv.wait_for(lock, kLinkWait, [&] { return stop || !link.running || link.due > deadline; });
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
  frame.sdi_time = deadline / 1000 * 27;  // 27 MHz ticks
  frame.time_of_day = dtkit::clock().now() / 1000;
  frame.video_valid = frame.audio_valid = frame.teletext_valid = false;
  frame.teletext.clear();
  frame.anc.clear();
  frame.vidstd = standard->vidstd;
  if (injected)
    frame.status = status;
  else if (!sig)
    frame.status = FrameStatus::NO_SIGNAL;
  else if (sig->vidstd != standard->vidstd) {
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
      std::fill(audio_mem[c].begin(), audio_mem[c].end(), 0);
      ch.status = DtMxAudioChannelStatus{};
      if (!has_channel(config, ch.index)) {
        ch.valid = false;
        ch.capacity = ch.num_valid = 0;
        continue;
      }
      ch.capacity = std::min(a != nullptr ? std::max(a->capacity, samples) : samples,
                             static_cast<int>(audio_mem[c].size()));
      ch.valid = a != nullptr;
      ch.num_valid = a != nullptr ? std::min(static_cast<int>(a->samples.size()), ch.capacity) : 0;
      if (a != nullptr) {
        std::copy_n(a->samples.begin(), ch.num_valid, ch.buf);
        ch.status = a->status;
      }
    }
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
      k.words = a.words;
      k.area = a.area;
      k.stream = a.stream;
    }
  if (config.aux.enable && config.aux.config.objs[DtMxAuxDataConfig::kObjTeletext].enable && sig.teletext_valid) {
    frame.teletext_valid = true;
    frame.teletext = sig.teletext;
  }
}

// ---- DtMxProcess --------------------------------------------------------------------------

DtMxProcess::DtMxProcess() : impl_(std::make_unique<Impl>()) {
  std::lock_guard<std::mutex> lock(kit().mu);
  impl_->token = kit().new_token();
}

DtMxProcess::~DtMxProcess() {
  if (impl_->started)
    Stop();
  std::lock_guard<std::mutex> lock(impl_->control);
  impl_->release_port();
}

DtResult DtMxProcess::Impl::attach(bool out, int row, const DtMxPort& port) {
  const DtMxPort::Physical* phys = port.physical.empty() ? nullptr : &port.physical.front();
  const int64_t serial = phys && phys->device ? phys->device->Serial() : 0;
  const int number = phys ? phys->port : 0;
  return call(out ? "DtMxProcess::AttachRowToOutput" : "DtMxProcess::AttachRowToInput", serial, number,
              [&]() -> DtResult {
                if (row != 0 || phys == nullptr || phys->device == nullptr)
                  return Code::INVALID_ARG;
                const SdiStandard* s = dtkit::sdi_standard(port.standard.vidstd);
                if (s == nullptr)
                  return Code::INVALID_VIDSTD;
                if (!dtkit::sdi_link_std_ok(port.link_std))
                  return Code::INVALID_LINKSTD;
                std::lock_guard<std::mutex> guard(control);
                if (started)
                  return Code::INVALID_MODE;
                {
                  std::lock_guard<std::mutex> lock(kit().mu);
                  dtkit::Port* p = nullptr;
                  if (DtResult r = dtkit::find_port(phys->device->Token(), serial, number, &p); r != Code::OK)
                    return r;
                  if (out ? !p->can_output : !p->can_input)
                    return Code::INVALID_MODE;
                  if (dtkit::current_io(*p, IoGroup::IODIR).value != (out ? IoValue::OUTPUT : IoValue::INPUT))
                    return Code::INVALID_MODE;
                  const DtIoConfig iostd = dtkit::current_io(*p, IoGroup::IOSTD);
                  if (iostd.value != s->iostd || iostd.subvalue != s->vidstd)
                    return Code::INVALID_VIDSTD;
                  if (p->holder != 0)
                    return Code::IN_USE;
                }
                if (attached && key != PortKey{serial, number})
                  release_port();
                attached = true;
                output = out;
                key = {serial, number};
                link_std = port.link_std;
                pixel_offset = phys->pixel_offset;
                standard = s;
                configured = false;
                update_view();
                return Code::OK;
              });
}

DtResult DtMxProcess::AttachRowToOutput(int row, const DtMxPort& port, int) { return impl_->attach(true, row, port); }

DtResult DtMxProcess::AttachRowToInput(int row, const DtMxPort& port) { return impl_->attach(false, row, port); }

DtResult DtMxProcess::SetRowConfig(int row, const DtMxRowConfig& config) {
  Impl& m = *impl_;
  return call("DtMxProcess::SetRowConfig", m.key.first, m.key.second, [&]() -> DtResult {
    std::lock_guard<std::mutex> control(m.control);
    if (row != 0)
      return Code::INVALID_ARG;
    if (!m.attached)
      return Code::NOT_ATTACHED;
    if (m.started)
      return Code::INVALID_MODE;
    if (config.video.enable && dtkit::sdi_line_size(1, config.video.config.pixel_format) == 0)
      return Code::INVALID_ARG;
    for (const DtMxAudioConfig& a : config.audio.channels)
      if (a.index < 0 || a.index >= dtrig::kMaxAudioChannels)
        return Code::INVALID_ARG;
    m.config = config;
    m.configured = true;
    m.update_view();
    return Code::OK;
  });
}

DtResult DtMxProcess::GetDefEndToEndDelay(int& frames, double& seconds) {
  Impl& m = *impl_;
  return call("DtMxProcess::GetDefEndToEndDelay", m.key.first, m.key.second, [&]() -> DtResult {
    std::lock_guard<std::mutex> control(m.control);
    if (!m.attached)
      return Code::NOT_ATTACHED;
    frames = kDefaultDelayFrames;
    seconds = frames * static_cast<double>(m.standard->den) / m.standard->num;
    return Code::OK;
  });
}

DtResult DtMxProcess::SetEndToEndDelay(int frames) {
  Impl& m = *impl_;
  return call("DtMxProcess::SetEndToEndDelay", m.key.first, m.key.second, [&]() -> DtResult {
    std::lock_guard<std::mutex> control(m.control);
    if (!m.attached)
      return Code::NOT_ATTACHED;
    if (frames < 1 || frames > kMaxDelayFrames)
      return Code::INVALID_ARG;
    if (m.started)
      return Code::INVALID_MODE;
    m.delay_frames = frames;
    m.update_view();
    return Code::OK;
  });
}

DtResult DtMxProcess::AddMatrixCbFunc(DtMxCbFunc func, void* opaque) {
  Impl& m = *impl_;
  return call("DtMxProcess::AddMatrixCbFunc", m.key.first, m.key.second, [&]() -> DtResult {
    std::lock_guard<std::mutex> control(m.control);
    if (func == nullptr)
      return Code::INVALID_ARG;
    if (m.started)
      return Code::INVALID_MODE;
    // The same function with the same pointer is kept once.
    if (std::find(m.callbacks.begin(), m.callbacks.end(), std::make_pair(func, opaque)) == m.callbacks.end())
      m.callbacks.emplace_back(func, opaque);
    m.update_view();
    return Code::OK;
  });
}

DtResult DtMxProcess::Start() {
  Impl& m = *impl_;
  return call("DtMxProcess::Start", m.key.first, m.key.second, [&]() -> DtResult {
    std::lock_guard<std::mutex> control(m.control);
    if (!m.attached)
      return Code::NOT_ATTACHED;
    if (!m.configured || m.started)
      return Code::INVALID_MODE;
    {
      // The port is held from Start to Stop, so a set-up that fails after the row was attached
      // can run again.
      std::lock_guard<std::mutex> lock(kit().mu);
      dtkit::Port* p = kit().port(m.key.first, m.key.second);
      if (p == nullptr)
        return Code::NOT_ATTACHED;  // the rig was replaced
      if (DtResult r = dtkit::hold_port(*p, m.token); r != Code::OK)
        return r;
    }
    m.prepare_frame();
    const int64_t start = dtkit::clock().now();
    if (m.output) {
      std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
      dtkit::SdiLink& link = dtkit::sdi().ports[m.key].link;
      link.running = true;
      link.vidstd = m.standard->vidstd;
      link.due = dtkit::sdi_tick_time(*m.standard, start, 1);
      link.last.reset();
    }
    m.stop = false;
    m.started = true;
    m.thread = std::thread([&m, start] { m.run(start); });
    m.update_view();
    return Code::OK;
  });
}

DtResult DtMxProcess::Stop() {
  Impl& m = *impl_;
  return call("DtMxProcess::Stop", m.key.first, m.key.second, [&]() -> DtResult {
    // The frame callback cannot wait for itself.
    if (std::this_thread::get_id() == m.runner.load())
      return Code::INVALID_MODE;
    std::lock_guard<std::mutex> control(m.control);
    if (!m.started)
      return Code::NOT_STARTED;
    m.stop = true;
    dtkit::clock().wake_all();
    {
      std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
      dtkit::sdi().cv.notify_all();
    }
    m.thread.join();
    m.started = false;
    m.unhold();
    if (m.output) {
      std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
      dtkit::SdiLink& link = dtkit::sdi().ports[m.key].link;
      link.running = false;
      link.last.reset();
      dtkit::sdi().cv.notify_all();
    }
    m.update_view();
    return Code::OK;
  });
}

bool DtMxProcess::IsStarted() const { return impl_->started; }

}  // namespace Dtapi

// ---- Rig control --------------------------------------------------------------------------

namespace dtrig {

using dtkit::sdi;

void KeepSdiFrames(int64_t serial, int port, size_t depth) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  auto& st = sdi().ports[{serial, port}];
  st.keep = depth;
  while (st.kept.size() > depth)
    st.kept.pop_front();
}

std::vector<SdiFrame> TakeSdiFrames(int64_t serial, int port) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  auto& kept = sdi().ports[{serial, port}].kept;
  std::vector<SdiFrame> out(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  kept.clear();
  return out;
}

SdiOutputStats OutputStats(int64_t serial, int port) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  return sdi().ports[{serial, port}].stats;
}

bool WaitPublished(int64_t serial, int port, int64_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(sdi().mu);
  auto& st = sdi().ports[{serial, port}];
  return sdi().cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return st.stats.published >= count; });
}

void ResetSdi() {
  std::lock_guard<std::mutex> lock(sdi().mu);
  for (auto& [key, st] : sdi().ports) {
    st.signal.reset();
    st.injected_count = 0;
    st.keep = 0;
    st.kept.clear();
    st.stats = {};
  }
}

void SetSignal(int64_t serial, int port, int vidstd) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  sdi().ports[{serial, port}].signal = vidstd;
}

void InjectFrameStatus(int64_t serial, int port, int status, int count) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  auto& st = sdi().ports[{serial, port}];
  st.injected_status = status;
  st.injected_count = count;
}

SdiRowView InspectRow(int64_t serial, int port) {
  std::lock_guard<std::mutex> lock(sdi().mu);
  return sdi().ports[{serial, port}].row;
}

}  // namespace dtrig
