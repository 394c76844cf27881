#include "s337.h"

#include <algorithm>
#include <cstring>

namespace {

struct Mode {
  uint32_t bits;
  uint32_t mask;  // the word's top `bits` bits
  uint32_t pa;
  uint32_t pb;
};

constexpr Mode kModes[] = {
    {16, 0xFFFF0000u, 0xF8720000u, 0x4E1F0000u},
    {20, 0xFFFFF000u, 0x6F872000u, 0x54E1F000u},
    {24, 0xFFFFFF00u, 0x96F87200u, 0xA54E1F00u},
};

constexpr uint32_t kTypeAc3 = 1;
constexpr uint32_t kTypeEac3 = 16;
constexpr size_t kPreambleWords = 4;  // Pa, Pb, Pc, Pd

const Mode* pa_mode(uint32_t word) {
  for (const Mode& m : kModes)
    if ((word & m.mask) == m.pa)
      return &m;
  return nullptr;
}

uint32_t top16(uint32_t word) { return word >> 16; }

enum class Sync { found, none, pending };

struct SyncInfo {
  const Mode* mode = nullptr;
  nonpcm_type_e kind = NONPCM_NONE;
  uint32_t length_bits = 0;
  size_t pa = 0;
  size_t payload = 0;
};

// The next burst preamble at or after `from`. pending: the buffer ends inside the preamble or
// before the payload's first word, so the burst may continue in the next call.
Sync getsync(std::span<const uint32_t> buf, size_t from, SyncInfo* out) {
  const size_t end = buf.size();
  size_t i = from;
  while (i < end) {
    const Mode* mode = pa_mode(buf[i]);
    if (mode == nullptr) {
      ++i;
      continue;
    }
    out->pa = i;
    out->mode = mode;
    if (i + 1 >= end)
      return Sync::pending;
    if ((buf[i + 1] & mode->mask) != mode->pb)
      return Sync::none;  // a Pa without its Pb ends the search
    if (i + 2 >= end)
      return Sync::pending;
    const uint32_t type = top16(buf[i + 2]) & 0x1F;
    if (type != kTypeAc3 && type != kTypeEac3) {
      i += 2;
      continue;
    }
    out->kind = type == kTypeAc3 ? NONPCM_AC3 : NONPCM_EAC3;
    if (i + 3 >= end)
      return Sync::pending;
    out->length_bits = (buf[i + 3] & mode->mask) >> (32 - mode->bits);
    if (i + 4 >= end)
      return Sync::pending;
    const uint32_t sync = top16(buf[i + 4]);
    if (sync != 0x0B77 && sync != 0x770B) {
      i += 4;
      continue;
    }
    out->payload = i + 4;
    return Sync::found;
  }
  return Sync::none;
}

}  // namespace

size_t weave(std::span<const uint8_t> left, std::span<const uint8_t> right, uint32_t* out) {
  const size_t pairs = std::min(left.size(), right.size()) / 4;
  for (size_t i = 0; i < pairs; ++i) {
    uint32_t l = 0;
    uint32_t r = 0;
    std::memcpy(&l, left.data() + 4 * i, 4);
    std::memcpy(&r, right.data() + 4 * i, 4);
    out[2 * i] = (l >> 4) << 8;
    out[2 * i + 1] = (r >> 4) << 8;
  }
  return 2 * pairs;
}

std::vector<uint32_t> s337_frame_buffer(std::span<const uint8_t> tail, std::span<const uint8_t> left,
                                        std::span<const uint8_t> right) {
  const size_t tail_words = tail.size() / 4;
  const size_t pairs = std::min(left.size(), right.size()) / 4;
  std::vector<uint32_t> buf(tail_words + 2 * pairs);
  if (tail_words != 0)
    std::memcpy(buf.data(), tail.data(), 4 * tail_words);
  weave(left, right, buf.data() + tail_words);
  return buf;
}

S337Scan s337_scan(std::span<const uint32_t> buffer) {
  S337Scan scan;
  size_t from = 0;
  for (;;) {
    SyncInfo s;
    const Sync r = getsync(buffer, from, &s);
    if (r == Sync::none)
      break;
    if (r == Sync::pending) {
      scan.tail_from = s.pa;
      break;
    }
    const size_t words = (s.length_bits + s.mode->bits - 1) / s.mode->bits;
    if (s.payload + words > buffer.size()) {
      if (s.payload + words - s.pa > kS337MaxTailWords) {
        from = s.payload;  // a corrupt length; look for the next burst
        continue;
      }
      scan.tail_from = s.pa;
      break;
    }
    scan.bursts.push_back({s.kind, s.pa, s.payload, words});
    from = s.payload + words;
  }
  return scan;
}

void s337_payload_bytes(std::span<const uint32_t> buffer, const S337Burst& burst, uint8_t* out) {
  for (size_t k = 0; k < burst.words; ++k) {
    const uint32_t w = buffer[burst.payload + k];
    out[2 * k] = static_cast<uint8_t>(w >> 24);
    out[2 * k + 1] = static_cast<uint8_t>(w >> 16);
  }
}

S337Unpacked s337_frame_mode_unpack(std::span<const uint8_t> tail, std::span<const uint8_t> left,
                                    std::span<const uint8_t> right) {
  const std::vector<uint32_t> buf = s337_frame_buffer(tail, left, right);
  const S337Scan scan = s337_scan(buf);
  S337Unpacked out;
  out.bursts.reserve(scan.bursts.size());
  for (const S337Burst& b : scan.bursts) {
    S337Frame& f = out.bursts.emplace_back();
    f.kind = b.kind;
    f.offset = 4 * b.pa;
    f.payload.resize(2 * b.words);
    s337_payload_bytes(buf, b, f.payload.data());
  }
  if (scan.tail_from) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
    out.tail.assign(bytes + 4 * *scan.tail_from, bytes + 4 * buf.size());
  }
  return out;
}
