#include "anc_packet.h"

DtMxMyAncPacket::DtMxMyAncPacket(int did_in, int sdid_in, int line_in, const uint8_t* data, size_t length) {
  did = did_in;
  sdid = sdid_in;
  line = line_in;
  if (data != nullptr && length > 0)
    SetMetadata(did_in, sdid_in, line_in, std::vector<uint8_t>(data, data + length));
}

void DtMxMyAncPacket::SetMetadata(int did_in, int sdid_in, int line_in, const std::vector<uint8_t>& bytes) {
  did = did_in;
  sdid = sdid_in;
  line = line_in;
  words_.clear();
  for (uint8_t b : bytes)
    words_.push_back(Parity(b));
  words = words_.data();
  num_words = static_cast<int>(words_.size());
  CalcPacketChecksum();
}

// The sum runs over DID, SDID and the data count as stored (without parity bits) and over the
// user data words with theirs.
void DtMxMyAncPacket::CalcPacketChecksum() {
  int sum = did + sdid + num_words;
  for (uint16_t w : words_)
    sum += w;
  sum &= 0x1FF;
  if ((sum & 0x100) == 0)
    sum |= 0x200;
  checksum = sum;
}
