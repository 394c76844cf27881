// An SMPTE 291 ancillary packet built from bytes: each byte becomes a 10-bit word with its
// parity bits, and the checksum is computed over the packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dtapi.h"

namespace anc_tables {

constexpr int odd_bits(int v) {
  int n = 0;
  for (; v != 0; v >>= 1)
    n ^= v & 1;
  return n;
}

constexpr std::array<uint8_t, 256> parity() {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v)
    t[static_cast<size_t>(v)] = static_cast<uint8_t>(odd_bits(v));
  return t;
}

// word = byte | p << 8 | !p << 9, p = 1 when the byte has an odd number of set bits.
constexpr std::array<uint16_t, 256> words() {
  std::array<uint16_t, 256> t{};
  for (int v = 0; v < 256; ++v)
    t[static_cast<size_t>(v)] = static_cast<uint16_t>(v | odd_bits(v) << 8 | (1 - odd_bits(v)) << 9);
  return t;
}

}  // namespace anc_tables

class DtMxMyAncPacket : public Dtapi::DtMxAncPacket {
 public:
  DtMxMyAncPacket(int did, int sdid, int line, const uint8_t* data, size_t length);
  ~DtMxMyAncPacket() override = default;
  DtMxMyAncPacket(const DtMxMyAncPacket&) = delete;
  DtMxMyAncPacket& operator=(const DtMxMyAncPacket&) = delete;

  void SetMetadata(int did, int sdid, int line, const std::vector<uint8_t>& bytes);
  static uint16_t Parity(int value) { return PARITY_TABLE256_DATA[static_cast<size_t>(value & 0xFF)]; }
  void CalcPacketChecksum();

  static constexpr std::array<uint8_t, 256> PARITY_TABLE256 = anc_tables::parity();
  static constexpr std::array<uint16_t, 256> PARITY_TABLE256_DATA = anc_tables::words();

 private:
  std::vector<uint16_t> words_;
};

static_assert(DtMxMyAncPacket::PARITY_TABLE256_DATA[0] == 0x200 && DtMxMyAncPacket::PARITY_TABLE256_DATA[1] == 0x101 &&
              DtMxMyAncPacket::PARITY_TABLE256_DATA[2] == 0x102 && DtMxMyAncPacket::PARITY_TABLE256_DATA[3] == 0x203);
