#pragma once
// The on-disk form of a disk-backed queue record (see disk_backed_queue.h):
// a 16-byte header (2-byte type, 6 reserved bytes written as zero, 8-byte
// payload length; integers little-endian) followed by the payload, and the
// rule for where the well-formed data of a file ends.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace nimbrel::record {

constexpr uint64_t kHeaderSize = 16;
constexpr uint16_t kTypeWriting = 0;  // being written, or the end of the data
constexpr uint16_t kTypeLive = 1;
constexpr uint16_t kTypeDeleted = 3;  // popped
constexpr size_t kTypeSize = 2;
constexpr size_t kLengthOffset = 8;

inline void encode_type(unsigned char* out, uint16_t type) {
  out[0] = static_cast<unsigned char>(type & 0xff);
  out[1] = static_cast<unsigned char>(type >> 8);
}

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

// True when a full header fits between `position` and `end`.
inline bool has_header_room(uint64_t position, uint64_t end) {
  return position <= end && end - position >= kHeaderSize;
}

// A header ends the data when its record is still being written (type 0),
// or when it claims a length of 0 or more than the `room` behind it.
inline bool ends_data(uint16_t type, uint64_t length, uint64_t room) {
  return type == kTypeWriting || length == 0 || length > room;
}

}  // namespace nimbrel::record
