#include "disk_record.h"

#include <climits>

namespace ostrane {

std::string encode_record(const tolvan::ostrane::Messages& batch) {
  std::string record;
  batch.SerializeToString(&record);
  record.push_back('\0');
  return record;
}

bool decode_record(const char* record, size_t length, tolvan::ostrane::Messages* batch) {
  if (record == nullptr || length < 1 || length - 1 > static_cast<size_t>(INT_MAX)) return false;
  return batch->ParseFromArray(record, static_cast<int>(length - 1));
}

}  // namespace ostrane
