#include <gtest/gtest.h>

#include <string>

#include "disk_record.h"
#include "open_batch.h"

namespace {

using tolvan::ostrane::Messages;

TEST(OpenBatchTest, RunningSizeIsTheExactEncodedSize) {
  ostrane::OpenBatch batch;
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.encoded_size(), 0u);
  // Payload sizes around the one-byte and two-byte length boundaries.
  for (size_t size : {0, 1, 90, 100, 127, 128, 300, 20000, 70000}) {
    batch.append(std::string(size, 'x'), "zone", "topic", "alpha", 1700000000);
    const ostrane::ClosedBatch closed = batch.take();
    Messages copy;
    ASSERT_TRUE(ostrane::decode_record(closed.record.data(), closed.record.size(), &copy));
    EXPECT_EQ(closed.message_count, copy.msg_size());
    EXPECT_EQ(copy.ByteSizeLong(), ostrane::encode_record(copy).size() - 1);
    // Put it back to keep growing the batch.
    for (const auto& message : copy.msg()) {
      batch.append(message.body(), message.zone_id(), message.id(), message.topic(),
                   message.timestamp().seconds());
    }
    EXPECT_EQ(batch.encoded_size(), copy.ByteSizeLong()) << size;
  }
}

TEST(OpenBatchTest, MessageCarriesTheFieldsAndTakeEmptiesTheBatch) {
  ostrane::OpenBatch batch;
  batch.append("payload", "zone-1", "topic", "alpha", 42);
  ASSERT_EQ(batch.message_count(), 1);
  const ostrane::ClosedBatch closed = batch.take();
  Messages taken;
  ASSERT_TRUE(ostrane::decode_record(closed.record.data(), closed.record.size(), &taken));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.encoded_size(), 0u);
  ASSERT_EQ(taken.msg_size(), 1);
  const auto& message = taken.msg(0);
  EXPECT_EQ(message.body(), "payload");
  EXPECT_EQ(message.zone_id(), "zone-1");
  EXPECT_EQ(message.id(), "topic");
  EXPECT_EQ(message.topic(), "alpha");
  EXPECT_EQ(message.offset(), 0);
  EXPECT_EQ(message.partition(), 0);
  EXPECT_TRUE(message.has_timestamp());
  EXPECT_EQ(message.timestamp().seconds(), 42);
  EXPECT_EQ(message.timestamp().nanos(), 0);
  EXPECT_TRUE(message.key().empty());
  EXPECT_TRUE(message.tags().empty());
}

// The messages of a closed batch are reused by the next one: nothing of the
// earlier batch may show in it.
TEST(OpenBatchTest, NextBatchCarriesNothingOfTheLastOne) {
  ostrane::OpenBatch batch;
  batch.append(std::string(500, 'a'), "zone-a", "id-a", "alpha", 100);
  batch.append("second", "zone-a", "id-a", "alpha", 101);
  batch.take();
  batch.append("b", "zone-b", "id-b", "beta", 200);
  const ostrane::ClosedBatch closed = batch.take();
  Messages taken;
  ASSERT_TRUE(ostrane::decode_record(closed.record.data(), closed.record.size(), &taken));
  ASSERT_EQ(taken.msg_size(), 1);
  EXPECT_EQ(closed.message_count, 1);
  EXPECT_EQ(taken.msg(0).body(), "b");
  EXPECT_EQ(taken.msg(0).zone_id(), "zone-b");
  EXPECT_EQ(taken.msg(0).id(), "id-b");
  EXPECT_EQ(taken.msg(0).topic(), "beta");
  EXPECT_EQ(taken.msg(0).timestamp().seconds(), 200);
}

TEST(DiskRecordTest, RecordIsTheEncodingAndOneZeroByteAndComesBackWhole) {
  const std::string binary("\0\x01\xff\xfe not utf-8 \0", 15);
  Messages batch;
  batch.add_msg()->set_body(binary);
  batch.add_msg()->mutable_timestamp()->set_seconds(8);

  const std::string record = ostrane::encode_record(batch);
  ASSERT_EQ(record.size(), batch.ByteSizeLong() + 1);
  EXPECT_EQ(record.back(), '\0');

  Messages decoded;
  ASSERT_TRUE(ostrane::decode_record(record.data(), record.size(), &decoded));
  ASSERT_EQ(decoded.msg_size(), 2);
  EXPECT_EQ(decoded.msg(0).body(), binary);
  EXPECT_EQ(decoded.msg(1).body(), "");
  EXPECT_EQ(decoded.msg(1).timestamp().seconds(), 8);
}

TEST(DiskRecordTest, RecordsThatDoNotDecodeAreRefused) {
  Messages decoded;
  EXPECT_FALSE(ostrane::decode_record(nullptr, 0, &decoded));
  EXPECT_FALSE(ostrane::decode_record("", 0, &decoded));
  // Field 1 announcing 100 bytes that are not there.
  const std::string truncated("\x0a\x64\x0a\x02", 4);
  EXPECT_FALSE(ostrane::decode_record(truncated.data(), truncated.size() + 1, &decoded));
  // A message whose topic is not UTF-8.
  tolvan::ostrane::Messages bad;
  bad.add_msg()->set_topic("\xff\xfe");
  std::string encoding;
  bad.SerializeToString(&encoding);
  encoding.push_back('\0');
  EXPECT_FALSE(ostrane::decode_record(encoding.data(), encoding.size(), &decoded));
}

TEST(DiskRecordTest, EmptyBatchIsOneZeroByteAndDecodesEmpty) {
  const std::string record = ostrane::encode_record(Messages());
  EXPECT_EQ(record, std::string(1, '\0'));
  Messages decoded;
  EXPECT_TRUE(ostrane::decode_record(record.data(), record.size(), &decoded));
  EXPECT_EQ(decoded.msg_size(), 0);
}

TEST(WireSchemaTest, UnknownAckStatusDecodesAsItsValue) {
  tolvan::ostrane::PublishResponse response;
  response.add_ack()->set_status_code(static_cast<tolvan::ostrane::AckStatus>(7));
  tolvan::ostrane::PublishResponse decoded;
  ASSERT_TRUE(decoded.ParseFromString(response.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(decoded.ack(0).status_code()), 7);
  EXPECT_FALSE(tolvan::ostrane::AckStatus_IsValid(7));

  tolvan::ostrane::PublishResponse empty_ack;
  empty_ack.add_ack();
  ASSERT_TRUE(decoded.ParseFromString(empty_ack.SerializeAsString()));
  EXPECT_EQ(decoded.ack(0).status_code(), tolvan::ostrane::ACCEPTED);
}

}  // namespace
