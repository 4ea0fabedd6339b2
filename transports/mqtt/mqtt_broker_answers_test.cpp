// A request succeeds only once the broker has said so: CONNACK for a new
// connection, SUBACK for a subscription. Answers a real broker never gives
// come from a scripted stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>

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
  FakeBroker broker({true, {0x80, 0x01}, {}});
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
  FakeBroker broker({true, {}, {}});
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
  FakeBroker broker({false, {}, {}});
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address()), log);

  const auto started = Clock::now();
  EXPECT_EQ(client->sub("mute/t", Inbox::callback, &inbox), -4) << log.text();
  EXPECT_LT(Clock::now() - started, kWithinTheBound);
  EXPECT_EQ(broker.connects(), 1);
  EXPECT_EQ(log.count("MQTT net_loop: Exiting loop_forever"), 1u) << log.text();
}

// --- interrupt: the client's owner is stopping ---

struct UnansweredCase {
  const char* name;
  FakeBroker::Script script;
  zeb::Status status;  // what the waiting sub returns
};

void PrintTo(const UnansweredCase& unanswered, std::ostream* out) { *out << unanswered.name; }

class MqttInterruptTest : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(MqttInterruptTest, EndsTheWaitForTheBrokerAtOnceAndConnectsNoMore) {
  FakeBroker broker(GetParam().script);
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address()), log);
  auto subscribing = std::async(std::launch::async,
                                [&] { return client->sub("waiting/t", Inbox::callback, &inbox); });
  // The request has reached the broker, which does not answer it.
  const bool waits_for_suback = GetParam().status == -7;
  ASSERT_TRUE(vttest::wait_until(
      [&] { return waits_for_suback ? broker.subscribes() == 1 : broker.connects() == 1; }));
  const auto interrupted_at = Clock::now();
  client->interrupt();
  ASSERT_EQ(subscribing.wait_for(milliseconds(1500)), std::future_status::ready) << log.text();
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - interrupted_at);
  std::cout << "returned " << took.count() << " ms after the interrupt\n";
  EXPECT_EQ(subscribing.get(), GetParam().status) << log.text();

  // Later requests return at once, without a new connection or SUBSCRIBE.
  const int connects = broker.connects();
  const auto later = Clock::now();
  EXPECT_EQ(client->sub("later/t", Inbox::callback, &inbox), GetParam().status);
  char payload[] = "p";
  // A publish on an existing connection never waits, so it still goes out.
  EXPECT_EQ(client->pub("later/t", payload, 1), waits_for_suback ? 200 : -4);
  EXPECT_LT(Clock::now() - later, milliseconds(1000));
  EXPECT_EQ(broker.connects(), connects);
  EXPECT_EQ(broker.subscribes(), waits_for_suback ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Unanswered, MqttInterruptTest,
                         ::testing::Values(UnansweredCase{"NoConnack", {false, {}, {}}, -4},
                                           UnansweredCase{"NoSuback", {true, {}, {}}, -7}),
                         [](const ::testing::TestParamInfo<UnansweredCase>& info) {
                           return info.param.name;
                         });

}  // namespace
