#pragma once
// A topic's open batch: the messages gathered since the last hand-over to the
// disk queue, with a running count of their encoded size, so that adding a
// message costs the same however full the batch is. Not locked: the owner
// guards it.
//
// Closing the batch encodes it and empties it in place: the message objects
// and their buffers stay allocated and are filled again by the next batch, so
// in a steady flow a message costs no allocation at all.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Ostrane.pb.h"

namespace ostrane {

// A closed batch as its disk record (see disk_record.h).
struct ClosedBatch {
  std::string record;
  int message_count = 0;
};

class OpenBatch {
 public:
  // Appends one message: `body` the payload, the zone, id and topic as given,
  // `offset` 0 and a timestamp of `seconds` since the epoch.
  void append(const std::string& body, const std::string& zone_id, const std::string& id,
              const std::string& topic, int64_t seconds);
  bool empty() const { return batch_.msg_size() == 0; }
  int message_count() const { return batch_.msg_size(); }
  // Exactly the size of the batch's encoding.
  size_t encoded_size() const { return encoded_size_; }
  // The batch as a disk record, leaving this one empty.
  ClosedBatch take();

 private:
  tolvan::ostrane::Messages batch_;
  size_t encoded_size_ = 0;
};

}  // namespace ostrane
