#pragma once
// A topic's open batch: the messages gathered since the last hand-over to the
// disk queue, with a running count of their encoded size, so that adding a
// message costs the same however full the batch is. Not locked: the owner
// guards it.
//
// The messages live in an arena of their own, handed over with the batch when
// it is closed: a batch of thousands of messages is then freed in a few large
// blocks rather than message by message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/arena.h>

#include "Ostrane.pb.h"

namespace ostrane {

// Arena sizes for about one batch (1 MiB encoded) in a few blocks.
google::protobuf::ArenaOptions batch_arena_options();

// A closed batch and the arena that holds it.
class ClosedBatch {
 public:
  ClosedBatch(std::unique_ptr<google::protobuf::Arena> arena, tolvan::ostrane::Messages* batch)
      : arena_(std::move(arena)), batch_(batch) {}
  const tolvan::ostrane::Messages& messages() const { return *batch_; }

 private:
  std::unique_ptr<google::protobuf::Arena> arena_;
  tolvan::ostrane::Messages* batch_;
};

class OpenBatch {
 public:
  OpenBatch() { start_new(); }

  // Appends one message: `body` the payload, the zone, id and topic as given,
  // `offset` 0 and a timestamp of `seconds` since the epoch.
  void append(const std::string& body, const std::string& zone_id, const std::string& id,
              const std::string& topic, int64_t seconds);
  bool empty() const { return batch_->msg_size() == 0; }
  int message_count() const { return batch_->msg_size(); }
  // Exactly the size of the batch's encoding.
  size_t encoded_size() const { return encoded_size_; }
  // The batch, leaving this one empty.
  ClosedBatch take();

 private:
  void start_new();

  std::unique_ptr<google::protobuf::Arena> arena_;
  tolvan::ostrane::Messages* batch_ = nullptr;  // on arena_
  size_t encoded_size_ = 0;
};

}  // namespace ostrane
