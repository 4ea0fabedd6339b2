/*
 * Builds the two checksums of a record header and judges how far a header read back can be
 * believed. The payload sum leaves out the type, so a record can change type with only its header
 * check redone. The functions keep no state, and a running sum passes between them as a plain
 * integer.
 */
#include "util/DiskBackedQueue/record_format.h"

#include <boost/crc.hpp>

namespace nimbrel::record {

namespace {

// CRC-32C (Castagnoli) for the payload, CRC-8/AUTOSAR for the header: both
// detect every error of one or two bits in what they cover.
using PayloadCrc = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;
using HeaderCrc = boost::crc_optimal<8, 0x2F, 0xFF, 0xFF, false, false>;

}  // namespace

uint32_t payload_checksum_start(const unsigned char* header) {
  PayloadCrc crc;
  crc.process_byte(header[kFormatOffset]);
  crc.process_bytes(header + kLengthOffset, 8);
  return crc.get_interim_remainder();
}

uint32_t continue_checksum(uint32_t state, const void* data, size_t length) {
  // The state is an interim remainder, before the final XOR that finish_checksum applies, so a
  // finished sum cannot be continued.
  PayloadCrc crc(state);
  crc.process_bytes(data, length);
  return crc.get_interim_remainder();
}

uint32_t finish_checksum(uint32_t state) { return PayloadCrc(state).checksum(); }

uint32_t payload_checksum(const unsigned char* header, const void* payload, size_t length) {
  return finish_checksum(continue_checksum(payload_checksum_start(header), payload, length));
}

uint8_t header_check(const unsigned char* header) {
  HeaderCrc crc;
  crc.process_bytes(header, kHeaderCheckOffset);
  // Skips the check's own byte: bytes 0 to 2, then the 12 from offset 4.
  crc.process_bytes(header + kHeaderCheckOffset + 1, kHeaderSize - kHeaderCheckOffset - 1);
  return crc.checksum();
}

void encode_checked_header(unsigned char* out, uint16_t type, const void* payload,
                           uint64_t length) {
  encode_header(out, type, length);
  // The order matters: encode_header clears the whole header, the payload sum reads the format and
  // length, and the header check covers that sum.
  out[kFormatOffset] = kFormatChecked;
  const uint32_t sum = payload_checksum(out, payload, length);
  for (size_t i = 0; i < 4; ++i)
    out[kChecksumOffset + i] = static_cast<unsigned char>(sum >> (8 * i));
  out[kHeaderCheckOffset] = header_check(out);
}

void set_type(unsigned char* header, uint16_t type) {
  encode_type(header, type);
  // An unchecked header must keep bytes 2 to 7 zero, or classify_header would return kBad for it.
  if (header[kFormatOffset] == kFormatChecked) header[kHeaderCheckOffset] = header_check(header);
}

HeaderKind classify_header(const unsigned char* header, uint64_t room) {
  const uint16_t type = decode_type(header);
  const uint64_t length = decode_length(header);
  const bool reserved_zero = std::all_of(header + kFormatOffset, header + kLengthOffset,
                                         [](unsigned char byte) { return byte == 0; });
  if (reserved_zero) {
    return ends_data(type, length, room) ? HeaderKind::kBad : HeaderKind::kUnchecked;
  }
  if (header[kFormatOffset] != kFormatChecked ||
      header[kHeaderCheckOffset] != header_check(header)) {
    return HeaderKind::kBad;
  }
  // A matching check does not prove the record fits: with 100 bytes of room, a length of 101 is
  // still kBad.
  return ends_data(type, length, room) ? HeaderKind::kBad : HeaderKind::kChecked;
}

}  // namespace nimbrel::record
