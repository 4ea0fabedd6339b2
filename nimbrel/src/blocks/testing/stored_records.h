// Reads what the gateway's disk-backed queues hold, from the files alone: every
// live (pushed, not yet popped) record of every queue under a directory. For
// tests that check what a process left on disk, also while it still runs.
//
// Link the CMake target vt_stored_records and include
// "blocks/testing/stored_records.h".
#pragma once

#include <string>
#include <vector>

namespace vttest {

// The payloads of the live records in every queue data file ("0" and "1")
// found anywhere under `directory`, file by file in record order. A file that
// is being written is read up to its last complete record.
std::vector<std::string> live_queue_records(const std::string& directory);

// Which of `markers` occur in none of `records` (in the order given).
std::vector<std::string> markers_missing_from(const std::vector<std::string>& records,
                                              const std::vector<std::string>& markers);

}  // namespace vttest
