/*
 * Finds the queue data files under a directory, walks each one record by record, and collects the
 * payloads of the live records. The result of live_queue_records() is meant for
 * markers_missing_from(), which tells which expected texts are in none of them. A file system
 * error while walking ends the walk with the records found so far.
 */
#include "blocks/testing/stored_records.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "test_helpers.h"
#include "util/DiskBackedQueue/record_format.h"

namespace fs = std::filesystem;
namespace record = nimbrel::record;

namespace vttest {

namespace {

// A file whose type cannot be read, such as one just removed, counts as no data file.
bool is_queue_data_file(const fs::directory_entry& entry) {
  std::error_code error;
  const std::string name = entry.path().filename().string();
  return entry.is_regular_file(error) && (name == "0" || name == "1");
}

// `position` stays on the start of a header, and the room check must come before the two decodes
// that read there.
void append_live_records(const std::string& content, std::vector<std::string>* records) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  const uint64_t end = content.size();
  uint64_t position = 0;
  while (record::has_header_room(position, end)) {
    const uint16_t type = record::decode_type(bytes + position);
    const uint64_t length = record::decode_length(bytes + position);
    const uint64_t payload = position + record::kHeaderSize;
    if (record::ends_data(type, length, end - payload)) {
      break;
    }
    // Records of other types add nothing, but their length still moves `position` to the next
    // header.
    if (type == record::kTypeLive) {
      records->emplace_back(content, payload, length);
    }
    position = payload + length;
  }
}

}  // namespace

std::vector<std::string> live_queue_records(const std::string& directory) {
  std::vector<std::string> records;
  std::error_code error;
  for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    if (!is_queue_data_file(*it)) {
      continue;
    }
    if (const auto content = read_file(it->path().string())) {
      append_live_records(*content, &records);
    }
  }
  return records;
}

// A marker is searched as a substring, so markers must not contain one another: "m1" would be
// found in a record that holds "m12".
std::vector<std::string> markers_missing_from(const std::vector<std::string>& records,
                                              const std::vector<std::string>& markers) {
  std::vector<std::string> missing;
  for (const std::string& marker : markers) {
    const bool found = std::any_of(records.begin(), records.end(), [&](const std::string& r) {
      return r.find(marker) != std::string::npos;
    });
    if (!found) {
      missing.push_back(marker);
    }
  }
  return missing;
}

}  // namespace vttest
