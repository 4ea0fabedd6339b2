#include "open_batch.h"

#include <google/protobuf/io/coded_stream.h>

#include "disk_record.h"

namespace ostrane {

void OpenBatch::append(const std::string& body, const std::string& zone_id, const std::string& id,
                       const std::string& topic, int64_t seconds) {
  tolvan::ostrane::Message* message = batch_.add_msg();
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
  ClosedBatch closed;
  closed.record = encode_record(batch_);
  closed.message_count = batch_.msg_size();
  // Clear keeps the cleared messages for reuse.
  batch_.Clear();
  encoded_size_ = 0;
  return closed;
}

}  // namespace ostrane
