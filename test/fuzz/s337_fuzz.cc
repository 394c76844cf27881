// The SMPTE 337 unpacker fed one stream across several calls, each call's tail handed to the
// next as the host does. Input: a cut count (1 byte), that many cut positions in sample pairs
// (2 bytes each), a flag byte, then the stream as pairs of 4-byte capture samples (left, right).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "s337.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const size_t ncuts = data[0] % 8;
  size_t pos = 1;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < ncuts && pos + 2 <= size; ++i, pos += 2)
    cuts.push_back(size_t{data[pos]} << 8 | data[pos + 1]);
  if (pos >= size)
    return 0;
  const uint8_t flags = data[pos++];
  const uint8_t* stream = data + pos;
  const size_t pairs = (size - pos) / 8;
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(pairs);

  std::vector<uint8_t> tail;
  size_t from = 0;
  for (size_t cut : cuts) {
    const size_t to = std::clamp(cut, from, pairs);
    std::vector<uint8_t> left;
    std::vector<uint8_t> right;
    left.reserve(4 * (to - from) + 4);
    right.reserve(4 * (to - from));
    for (size_t p = from; p < to; ++p) {
      left.insert(left.end(), stream + 8 * p, stream + 8 * p + 4);
      right.insert(right.end(), stream + 8 * p + 4, stream + 8 * p + 8);
    }
    // Channels of unequal or odd length, as a host may send them.
    if ((flags & 1) != 0 && !right.empty())
      right.resize(right.size() - 1 - (flags >> 4) % std::min<size_t>(right.size(), 8));
    if ((flags & 2) != 0)
      left.resize(left.size() + (flags >> 2) % 4, 0xA5);

    const size_t buffer_bytes = tail.size() + 8 * (std::min(left.size(), right.size()) / 4);
    S337Unpacked r = s337_frame_mode_unpack(tail, left, right);
    for (const S337Frame& f : r.bursts) {
      if (f.offset % 4 != 0 || f.offset + 4 * 4 + 2 * f.payload.size() > buffer_bytes ||
          (f.kind != NONPCM_AC3 && f.kind != NONPCM_EAC3))
        std::abort();
    }
    // The tail is whole words, at most one burst period: it cannot grow from call to call.
    if (r.tail.size() % 4 != 0 || r.tail.size() > 4 * kS337MaxTailWords || r.tail.size() > buffer_bytes)
      std::abort();
    tail = std::move(r.tail);
    from = to;
  }
  return 0;
}
