// Publishing and subscribing through the client against a real broker.
#include <zeb/client_funcs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mosquitto_broker.h"
#include "mqtt_test_client.h"
#include "testing/mqtt_test_support.h"

namespace {

using mqtttest::Inbox;
using mqtttest::plane_config;
using mqtttest::PlaneClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class MqttRoundTripTest : public ::testing::Test {
 protected:
  // Publishes `payload` on `topic` through the client.
  zeb::Status publish(PlaneClient& client, const std::string& topic, std::string payload) {
    return client->pub(topic.c_str(), payload.data(), payload.size());
  }

  vttest::MosquittoBroker broker_;
  zebtest::LogCapture log_;
};

TEST_F(MqttRoundTripTest, PayloadsOfEveryShapeArriveWholeOnTheSubscription) {
  Inbox inbox;
  PlaneClient client(plane_config(broker_.address()), log_);
  ASSERT_EQ(client->sub("round/trip", Inbox::callback, &inbox), 200) << log_.text();

  const std::vector<std::string> payloads = {"hello", "", std::string("a\0b\0", 4),
                                             std::string(70000, 'x')};
  for (const std::string& payload : payloads) {
    ASSERT_EQ(publish(client, "round/trip", payload), 200) << log_.text();
  }

  ASSERT_TRUE(inbox.wait_for(payloads.size())) << log_.text();
  EXPECT_EQ(inbox.payloads(), payloads);
  for (const mqtttest::Delivery& delivery : inbox.deliveries()) {
    EXPECT_EQ(delivery.topic, "round/trip");
    EXPECT_TRUE(delivery.source_was_null);
    EXPECT_TRUE(delivery.terminated);
    EXPECT_NE(delivery.owner, nullptr);
  }
}

TEST_F(MqttRoundTripTest, ThePlainFunctionInterfaceReachesTheBroker) {
  const std::string registry = R"({"info":{"file_version":1},"config":{"mqtt":)" +
                               plane_config(broker_.address(), R"("qos":1)") +
                               R"(},"mapping":[["mqtt","PUB|SUB","fn/.*",""]]})";
  zeb::RegistryFile* reg = nullptr;
  zeb::IClient* client = nullptr;
  ASSERT_EQ(zeb_make_registry(log_.name(), registry.c_str(), &reg), 1001);
  ASSERT_EQ(zeb_make_client(log_.name(), reg, &client), 200);
  Inbox inbox;

  EXPECT_EQ(zeb_sub(client, "fn/a", Inbox::callback, &inbox), 200) << log_.text();
  char data[] = "plain\0functions";
  EXPECT_EQ(zeb_pub(client, "fn/a", data, sizeof data - 1), 200);
  EXPECT_EQ(zeb_pub(client, "elsewhere", data, 1), -1);

  ASSERT_TRUE(inbox.wait_for(1)) << log_.text();
  EXPECT_THAT(inbox.payloads(), ElementsAre(std::string("plain\0functions", 15)));
  EXPECT_TRUE(log_.contains("MQTT: Publishing with QOS: 1")) << log_.text();
  zeb_free_client(client);
  zeb_free_registry(reg);
}

TEST_F(MqttRoundTripTest, WildcardFiltersDeliverOnceToEachSubscriber) {
  Inbox wide;
  Inbox narrow;
  PlaneClient client(plane_config(broker_.address()), log_);
  ASSERT_EQ(client->sub("w/#", Inbox::callback, &wide), 200);
  ASSERT_EQ(client->sub("w/+/temp", Inbox::callback, &wide), 200);  // overlaps "w/#"
  ASSERT_EQ(client->sub("w/x/temp", Inbox::callback, &narrow), 200);

  for (const char* topic : {"w/x/temp", "w/y/temp", "w", "other/x/temp", "w/y/temp/deep"}) {
    ASSERT_EQ(publish(client, topic, topic), 200);
  }
  ASSERT_EQ(publish(client, "w/end", "end"), 200);  // everything before it has arrived then

  ASSERT_TRUE(wide.wait_for(5)) << log_.text();
  EXPECT_THAT(wide.payloads(), ElementsAre("w/x/temp", "w/y/temp", "w", "w/y/temp/deep", "end"));
  ASSERT_TRUE(narrow.wait_for(1));
  EXPECT_THAT(narrow.payloads(), ElementsAre("w/x/temp"));
  EXPECT_EQ(wide.deliveries()[0].topic, "w/x/temp");  // the concrete topic, not the filter
  EXPECT_FALSE(log_.contains("MQTT: No callback found for topic \"w/x/temp\"")) << log_.text();
}

TEST_F(MqttRoundTripTest, ARetainedMessageSentBeforeTheSubscriptionArrives) {
  vttest::MqttTestClient publisher(broker_.port());
  publisher.publish_and_wait("retained/a", "kept", 1, true);
  Inbox inbox;
  PlaneClient client(plane_config(broker_.address()), log_);

  ASSERT_EQ(client->sub("retained/a", Inbox::callback, &inbox), 200);

  ASSERT_TRUE(inbox.wait_for(1)) << log_.text();
  EXPECT_THAT(inbox.payloads(), ElementsAre("kept"));
}

TEST_F(MqttRoundTripTest, DuplicateAndInvalidSubscriptionsAreRefused) {
  Inbox inbox;
  PlaneClient client(plane_config(broker_.address()), log_);
  ASSERT_EQ(client->sub("dup/a", Inbox::callback, &inbox), 200);
  EXPECT_EQ(client->sub("dup/a", Inbox::callback, &inbox), -8);
  EXPECT_EQ(client->sub("bad/#/filter", Inbox::callback, &inbox), -7);
  EXPECT_EQ(client->sub("bad/#/filter", Inbox::callback, &inbox), -7);  // tried again, not -8
  char data[] = "x";
  EXPECT_EQ(client->pub("no/+/wildcards", data, 1), -6);

  ASSERT_EQ(publish(client, "dup/a", "once"), 200);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_THAT(inbox.payloads(), ElementsAre("once"));
}

TEST_F(MqttRoundTripTest, OnePlaneSharesOneConnectionMadeWithTheFirstOptions) {
  Inbox inbox;
  PlaneClient client(plane_config(broker_.address(), R"("qos":1,"clientid":"shared-1")"), log_);
  ASSERT_EQ(client->sub("s/1", Inbox::callback, &inbox), 200);
  ASSERT_EQ(client->sub("s/2", Inbox::callback, &inbox), 200);
  ASSERT_EQ(publish(client, "s/2", "x"), 200);
  ASSERT_TRUE(inbox.wait_for(1));

  EXPECT_TRUE(broker_.wait_for_log_count("New client connected", 1)) << broker_.log();
  EXPECT_EQ(broker_.count_log_lines("New client connected"), 1u) << broker_.log();
  EXPECT_EQ(log_.count("MQTT: No conn found, creating"), 1u) << log_.text();
  EXPECT_TRUE(log_.contains("MQTT: Subscribing to s/2 with qos: 1")) << log_.text();
}

TEST_F(MqttRoundTripTest, PlaneOptionsChooseTheSession) {
  const struct {
    std::string options;
    std::string broker_line;  // mosquitto names the client, the clean flag and the keep-alive
  } cases[] = {
      {R"("qos":1,"clientid":"opt-persistent")", "as opt-persistent (p2, c0, k5)"},
      {R"("qos":2,"clientid":"opt-qos2")", "as opt-qos2 (p2, c0, k5)"},
      {R"("qos":0,"clientid":"opt-qos0")", "as opt-qos0 (p2, c1, k5)"},
      {R"("qos":1.0,"clientid":"opt-whole")", "as opt-whole (p2, c0, k5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Inbox inbox;
    PlaneClient client(plane_config(broker_.address(), c.options), log_);
    ASSERT_EQ(client->sub("opt/t", Inbox::callback, &inbox), 200) << log_.text();
    EXPECT_TRUE(broker_.wait_for_log_count(c.broker_line, 1)) << broker_.log();
  }
}

TEST_F(MqttRoundTripTest, UnusablePlanesAndUnreachableBrokersGiveStatusesAndLeaveNothing) {
  const int closed_port = vttest::pick_free_tcp_port();
  const struct {
    std::string config;
    zeb::Status status;
  } cases[] = {
      {plane_config(broker_.address(), R"("clientid":5)"), -9},
      // No quality of service is lowered to 0 unseen: the plane is not used.
      {plane_config(broker_.address(), R"("qos":3,"clientid":"opt-qos3")"), -9},
      {plane_config(broker_.address(), R"("qos":"1","clientid":"opt-text")"), -9},
      {plane_config(broker_.address(), R"("qos":1.7,"clientid":"opt-fraction")"), -9},
      {plane_config("mqtt-tcp://127.0.0.1:" + std::to_string(closed_port)), -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    zebtest::LogCapture log;
    Inbox inbox;
    PlaneClient client(c.config, log);
    char data[] = "x";

    EXPECT_EQ(client->sub("u/t", Inbox::callback, &inbox), c.status) << log.text();
    EXPECT_EQ(client->pub("u/t", data, 1), c.status) << log.text();
    // Nothing was kept: each request tries again.
    if (c.status == -4) {
      EXPECT_EQ(log.count("MQTT: No conn found, creating"), 2u) << log.text();
    }
  }
}

TEST_F(MqttRoundTripTest, UserInformationInTheAddressIsMaskedAndIgnored) {
  const std::string address =
      "mqtt-tcp://someone:hunter2@127.0.0.1:" + std::to_string(broker_.port());
  Inbox inbox;
  PlaneClient client(plane_config(address), log_);

  ASSERT_EQ(client->sub("secret/t", Inbox::callback, &inbox), 200) << log_.text();

  EXPECT_THAT(log_.text(), HasSubstr("is not used to log in"));
  EXPECT_THAT(log_.text(), HasSubstr("mqtt-tcp://***@127.0.0.1"));
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("hunter2")));
}

}  // namespace
