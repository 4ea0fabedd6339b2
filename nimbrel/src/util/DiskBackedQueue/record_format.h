#pragma once
// The on-disk form of a disk-backed queue record (see disk_backed_queue.h):
// a 16-byte header followed by the payload. Integers are little-endian.
//
//   offset 0, 2 bytes: type (0 being written / end of data, 1 live, 3 popped)
//   offset 2, 1 byte:  format (0 unchecked, 1 checked)
//   offset 3, 1 byte:  header check (checked records)
//   offset 4, 4 bytes: payload checksum (checked records)
//   offset 8, 8 bytes: payload length
//
// Bytes 2 to 7 were reserved and written as zero before records carried
// checks, so a header whose bytes 2 to 7 are all zero is an unchecked record
// and reads by the old rules. A checked record carries:
//   - the payload checksum: CRC-32C over the format byte, the length field and
//     the payload. It covers what never changes once the record is written;
//   - the header check: CRC-8 over the other 15 header bytes (the type, the
//     format, the payload checksum and the length). Popping a record rewrites
//     its type and header check only, so it never reads the payload again.
// The format byte keeps a checked record whose checksums happen to be zero
// from reading as an unchecked one. Recovery trusts a length once the header
// check holds; the payload checksum is verified when the record is read, and
// wherever a damaged record must be told from an intact one.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace nimbrel::record {

constexpr uint64_t kHeaderSize = 16;
constexpr uint16_t kTypeWriting = 0;  // being written, or the end of the data
constexpr uint16_t kTypeLive = 1;
constexpr uint16_t kTypeDeleted = 3;  // popped
constexpr size_t kTypeSize = 2;
constexpr size_t kFormatOffset = 2;
constexpr size_t kHeaderCheckOffset = 3;
constexpr size_t kChecksumOffset = 4;
constexpr size_t kLengthOffset = 8;
constexpr uint8_t kFormatUnchecked = 0;
constexpr uint8_t kFormatChecked = 1;
// Popping a checked record rewrites this many bytes from the start of its
// header: the type, the format and the header check.
constexpr size_t kTypeAndCheckSize = kHeaderCheckOffset + 1;

inline void encode_type(unsigned char* out, uint16_t type) {
  out[0] = static_cast<unsigned char>(type & 0xff);
  out[1] = static_cast<unsigned char>(type >> 8);
}

// An unchecked header, as written before records carried checks.
inline void encode_header(unsigned char* out, uint16_t type, uint64_t length) {
  std::fill(out, out + kHeaderSize, 0);
  encode_type(out, type);
  for (size_t i = 0; i < 8; ++i)
    out[kLengthOffset + i] = static_cast<unsigned char>(length >> (8 * i));
}

inline uint16_t decode_type(const unsigned char* in) {
  return static_cast<uint16_t>(in[0] | (static_cast<uint16_t>(in[1]) << 8));
}

inline uint64_t decode_length(const unsigned char* in) {
  uint64_t length = 0;
  for (size_t i = 0; i < 8; ++i) length |= static_cast<uint64_t>(in[kLengthOffset + i]) << (8 * i);
  return length;
}

inline uint32_t decode_checksum(const unsigned char* in) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 4; ++i) sum |= static_cast<uint32_t>(in[kChecksumOffset + i]) << (8 * i);
  return sum;
}

// True when a full header fits between `position` and `end`.
inline bool has_header_room(uint64_t position, uint64_t end) {
  return position <= end && end - position >= kHeaderSize;
}

// The old rule for where the well-formed data of a file ends: at a header
// whose record is still being written (type 0), or that claims a length of 0
// or more than the `room` behind it.
inline bool ends_data(uint16_t type, uint64_t length, uint64_t room) {
  return type == kTypeWriting || length == 0 || length > room;
}

// ---- checks (record_format.cpp) ----------------------------------------------

// CRC-32C of the format byte and the length field of `header`, then of
// `payload`. Continue a checksum over a payload read in parts with
// `continue_checksum`, starting from `payload_checksum_start`.
uint32_t payload_checksum(const unsigned char* header, const void* payload, size_t length);
uint32_t payload_checksum_start(const unsigned char* header);
uint32_t continue_checksum(uint32_t state, const void* data, size_t length);
uint32_t finish_checksum(uint32_t state);

// CRC-8 of the header's bytes other than the header check itself.
uint8_t header_check(const unsigned char* header);

// A checked header for a record of `length` bytes at `payload`.
void encode_checked_header(unsigned char* out, uint16_t type, const void* payload, uint64_t length);
// Sets the type of `header` and, for a checked header, its header check.
void set_type(unsigned char* header, uint16_t type);

// What a header says, when it can be believed.
enum class HeaderKind {
  kBad,        // damaged, being written, or the end of the data
  kUnchecked,  // an unchecked record that is well-formed by the old rule
  kChecked,    // a checked record whose header check holds
};
// Classifies the header of a record with `room` bytes behind its header.
HeaderKind classify_header(const unsigned char* header, uint64_t room);

}  // namespace nimbrel::record
