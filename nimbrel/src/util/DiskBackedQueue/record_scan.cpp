/*
 * Reads a file in bounded windows to tell intact records from damage. The search tries every byte
 * offset, since a damaged length cannot lead to the next record, and runs the cheap header tests
 * before reading a payload. Read errors stay separate from damage.
 */
#include "util/DiskBackedQueue/record_scan.h"

#include <algorithm>
#include <vector>

#include "util/DiskBackedQueue/record_format.h"

namespace nimbrel::record {

Verdict verify_payload(const FileHandle& file, uint64_t offset, const unsigned char* header) {
  const uint64_t length = decode_length(header);
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min(length, kScanWindow)));
  uint32_t state = payload_checksum_start(header);
  uint64_t done = 0;
  // A length of 100000 is read as 65536 bytes, then 34464.
  while (done < length) {
    const auto part = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    const ssize_t got = file.read_at(buffer.data(), part, offset + kHeaderSize + done);
    if (got < 0) return Verdict::kReadError;
    // The file ends within the payload.
    if (static_cast<size_t>(got) < part) return Verdict::kDamaged;
    state = continue_checksum(state, buffer.data(), part);
    done += part;
  }
  return finish_checksum(state) == decode_checksum(header) ? Verdict::kIntact : Verdict::kDamaged;
}

bool find_intact_record(const FileHandle& file, uint64_t from, uint64_t end, uint64_t* found) {
  std::vector<unsigned char> window(kScanWindow);
  uint64_t position = from;
  while (has_header_room(position, end)) {
    const auto wanted = static_cast<size_t>(std::min<uint64_t>(kScanWindow, end - position));
    const ssize_t got = file.read_at(window.data(), wanted, position);
    if (got < 0) return false;
    const auto length = static_cast<size_t>(got);
    if (length < kHeaderSize) break;
    size_t i = 0;
    for (; i + kHeaderSize <= length; ++i) {
      const unsigned char* header = window.data() + i;
      // Most offsets fail on the format byte alone.
      if (header[kFormatOffset] != kFormatChecked) continue;
      const uint64_t at = position + i;
      // The room cannot underflow, because the loop keeps a whole header before `end`. Stray bytes
      // can pass an 8-bit check by chance, so the payload checksum decides.
      if (classify_header(header, end - at - kHeaderSize) != HeaderKind::kChecked) continue;
      const Verdict verdict = verify_payload(file, at, header);
      // `found` is left unset here, so callers must test the return value first.
      if (verdict == Verdict::kReadError) return false;
      if (verdict == Verdict::kIntact) {
        *found = at;
        return true;
      }
    }
    // After a full window i is 65521, so the last 15 bytes are read again and a header across the
    // boundary is seen whole.
    position += i;  // the first offset whose header did not fit in the window
    if (length < wanted) break;
  }
  *found = end;
  return true;
}

}  // namespace nimbrel::record
