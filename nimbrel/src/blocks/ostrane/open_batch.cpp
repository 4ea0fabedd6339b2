#include "open_batch.h"

#include <google/protobuf/io/coded_stream.h>

#include <utility>

namespace ostrane {

google::protobuf::ArenaOptions batch_arena_options() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 * 1024;
  options.max_block_size = 512 * 1024;
  return options;
}

void OpenBatch::start_new() {
  arena_ = std::make_unique<google::protobuf::Arena>(batch_arena_options());
  batch_ = google::protobuf::Arena::CreateMessage<tolvan::ostrane::Messages>(arena_.get());
  encoded_size_ = 0;
}

void OpenBatch::append(const std::string& body, const std::string& zone_id, const std::string& id,
                       const std::string& topic, int64_t seconds) {
  tolvan::ostrane::Message* message = batch_->add_msg();
  message->set_id(id);
  message->set_body(body);
  message->set_zone_id(zone_id);
  message->set_topic(topic);
  message->set_offset(0);
  message->mutable_timestamp()->set_seconds(seconds);
  // Field 1 of Messages, length-delimited: one tag byte, the length, the message.
  const size_t size = message->ByteSizeLong();
  encoded_size_ += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

ClosedBatch OpenBatch::take() {
  ClosedBatch closed(std::move(arena_), batch_);
  start_new();
  return closed;
}

}  // namespace ostrane
