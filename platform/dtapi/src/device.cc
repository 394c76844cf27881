// Cards: the hardware-function scan and DtDevice.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "kit.h"

namespace dtkit {

using namespace Dtapi;

// The first match wins, so a port with both RX_IQ and DEMOD reads "IQ input" whatever its channel
// type. Only a port with none of the three special capabilities is named by direction, and one
// without SDI is then named as ASI.
const char* port_kind_text(const DtHwFuncDesc& d) {
  const DtCaps& c = d.caps;
  if (c.Has(DtCaps::RX_IQ))
    return "IQ input";
  if (c.Has(DtCaps::DEMOD))
    return "demodulator input";
  if (c.Has(DtCaps::GENREF))
    return "genlock reference";
  bool sdi = c.Has(DtCaps::SDI);
  // Other bits are masked off first. A two-way port gives 0x1 | 0x2 = 3, which matches neither
  // case and falls to the default.
  switch (d.channel_type & (ChanType::INPUT | ChanType::OUTPUT)) {
    case ChanType::INPUT: return sdi ? "SDI input" : "ASI input";
    case ChanType::OUTPUT: return sdi ? "SDI output" : "ASI output";
    default: return sdi ? "SDI in/out" : "ASI in/out";
  }
}

// The fallback covers only a missing key: a setting whose text does not start with a number reads
// as 0, because atoi answers that.
int int_setting(const Port& p, const char* key, int fallback) {
  auto it = p.settings.find(key);
  return it == p.settings.end() ? fallback : std::atoi(it->second.c_str());
}

// The value a group reads before anyone set it.
bool default_io(const Port& p, int group, DtIoConfig& out) {
  // Filled before any test, so even a false answer leaves `out` with value -1; current_io relies
  // on this.
  out = DtIoConfig{p.number, group, -1, -1, -1, -1};
  switch (group) {
    case IoGroup::IODIR:
      if (!p.can_input && !p.can_output)
        return false;
      // A port that can do both directions starts as an input.
      out.value = p.can_input ? IoValue::INPUT : IoValue::OUTPUT;
      out.subvalue = out.value;
      return true;
    case IoGroup::IOSTD:
      // Tested before SDI, so a port with both capabilities starts as ASI, with subvalue -1.
      if (p.desc.caps.Has(DtCaps::ASI)) {
        out.value = IoValue::ASI;
        return true;
      }
      if (p.desc.caps.Has(DtCaps::SDI)) {
        out.value = IoValue::SDI;
        out.subvalue = VidStd::S625I50;
        return true;
      }
      return false;
    case IoGroup::GENREF:
      if (!p.desc.caps.Has(DtCaps::GENREF))
        return false;
      out.value = IoValue::FALSE;
      return true;
    case IoGroup::GENLOCKED:
      if (!p.desc.caps.Has(DtCaps::SDI))
        return false;
      out.value = IoValue::FALSE;
      return true;
    default:
      return false;
  }
}

// An unsupported group gives value -1 here instead of an error. Callers that must tell the two
// apart use default_io's answer, as GetIoConfig does.
DtIoConfig current_io(const Port& p, int group) {
  auto it = p.io.find(group);
  if (it != p.io.end())
    return it->second;
  DtIoConfig c;
  default_io(p, group, c);
  return c;
}

// Changes nothing, which lets SetIoConfig check a whole batch before it applies any of it.
// Subvalue and extras are not passed in, so they play no part in the answer.
DtResult check_io_config(const Port& p, int group, int value) {
  const DtCaps& caps = p.desc.caps;
  switch (group) {
    case IoGroup::IODIR:
      if (value != IoValue::INPUT && value != IoValue::OUTPUT)
        return Code::INVALID_ARG;
      if ((value == IoValue::INPUT && !p.can_input) || (value == IoValue::OUTPUT && !p.can_output))
        return Code::INVALID_MODE;
      // A held port may be set again to the direction it already has. If it reads INPUT (21), then
      // 21 passes and 25 answers IN_USE.
      if (p.holder != 0 && current_io(p, group).value != value)
        return Code::IN_USE;
      return Code::OK;
    case IoGroup::IOSTD:
      if (value == IoValue::ASI)
        return caps.Has(DtCaps::ASI) ? Code::OK : Code::INVALID_MODE;
      // The range test relies on the SDI values being consecutive, 40 to 44.
      if (value >= IoValue::SDI && value <= IoValue::SDI_12G)  // a genlock reference takes the standard too
        return caps.Has(DtCaps::SDI) || caps.Has(DtCaps::GENREF) ? Code::OK : Code::INVALID_MODE;
      return Code::INVALID_ARG;
    case IoGroup::GENREF:
    case IoGroup::GENLOCKED:
      if (value != IoValue::TRUE && value != IoValue::FALSE)
        return Code::INVALID_ARG;
      return caps.Has(group == IoGroup::GENREF ? DtCaps::GENREF : DtCaps::SDI) ? Code::OK : Code::NOT_SUPPORTED;
    default:
      return Code::INVALID_ARG;
  }
}

// Replaces the group's whole entry: a subvalue or extra left at its default of -1 overwrites the
// earlier one. The entry must have passed check_io_config.
void apply_io_config(Port& p, const DtIoConfig& c) { p.io[c.group] = c; }

}  // namespace dtkit

namespace Dtapi {

using dtkit::call;
using dtkit::kit;
using dtkit::Port;


DtResult DtapiHwFuncScan(int max_entries, int& found, DtHwFuncDesc* out, bool, int) {
  found = 0;
  return call("DtapiHwFuncScan", 0, 0, [&]() -> DtResult {
    if (max_entries < 0 || (max_entries > 0 && out == nullptr))
      return Code::INVALID_ARG;
    std::lock_guard<std::mutex> lock(kit().mu);
    for (auto& c : kit().cards)
      for (auto& p : c->ports) {
        // Tested before the write, so a full array ends the scan with OK. With three ports and
        // room for two, `found` is 2 and nothing tells the caller that one was left out.
        if (found == max_entries)
          return Code::OK;
        out[found++] = p->desc;
      }
    return Code::OK;
  });
}

DtResult DtapiDtHwFuncDesc2String(const DtHwFuncDesc* desc, int style, char* text, int size) {
  return call("DtapiDtHwFuncDesc2String", desc != nullptr ? desc->serial : 0, desc != nullptr ? desc->port : 0,
              [&]() -> DtResult {
                // The size must be positive before the cast to size_t below. Text that is too long
                // is cut and still answers OK.
                if (desc == nullptr || text == nullptr || size <= 0)
                  return Code::INVALID_ARG;
                if (style == 1)
                  std::snprintf(text, static_cast<size_t>(size), "DT-%d port %d", desc->type_number, desc->port);
                else
                  std::snprintf(text, static_cast<size_t>(size), "DT-%d serial %" PRId64 " port %d, %s",
                                desc->type_number, desc->serial, desc->port, dtkit::port_kind_text(*desc));
                return Code::OK;
              });
}

DtDevice::DtDevice() = default;

DtDevice::~DtDevice() {
  if (token_ != 0) {
    std::lock_guard<std::mutex> lock(kit().mu);
    kit().devices.erase(token_);
  }
}

DtResult DtDevice::AttachToSerial(int64_t serial) {
  return call("DtDevice::AttachToSerial", serial, 0, [&]() -> DtResult {
    std::lock_guard<std::mutex> lock(kit().mu);
    // A token alone does not prove an attach; the kit must still list it. An object whose token is
    // no longer listed may attach again.
    if (token_ != 0 && kit().devices.count(token_) != 0)
      return Code::ALREADY_ATTACHED;
    dtkit::Card* card = kit().card(serial);
    if (card == nullptr)
      return Code::NO_SUCH_DEVICE;
    // Members change only once the card is found, so a failed attach leaves the object as it was.
    token_ = kit().new_token();
    serial_ = serial;
    kit().devices[token_] = serial;
    hw_funcs.clear();
    for (auto& p : card->ports)
      hw_funcs.push_back(p->desc);
    return Code::OK;
  });
}

bool DtDevice::IsAttached() const {
  std::lock_guard<std::mutex> lock(kit().mu);
  return token_ != 0 && kit().devices.count(token_) != 0;
}

DtResult DtDevice::Detach() {
  return call("DtDevice::Detach", serial_, 0, [&]() -> DtResult {
    std::lock_guard<std::mutex> lock(kit().mu);
    // erase answers how many entries it removed, so one step both ends the attach and tells
    // whether there was one.
    bool attached = token_ != 0 && kit().devices.erase(token_) != 0;
    token_ = 0;
    hw_funcs.clear();
    return attached ? Code::OK : Code::NOT_ATTACHED;
  });
}

DtResult DtDevice::GetGenlockState(int& state, int& ref_vidstd, int& detected_vidstd) {
  return call("DtDevice::GetGenlockState", serial_, 0, [&]() -> DtResult {
    std::lock_guard<std::mutex> lock(kit().mu);
    if (token_ == 0 || kit().devices.count(token_) == 0)
      return Code::NOT_ATTACHED;
    for (auto& p : kit().card(serial_)->ports) {
      if (!p->desc.caps.Has(DtCaps::GENREF))
        continue;
      // The reference standard is what the genlocked outputs were set to; the signal on the
      // reference input comes from the rig ("ref_signal"), and "genlock" overrides the state.
      ref_vidstd = VidStd::NONE;
      // There is no break, so the last port with GENREF set to TRUE decides. The standard travels
      // in extra1, whose default of -1 equals VidStd::NONE.
      for (auto& q : kit().card(serial_)->ports)
        if (auto it = q->io.find(IoGroup::GENREF); it != q->io.end() && it->second.value == IoValue::TRUE)
          ref_vidstd = static_cast<int>(it->second.extra1);
      detected_vidstd = dtkit::int_setting(*p, "ref_signal", VidStd::NONE);
      // With reference 67, a signal of 67 gives LOCKED and 72 gives INVALID. The missing signal is
      // tested first, as NONE would otherwise equal an unset reference and read as LOCKED.
      int derived = detected_vidstd == VidStd::NONE  ? GenlockState::NO_REF
                    : detected_vidstd == ref_vidstd ? GenlockState::LOCKED
                                                    : GenlockState::INVALID;
      // LOCKING is never derived; it can come only from the "genlock" setting.
      state = dtkit::int_setting(*p, "genlock", derived);
      return Code::OK;
    }
    return Code::NOT_SUPPORTED;
  });
}

DtResult DtDevice::GetIoConfig(int port, int group, int& value) {
  int subvalue = 0;
  return GetIoConfig(port, group, value, subvalue);
}

DtResult DtDevice::GetIoConfig(int port, int group, int& value, int& subvalue) {
  return call("DtDevice::GetIoConfig", serial_, port, [&]() -> DtResult {
    std::lock_guard<std::mutex> lock(kit().mu);
    Port* p = nullptr;
    if (DtResult r = dtkit::find_port(token_, serial_, port, &p); r != Code::OK)
      return r;
    DtIoConfig c;
    // Looking up with count first keeps a mere read from inserting an empty entry through
    // operator[].
    if (p->io.count(group) != 0)
      c = p->io[group];
    else if (!dtkit::default_io(*p, group, c))
      return Code::NOT_SUPPORTED;
    value = c.value;
    subvalue = c.subvalue;
    return Code::OK;
  });
}

DtResult DtDevice::SetIoConfig(int port, int group, int value, int subvalue, int64_t extra1, int64_t extra2) {
  DtIoConfig entry{port, group, value, subvalue, extra1, extra2};
  return SetIoConfig(&entry, 1);
}

DtResult DtDevice::SetIoConfig(const DtIoConfig* entries, int count) {
  int port = count == 1 && entries != nullptr ? entries[0].port : 0;
  return call("DtDevice::SetIoConfig", serial_, port, [&]() -> DtResult {
    if (count < 0 || (count > 0 && entries == nullptr))
      return Code::INVALID_ARG;
    std::lock_guard<std::mutex> lock(kit().mu);
    std::vector<Port*> ports(static_cast<size_t>(count));
    // First pass: find and check every entry under the lock that also covers the second pass.
    // Entries are checked against the state before the call, not against earlier entries of the
    // batch.
    for (int i = 0; i < count; ++i) {
      const DtIoConfig& e = entries[i];
      if (DtResult r = dtkit::find_port(token_, serial_, e.port, &ports[static_cast<size_t>(i)]); r != Code::OK)
        return r;
      if (DtResult r = dtkit::check_io_config(*ports[static_cast<size_t>(i)], e.group, e.value); r != Code::OK)
        return r;
    }
    // An empty batch makes no port lookup above, so the attach is tested here.
    if (count == 0 && (token_ == 0 || kit().devices.count(token_) == 0))
      return Code::NOT_ATTACHED;
    // Reached only when every entry passed. If two entries name the same port and group, the later
    // one stands.
    for (int i = 0; i < count; ++i)
      dtkit::apply_io_config(*ports[static_cast<size_t>(i)], entries[i]);
    return Code::OK;
  });
}

}  // namespace Dtapi
