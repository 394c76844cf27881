// Annex B <-> length-prefixed conversion on arbitrary bytes: the exact-size promise of
// annexb_to_mp4_size, and the in-place rewrite never touching a byte outside the buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exact-size allocations, so ASan sees any byte written or read past the end.
  std::vector<uint8_t> copy(data, data + size);
  mp4_to_annexb(copy.data(), copy.size());

  const size_t want = annexb_to_mp4_size(data, size);
  std::vector<uint8_t> out(want);
  if (annexb_to_mp4_into(data, size, out.data()) != want)
    std::abort();
  if (annexb_to_mp4(data, size) != out)
    std::abort();

  // Every start code found lies inside the range and is 3 or 4 bytes long.
  const uint8_t* end = data + size;
  int length = 0;
  for (const uint8_t* p = annexb_find_start_code(data, end, &length); p != nullptr;
       p = annexb_find_start_code(p, end, &length)) {
    if (p > end || p - length < data || (length != 3 && length != 4))
      std::abort();
  }

  // The length-prefixed form made here converts back without a length running past the end.
  if (!out.empty() && mp4_to_annexb(out.data(), out.size()) != 0 && out.size() >= 5)
    std::abort();
  return 0;
}
