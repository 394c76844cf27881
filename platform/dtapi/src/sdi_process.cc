// The matrix process's API: attaching a row, its configuration, Start and Stop. The frame
// scheduler it starts is in sdi_scheduler.cc.
#include <algorithm>

#include "sdi_process_impl.h"

namespace Dtapi {

using dtkit::call;
using dtkit::kDefaultDelayFrames;
using dtkit::kit;
using dtkit::kMaxDelayFrames;
using dtkit::PortKey;
using dtkit::SdiStandard;

// Takes a matrix process through its life: a row is attached to a port, configured, given
// callbacks, started and stopped. Calls that change the process take `control` and check its
// state, and most then copy the result into the port's row view, which tests can inspect.
// Attaching leaves the port free; Start takes hold of it, prepares the frame and launches the
// scheduler thread, and Stop joins that thread before giving the port back. The kit lock and the
// SDI lock are taken one after the other.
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
  // The port may be missing when the rig was replaced in the meantime; there is then nothing to
  // give back.
  if (dtkit::Port* p = kit().port(key.first, key.second))
    dtkit::release_port(*p, token);
}

// Undoes an attach, for the destructor and for a move to another port. Without an attached row it
// does nothing.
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

// ---- DtMxProcess --------------------------------------------------------------------------

DtMxProcess::DtMxProcess() : impl_(std::make_unique<Impl>()) {
  std::lock_guard<std::mutex> lock(kit().mu);
  impl_->token = kit().new_token();
}

DtMxProcess::~DtMxProcess() {
  // Stop takes `control` itself, so it has to run before the lock below.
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
                // A process has a single row, number 0, and it needs a port object that went
                // through AddPhysicalPort.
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
                  // Attaching does not configure the port. The direction must already be set to
                  // match, and the I/O standard below must name the same video standard as the
                  // matrix port.
                  if (dtkit::current_io(*p, IoGroup::IODIR).value != (out ? IoValue::OUTPUT : IoValue::INPUT))
                    return Code::INVALID_MODE;
                  const DtIoConfig iostd = dtkit::current_io(*p, IoGroup::IOSTD);
                  if (iostd.value != s->iostd || iostd.subvalue != s->vidstd)
                    return Code::INVALID_VIDSTD;
                  // A held port is refused here, yet a free one is not taken: another process may
                  // still get it before Start, which then fails in hold_port.
                  if (p->holder != 0)
                    return Code::IN_USE;
                }
                // Moving to another port clears the view left on the old one. This has to come
                // after the block above, because release_port takes the kit lock again.
                if (attached && key != PortKey{serial, number})
                  release_port();
                attached = true;
                output = out;
                key = {serial, number};
                link_std = port.link_std;
                pixel_offset = phys->pixel_offset;
                standard = s;
                // A new attach asks for a new SetRowConfig before Start. The callbacks and the
                // delay are kept.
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
    // The width of 1 is just a probe: a line size of 0 marks an unknown pixel format. With video
    // disabled the format is not looked at.
    if (config.video.enable && dtkit::sdi_line_size(1, config.video.config.pixel_format) == 0)
      return Code::INVALID_ARG;
    for (const DtMxAudioConfig& a : config.audio.channels)
      if (a.index < 0 || a.index >= dtrig::kMaxAudioChannels)
        return Code::INVALID_ARG;
    // Nothing is stored until the whole configuration has been checked, so a refused one leaves
    // the former in force.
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
    // At 25 frames per second this is 2 * 1 / 25 = 0.08 seconds. The cast keeps the division from
    // being done in integers. The answer is the default, whatever SetEndToEndDelay has set.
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
    // The range is 1 to 16 frames, both ends included.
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
    // No row is needed yet: functions registered before the attach are counted in the view once a
    // row is attached.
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
    // The buffers must be ready before the thread starts, as it uses them without a lock.
    m.prepare_frame();
    const int64_t start = dtkit::clock().now();
    if (m.output) {
      std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
      dtkit::SdiLink& link = dtkit::sdi().ports[m.key].link;
      link.running = true;
      link.vidstd = m.standard->vidstd;
      // The first tick is marked as pending, so an input looped to this output waits for its frame
      // instead of going on without one.
      link.due = dtkit::sdi_tick_time(*m.standard, start, 1);
      // Drops the last frame of an earlier run, which a looped input could otherwise take for a
      // new one.
      link.last.reset();
    }
    // Must come before the thread is created: a flag left set by the last Stop would end the new
    // run at once.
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
    // The thread may be asleep until its next tick or waiting for a looped output's frame, so both
    // waits are woken after the flag is set.
    m.stop = true;
    dtkit::clock().wake_all();
    {
      // Taking the lock closes a gap: a waiter that has just read `stop` as false is surely
      // waiting by the time of the notify.
      std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
      dtkit::sdi().cv.notify_all();
    }
    m.thread.join();
    m.started = false;
    // The port is given back after the join, so no other process can hold it while the last tick
    // is still running.
    m.unhold();
    if (m.output) {
      std::lock_guard<std::mutex> lock(dtkit::sdi().mu);
      dtkit::SdiLink& link = dtkit::sdi().ports[m.key].link;
      link.running = false;
      link.last.reset();
      // Inputs looped to this output wake, see that it no longer runs and fall back to their
      // generator signal.
      dtkit::sdi().cv.notify_all();
    }
    m.update_view();
    return Code::OK;
  });
}

// Reads the atomic without `control`, so it does not block during a Stop and stays true until the
// thread has been joined.
bool DtMxProcess::IsStarted() const { return impl_->started; }

}  // namespace Dtapi
