#pragma once
// A topic's open batch: the messages gathered since the last hand-over to the
// disk queue, with a running count of their encoded size, so that adding a
// message costs the same however full the batch is. Not locked: the owner
// guards it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Ostrane.pb.h"

namespace ostrane {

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
  // The batch, leaving this one empty.
  tolvan::ostrane::Messages take();

 private:
  tolvan::ostrane::Messages batch_;
  size_t encoded_size_ = 0;
};

}  // namespace ostrane
