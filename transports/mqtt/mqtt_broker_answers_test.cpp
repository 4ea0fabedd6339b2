// A request succeeds only once the broker has said so: CONNACK for a new
// connection, SUBACK for a subscription. Answers a real broker never gives
// come from a scripted stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "testing/fake_broker.h"
#include "testing/mqtt_test_support.h"

namespace {

using mqtttest::FakeBroker;
using mqtttest::Inbox;
using mqtttest::plane_config;
using mqtttest::PlaneClient;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bound on each answer is 5 s; allow for a loaded machine.
constexpr milliseconds kWithinTheBound{8000};

TEST(MqttBrokerAnswersTest, ARefusedSubscriptionIsNotRecordedAndCanBeTriedAgain) {
  FakeBroker broker({true, {0x80, 0x01}});
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address(), R"("qos":1)"), log);

  EXPECT_EQ(client->sub("refused/t", Inbox::callback, &inbox), -7) << log.text();
  EXPECT_TRUE(log.contains("MQTT: The broker refused the subscription to refused/t")) << log.text();
  EXPECT_EQ(client->sub("refused/t", Inbox::callback, &inbox), 200) << log.text();
  EXPECT_EQ(broker.subscribes(), 2);
  EXPECT_EQ(broker.connects(), 1);
}

TEST(MqttBrokerAnswersTest, AnUnansweredSubscriptionFailsWithinTheBound) {
  FakeBroker broker({true, {}});
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address()), log);

  const auto started = Clock::now();
  EXPECT_EQ(client->sub("silent/t", Inbox::callback, &inbox), -7) << log.text();
  EXPECT_LT(Clock::now() - started, kWithinTheBound);
  EXPECT_TRUE(log.contains("MQTT: The broker did not confirm the subscription to silent/t"))
      << log.text();
}

TEST(MqttBrokerAnswersTest, AConnectionWithoutConnackFailsWithinTheBoundAndLeavesNothing) {
  FakeBroker broker({false, {}});
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address()), log);

  const auto started = Clock::now();
  EXPECT_EQ(client->sub("mute/t", Inbox::callback, &inbox), -4) << log.text();
  EXPECT_LT(Clock::now() - started, kWithinTheBound);
  EXPECT_EQ(broker.connects(), 1);
  EXPECT_EQ(log.count("MQTT net_loop: Exiting loop_forever"), 1u) << log.text();
}

}  // namespace
