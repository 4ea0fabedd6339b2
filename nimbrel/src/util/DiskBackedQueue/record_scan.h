#pragma once
// Finding intact records in a queue data file that holds damage: the checks
// that tell an intact checked record from a damaged one, and the forward
// scan that finds the next intact record behind a damaged span.

#include <cstdint>

#include <posix/file_handle.h>

namespace nimbrel::record {

// Windows in which files are read when looking for records.
constexpr uint64_t kScanWindow = 64 * 1024;

enum class Verdict { kIntact, kDamaged, kReadError };

// Verifies the payload of the checked record at `offset` of `file`, whose
// header is `header`, against its checksum. kReadError leaves errno set.
Verdict verify_payload(const FileHandle& file, uint64_t offset, const unsigned char* header);

// The offset of the first intact checked record that starts at or after
// `from` and ends by `end`, or `end` when there is none. Only checked
// records can be told apart from damage, so unchecked ones are never found.
// False on a read error (errno set).
bool find_intact_record(const FileHandle& file, uint64_t from, uint64_t end, uint64_t* found);

}  // namespace nimbrel::record
