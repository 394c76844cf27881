/*
 * Swaps the framing of NAL units in both directions. Towards Annex B the lengths are overwritten
 * in place, since a 4-byte start code fits exactly. The other way needs a separate output, because
 * a 3-byte code grows into a 4-byte length, so one walker serves a sizing pass and then a writing
 * pass.
 */
#include "bitstream.h"

#include <cstring>

namespace {

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Walks the NAL units of an Annex B buffer, calling unit(begin, length) for each.
template <class Unit>
void for_each_annexb_unit(const uint8_t* bytes, size_t size, Unit&& unit) {
  if (bytes == nullptr || size == 0)
    return;
  const uint8_t* end = bytes + size;
  int code_len = 0;
  const uint8_t* pos = annexb_find_start_code(bytes, end, &code_len);
  if (pos == nullptr)
    return;
  for (;;) {
    int next_len = 0;
    const uint8_t* next = annexb_find_start_code(pos, end, &next_len);
    if (next == nullptr) {
      if (pos < end)
        unit(pos, static_cast<size_t>(end - pos));
      return;
    }
    // next lies past the code, so the code's length comes off: in 00 00 01 65 00 00 01, pos is at
    // 3, next at 7 and the unit ends at 4, one byte long.
    const uint8_t* unit_end = next - next_len;
    // A 4-byte code whose leading zero sits before `pos` (adjacent codes) gives an empty unit.
    unit(pos, unit_end > pos ? static_cast<size_t>(unit_end - pos) : 0);
    pos = next;
  }
}

constexpr size_t kMaxUnitLength = 0xFFFFFFFFu;

}  // namespace

int mp4_to_annexb(uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size < 5)
    return 1;
  size_t remaining = size;
  uint8_t* p = bytes;
  while (remaining > 4) {
    const uint32_t length = read_be32(p);
    // More than 4 bytes remain here, so the subtraction cannot wrap; a length of 2 with 5
    // remaining gives 2 > 1 and fails.
    if (length > remaining - 4)
      return 1;
    p[0] = 0;
    p[1] = 0;
    p[2] = 0;
    p[3] = 1;
    p += 4 + length;
    remaining -= 4 + length;
  }
  return 0;
}

const uint8_t* annexb_find_start_code(const uint8_t* from, const uint8_t* end, int* start_code_length) {
  // All ones keep a match from forming before three real bytes are read; from zero, a first byte
  // of 01 would pass as a start code.
  uint32_t window = 0xFFFFFFFFu;
  for (const uint8_t* p = from; p < end; ++p) {
    window = (window << 8) | *p;
    if ((window & 0x00FFFFFFu) == 0x000001u) {
      *start_code_length = window == 0x00000001u ? 4 : 3;
      return p + 1;
    }
  }
  return nullptr;
}

void annexb_write_length(uint8_t* destination, uint32_t length) {
  destination[0] = static_cast<uint8_t>(length >> 24);
  destination[1] = static_cast<uint8_t>(length >> 16);
  destination[2] = static_cast<uint8_t>(length >> 8);
  destination[3] = static_cast<uint8_t>(length);
}

size_t annexb_to_mp4_size(const uint8_t* bytes, size_t size) {
  size_t total = 0;
  for_each_annexb_unit(bytes, size, [&](const uint8_t*, size_t length) {
    if (length <= kMaxUnitLength)
      total += 4 + length;
  });
  return total;
}

size_t annexb_to_mp4_into(const uint8_t* bytes, size_t size, uint8_t* out) {
  size_t written = 0;
  for_each_annexb_unit(bytes, size, [&](const uint8_t* unit, size_t length) {
    // Must skip the same units as annexb_to_mp4_size, or the writes could outrun the buffer it
    // sized.
    if (length > kMaxUnitLength)
      return;
    annexb_write_length(out + written, static_cast<uint32_t>(length));
    if (length != 0)
      std::memcpy(out + written + 4, unit, length);
    written += 4 + length;
  });
  return written;
}

std::vector<uint8_t> annexb_to_mp4(const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> out(annexb_to_mp4_size(bytes, size));
  out.resize(annexb_to_mp4_into(bytes, size, out.data()));
  return out;
}
