#include "open_batch.h"

#include <google/protobuf/io/coded_stream.h>

#include "disk_record.h"

namespace ostrane {

void OpenBatch::append(std::string_view body, const std::string& zone_id, const std::string& id,
                       const std::string& topic, int64_t seconds) {
  tolvan::ostrane::Message* message = batch_.add_msg();
  message->set_id(id);
  // Into the cleared message's own buffer: set_body would build a string.
  message->mutable_body()->assign(body.data(), body.size());
  message->set_zone_id(zone_id);
  message->set_topic(topic);
  message->set_offset(0);
  if (!message->has_timestamp() && !spare_timestamps_.empty()) {
    spare_timestamps_.back()->Clear();
    message->set_allocated_timestamp(spare_timestamps_.back().release());
    spare_timestamps_.pop_back();
  }
  message->mutable_timestamp()->set_seconds(seconds);
  // Field 1 of Messages, length-delimited: one tag byte, the length, the message.
  const size_t size = message->ByteSizeLong();
  encoded_size_ += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

ClosedBatch OpenBatch::take() {
  ClosedBatch closed;
  closed.record = encode_record(batch_);
  closed.message_count = batch_.msg_size();
  // Clear keeps the cleared messages for reuse, but not their timestamps.
  spare_timestamps_.reserve(spare_timestamps_.size() + batch_.msg_size());
  for (tolvan::ostrane::Message& message : *batch_.mutable_msg()) {
    if (message.has_timestamp()) spare_timestamps_.emplace_back(message.release_timestamp());
  }
  batch_.Clear();
  encoded_size_ = 0;
  return closed;
}

}  // namespace ostrane
