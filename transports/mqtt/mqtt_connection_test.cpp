// The connection on its own: delivery of single messages (called directly, as
// libmosquitto would on the network thread) and the start of its thread.
#include "mqtt_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_helpers.h"
#include "testing/zeb_test_support.h"

namespace zebt_mqtt {
namespace {

// Collects what the subscriber callback was given, so a test can compare it after the calls. The
// tests pass messages straight to msg_rcvd on their own thread, so these vectors need no lock;
// entry i of each vector belongs to the same message.
struct Received {
  std::vector<std::string> payloads;
  std::vector<size_t> lengths;
  std::vector<bool> terminated;
};

void keep(const char*, const char*, zeb::Msg* msg, void* user) {
  auto* received = static_cast<Received*>(user);
  // Built from pointer and length, so a NUL inside the payload does not cut it short.
  received->payloads.emplace_back(msg->data, msg->len);
  received->lengths.push_back(msg->len);
  // Reads one byte past the payload: a record's block must hold len + 1 bytes, also when len is 0.
  received->terminated.push_back(msg->data[msg->len] == '\0');
  // The callback owns the record: the data block is released with free and the record itself with
  // delete, in this order because the pointer is read from the record.
  std::free(msg->data);
  delete msg;
}

class MqttConnectionTest : public ::testing::Test {
 protected:
  MqttConnectionTest() {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, nullptr);
    log_handle_ = zeb::get_log_safe(log_.name());
  }
  // A test's connection is a local of the test body, so it is gone before this runs; its
  // destructor still uses the handle.
  ~MqttConnectionTest() override {
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }

  // Hands `payload` on `topic` to the connection as libmosquitto would.
  void receive(MqttConnection& handler, const std::string& topic, std::string payload) {
    // The payload here belongs to a std::string, not to a calloc block, so it must go through
    // msg_rcvd and not take_message, which may hand the block over to a record.
    mosquitto_message message{};
    message.topic = const_cast<char*>(topic.c_str());
    message.payload = payload.data();
    message.payloadlen = static_cast<int>(payload.size());
    EXPECT_EQ(handler.msg_rcvd(nullptr, message.topic, &message), 1);
  }

  zebtest::LogCapture log_;
  void* log_handle_ = nullptr;
  mosquitto* mosq_ = nullptr;
};

TEST_F(MqttConnectionTest, DeliversWholePayloadsAndReportsTopicsWithoutSubscriber) {
  MqttConnection handler(nullptr, mosq_, &log_handle_, false);
  Received received;
  ASSERT_TRUE(handler.add_subscription("a/+", keep, &received));
  // A null callback still counts as a subscription: its messages match and are dropped without the
  // "No callback found" line.
  ASSERT_TRUE(handler.add_subscription("silent", nullptr, nullptr));

  receive(handler, "a/1", "text");
  receive(handler, "a/2", "");
  // The explicit length 3 keeps the bytes after the NUL; from the literal alone the string would
  // end at "x".
  receive(handler, "a/3", std::string("x\0y", 3));
  receive(handler, "silent", "dropped quietly");
  receive(handler, "b", "nobody");

  EXPECT_EQ(received.payloads, (std::vector<std::string>{"text", "", std::string("x\0y", 3)}));
  EXPECT_EQ(received.lengths, (std::vector<size_t>{4, 0, 3}));
  EXPECT_EQ(received.terminated, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(log_.contains("MQTT: No callback found for topic \"b\"")) << log_.text();
  EXPECT_FALSE(log_.contains("MQTT: No callback found for topic \"silent\"")) << log_.text();
  EXPECT_TRUE(log_.contains("MQTT: Message received from topic \"a/3\":\nx")) << log_.text();
}

TEST_F(MqttConnectionTest, APersistentSessionHoldsUnmatchedMessagesUntilTheirSubscription) {
  MqttConnection handler(nullptr, mosq_, &log_handle_, true);
  Received early;
  Received late;
  ASSERT_TRUE(handler.add_subscription("early", keep, &early));

  receive(handler, "late", "1");
  receive(handler, "early", "a");
  receive(handler, "late", "2");
  EXPECT_TRUE(late.payloads.empty());

  ASSERT_TRUE(handler.add_subscription("late", keep, &late));
  // No network thread runs in this test, so no loop round calls tend_held.
  receive(handler, "late", "3");  // the held ones go first

  EXPECT_EQ(early.payloads, (std::vector<std::string>{"a"}));
  EXPECT_EQ(late.payloads, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(log_.contains("MQTT: No callback found for topic \"late\"")) << log_.text();
}

TEST_F(MqttConnectionTest, AFullHoldingBufferDropsTheOldestWithAWarning) {
  ConnectionTimings timings;
  timings.held.max_messages = 2;
  MqttConnection handler(nullptr, mosq_, &log_handle_, true, timings);
  Received received;

  // With room for two, "3" pushes out "1" and "4" pushes out "2", which leaves "3" and "4" to go
  // ahead of "5".
  for (const char* payload : {"1", "2", "3", "4"}) receive(handler, "t", payload);
  ASSERT_TRUE(handler.add_subscription("t", keep, &received));
  receive(handler, "t", "5");

  EXPECT_EQ(received.payloads, (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_TRUE(
      log_.contains("MQTT: Too many messages waiting for a subscription; dropped 1, the "
                    "last from topic \"t\""))
      << log_.text();
}

TEST_F(MqttConnectionTest, LoopStartTwiceStartsOneThreadAndJoinEndsItPromptly) {
  MqttConnection handler(nullptr, mosq_, &log_handle_, false);

  EXPECT_EQ(handler.loop_start(0), MOSQ_ERR_SUCCESS);
  // The started flag is checked before a thread is made; assigning over a running std::thread
  // would end the process.
  EXPECT_EQ(handler.loop_start(0), MOSQ_ERR_INVAL);  // 3
  // Never connected: the loop fails at once and the thread backs off.
  vttest::must_finish([&] { handler.join(); }, vttest::Duration(2000));

  // Both lines are logged outside the loop, so each appears once even if join() clears running_
  // before the thread's first round.
  EXPECT_EQ(log_.count("MQTT net_loop: Starting loop_forever"), 1u) << log_.text();
  EXPECT_EQ(log_.count("MQTT net_loop: Exiting loop_forever"), 1u) << log_.text();
}

}  // namespace
}  // namespace zebt_mqtt
