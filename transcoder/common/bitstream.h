// Conversion between length-prefixed (4-byte big-endian lengths) and Annex B (00 00 01 or
// 00 00 00 01 start codes) H.264/HEVC access units. Pure byte work, no VM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Rewrites a length-prefixed buffer into Annex B in place (start codes replace the 4-byte
// lengths). 0 on success; 1 when the buffer is shorter than 5 bytes or a length runs past
// the end, possibly after earlier lengths were rewritten: convert a copy.
int mp4_to_annexb(uint8_t* bytes, size_t size);

// Position just after the next start code in [from, end) and its length (3 or 4), or null.
// A 4-byte code is recognised only when all its bytes lie at or after `from`.
const uint8_t* annexb_find_start_code(const uint8_t* from, const uint8_t* end, int* start_code_length);

void annexb_write_length(uint8_t* destination, uint32_t length);

// Exact size of annexb_to_mp4's output for this input.
size_t annexb_to_mp4_size(const uint8_t* bytes, size_t size);
// Writes the length-prefixed form into out, which holds annexb_to_mp4_size bytes; returns the
// bytes written. Bytes before the first start code are dropped; no start code gives nothing.
size_t annexb_to_mp4_into(const uint8_t* bytes, size_t size, uint8_t* out);
std::vector<uint8_t> annexb_to_mp4(const uint8_t* bytes, size_t size);
