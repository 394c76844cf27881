// AC-3 and E-AC-3 frames carried as SMPTE 337 data bursts in a pair of captured audio channels.
// Pure code over 32-bit words, without the VM: the native function wraps it.
//
// A buffer word holds one sample with its most significant bit at bit 31 (16-bit words in
// bits 31..16, 20-bit in 31..12, 24-bit in 31..8); samples alternate left, right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

enum nonpcm_type_e : int { NONPCM_NONE = 0, NONPCM_AC3 = 1, NONPCM_EAC3 = 2 };

// A burst of one call's buffer, in word indices.
struct S337Burst {
  nonpcm_type_e kind = NONPCM_NONE;
  size_t pa = 0;       // index of the Pa word
  size_t payload = 0;  // index of the first payload word
  size_t words = 0;    // payload length in words
};

struct S337Scan {
  std::vector<S337Burst> bursts;  // in buffer order
  // Index of the Pa word of a burst that does not end inside the buffer, kept for the next
  // call; empty when nothing is pending.
  std::optional<size_t> tail_from;
};

// No burst, its whole preamble and payload included, spans more than one E-AC-3 burst period
// (6144 sample pairs); a longer pending tail comes from a corrupt length and is given up.
inline constexpr size_t kS337MaxTailWords = 2 * 6144;

// Capture samples (24 bits in bits 4..27) to buffer words: (s >> 4) << 8, left then right.
// Only whole sample pairs are woven; returns the number of words written (2 x pairs).
size_t weave(std::span<const uint8_t> left, std::span<const uint8_t> right, uint32_t* out);

// Tail bytes (a multiple of 4, from the previous call) followed by the woven pairs.
// Throws std::bad_alloc.
std::vector<uint32_t> s337_frame_buffer(std::span<const uint8_t> tail, std::span<const uint8_t> left,
                                        std::span<const uint8_t> right);

// Every complete burst of the buffer, and where a pending one starts.
S337Scan s337_scan(std::span<const uint32_t> buffer);

// A burst's payload as bytes: each word's top 16 bits, high byte first (2 x words bytes).
void s337_payload_bytes(std::span<const uint32_t> buffer, const S337Burst& burst, uint8_t* out);

struct S337Frame {
  nonpcm_type_e kind = NONPCM_NONE;
  size_t offset = 0;  // byte offset of the Pa word in this call's buffer, the tail included
  std::vector<uint8_t> payload;
};

struct S337Unpacked {
  std::vector<S337Frame> bursts;  // in buffer order
  std::vector<uint8_t> tail;      // to pass back as the next call's tail
};

// One call of the host's unpacker: tail + woven channels, scanned. The tail's size must be a
// multiple of 4. Throws std::bad_alloc.
S337Unpacked s337_frame_mode_unpack(std::span<const uint8_t> tail, std::span<const uint8_t> left,
                                    std::span<const uint8_t> right);
