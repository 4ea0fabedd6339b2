#pragma once
// A topic's open batch: the messages gathered since the last hand-over to the
// disk queue, with a running count of their encoded size, so that adding a
// message costs the same however full the batch is. Not locked: the owner
// guards it.
//
// Closing the batch encodes it and empties it in place: the message objects,
// their buffers and their timestamps stay allocated and are filled again by
// the next batch, so in a steady flow a message costs no allocation at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  void append(std::string_view body, const std::string& zone_id, const std::string& id,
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
  // Timestamps of the messages of closed batches: clearing a message deletes
  // its timestamp, so take() keeps them for the next batch's messages.
  std::vector<std::unique_ptr<tolvan::ostrane::Timestamp>> spare_timestamps_;
};

}  // namespace ostrane
