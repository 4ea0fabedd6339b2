// libFuzzer harness for the record decoder of OSTRANE's disk queues: any
// bytes may be found in a queue file. For every input: nothing crashes; a
// record that decodes, decoded into the request that held the previous batch
// (as the publisher does), equals its decoding into a fresh batch; and its
// batch encodes to a record that decodes to the same batch again.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "disk_record.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using tolvan::ostrane::Messages;
using tolvan::ostrane::PublishRequest;

void require(bool condition) {
  if (!condition) std::abort();
}

// What the publisher reads of a batch before it sends it.
std::size_t bytes_read(const Messages& batch) {
  std::size_t total = 0;
  for (const auto& message : batch.msg()) {
    total += message.body().size() + message.id().size() + message.topic().size() +
             message.zone_id().size() + message.key().size() + message.tags().size();
    total += static_cast<std::size_t>(message.timestamp().seconds() & 1);
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Protobuf reports invalid UTF-8 in a string field on standard error.
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  // Reused, like the publisher's request, so that a decode on top of an
  // earlier batch is covered.
  static PublishRequest request;

  const char* record = reinterpret_cast<const char*>(data);
  Messages& reused = *request.mutable_messages();
  const bool decoded = ostrane::decode_record(record, size, &reused);
  Messages fresh;
  require(decoded == ostrane::decode_record(record, size, &fresh));
  if (!decoded) return 0;
  require(MessageDifferencer::Equals(reused, fresh));
  (void)bytes_read(reused);

  const std::string again = ostrane::encode_record(fresh);
  require(!again.empty() && again.back() == '\0');
  Messages round_trip;
  require(ostrane::decode_record(again.data(), again.size(), &round_trip));
  require(MessageDifferencer::Equals(round_trip, fresh));
  return 0;
}
