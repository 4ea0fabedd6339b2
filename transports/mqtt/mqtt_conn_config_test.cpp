// Reading a plane's options and address into connection settings.
#include "mqtt_conn_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zeb/registry.h>

#include <string>

#include "testing/zeb_test_support.h"

namespace zebt_mqtt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

zeb::BaseNodeEntry entry(const std::string& address, const std::string& options) {
  zeb::BaseNodeEntry rule(".*");
  rule.plane_id = "plane";
  rule.transport_addr = address;
  rule.scheme = "mqtt-tcp";
  rule.options = options;
  return rule;
}

TEST(MqttConnConfigTest, OptionsGiveQosClientIdAndSession) {
  const struct {
    std::string options;
    int qos;
    std::string client_id;
    bool clean_session;
    std::string log_line;
  } cases[] = {
      {R"({"qos":1,"clientid":"dev-1"})", 1, "dev-1", false, "MQTT: Set Client ID to: dev-1"},
      {R"({"qos":2,"clientid":"dev-1"})", 2, "dev-1", false, "MQTT: Set QOS to: 2"},
      {R"({"qos":1})", 1, "", true, "MQTT: Set QOS to: 1"},
      {R"({"qos":0,"clientid":"dev-1"})", 0, "dev-1", true, "MQTT: Set QOS to: 0"},
      {R"({"qos":1.0,"clientid":"x"})", 1, "x", false, "MQTT: Set QOS to: 1"},
      {R"({"qos":1,"clientid":""})", 1, "", true, "MQTT: No Client ID supplied, using default"},
      {R"([1,2])", 0, "", true, ""},
      {R"({})", 0, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    zebtest::LogCapture log;
    zeb::BaseNodeEntry rule = entry("mqtt-tcp://127.0.0.1:1883", c.options);
    zeb::Status failure = 0;

    const auto config = read_conn_config(&rule, zeb::get_log_safe(log.name()), &failure);

    ASSERT_TRUE(config) << log.text();
    EXPECT_EQ(config->qos, c.qos);
    EXPECT_EQ(config->client_id, c.client_id);
    EXPECT_EQ(config->clean_session, c.clean_session);
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log.contains(c.log_line)) << log.text();
    }
  }
}

TEST(MqttConnConfigTest, AddressGivesHostAndPort) {
  const struct {
    std::string address;
    std::string host;
    int port;
    std::string broker_label;
  } cases[] = {
      {"mqtt-tcp://broker.local", "broker.local", 1883, "broker.local:1883"},
      {"mqtt-tcp://127.0.0.1:8883", "127.0.0.1", 8883, "127.0.0.1:8883"},
      {"mqtt-tcp://10.0.0.1:1", "10.0.0.1", 1, "10.0.0.1:1"},
      {"mqtt-tcp://10.0.0.1:65535/", "10.0.0.1", 65535, "10.0.0.1:65535"},
      {"mqtt-tcp://[::1]:1884", "::1", 1884, "[::1]:1884"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    zebtest::LogCapture log;
    zeb::BaseNodeEntry rule = entry(c.address, "{}");
    zeb::Status failure = 0;

    const auto config = read_conn_config(&rule, zeb::get_log_safe(log.name()), &failure);

    ASSERT_TRUE(config) << log.text();
    EXPECT_EQ(config->host, c.host);
    EXPECT_EQ(config->port, c.port);
    EXPECT_EQ(config->broker_label, c.broker_label);
  }
}

TEST(MqttConnConfigTest, UnusablePlanesGiveInvalidOptionWithoutSecretsInTheLog) {
  const struct {
    std::string address;
    std::string options;
    std::string log_line;
  } cases[] = {
      {"mqtt-tcp://127.0.0.1", R"({"password":"hunter2")",
       "MQTT: Options of plane plane are not JSON"},
      {"mqtt-tcp://127.0.0.1", R"({"clientid":5})",
       "MQTT: Invalid clientid value, must be a string"},
      {"mqtt-tcp://127.0.0.1", R"({"clientid":null})",
       "MQTT: Invalid clientid value, must be a string"},
      {"mqtt-tcp://u:hunter2@127.0.0.1:70000", "{}",
       "MQTT: Invalid transport address mqtt-tcp://***@127.0.0.1:70000"},
      {"mqtt-tcp://127.0.0.1:0", "{}", "MQTT: Invalid transport address mqtt-tcp://127.0.0.1:0"},
      {"mqtt-tcp://127.0.0.1:99999999999999999999", "{}",
       "MQTT: Invalid transport address mqtt-tcp://127.0.0.1:99999999999999999999"},
      {"mqtt-tcp:///path-only", "{}", "MQTT: Invalid transport address mqtt-tcp:///path-only"},
      // A quality of service that is none is never lowered to 0 unseen.
      {"mqtt-tcp://127.0.0.1", R"({"qos":1.7})",
       "MQTT: Invalid QOS value: 1.7, must be the integer 0, 1 or 2"},
      {"mqtt-tcp://127.0.0.1", R"({"qos":3})",
       "MQTT: Invalid QOS value: 3, must be the integer 0, 1 or 2"},
      {"mqtt-tcp://127.0.0.1", R"({"qos":-1})",
       "MQTT: Invalid QOS value: -1, must be the integer 0, 1 or 2"},
      {"mqtt-tcp://127.0.0.1", R"({"qos":18446744073709551615})",
       "MQTT: Invalid QOS value: 18446744073709551615, must be the integer 0, 1 or 2"},
      {"mqtt-tcp://127.0.0.1", R"({"qos":1e300})",
       "MQTT: Invalid QOS value: 1e+300, must be the integer 0, 1 or 2"},
      {"mqtt-tcp://127.0.0.1", R"({"qos":"1"})",
       "MQTT: Invalid qos value, must be the integer 0, 1 or 2"},
      {"mqtt-tcp://127.0.0.1", R"({"qos":true})",
       "MQTT: Invalid qos value, must be the integer 0, 1 or 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.options);
    zebtest::LogCapture log;
    zeb::BaseNodeEntry rule = entry(c.address, c.options);
    zeb::Status failure = 0;

    const auto config = read_conn_config(&rule, zeb::get_log_safe(log.name()), &failure);

    EXPECT_FALSE(config);
    EXPECT_EQ(failure, -9);
    EXPECT_THAT(log.text(), HasSubstr(c.log_line));
    EXPECT_THAT(log.text(), Not(HasSubstr("hunter2")));
  }
}

TEST(MqttConnConfigTest, UserInformationIsMaskedAndNotUsedToLogIn) {
  zebtest::LogCapture log;
  zeb::BaseNodeEntry rule = entry("mqtt-tcp://user:hunter2@127.0.0.1:1884", "{}");
  zeb::Status failure = 0;

  const auto config = read_conn_config(&rule, zeb::get_log_safe(log.name()), &failure);

  ASSERT_TRUE(config);
  EXPECT_EQ(config->host, "127.0.0.1");
  EXPECT_EQ(config->port, 1884);
  EXPECT_EQ(config->address_for_log, "mqtt-tcp://***@127.0.0.1:1884");
  EXPECT_EQ(config->broker_label, "127.0.0.1:1884");
  EXPECT_THAT(log.text(), HasSubstr("is not used to log in"));
  EXPECT_THAT(log.text(), HasSubstr("mqtt-tcp://***@127.0.0.1:1884"));
  EXPECT_THAT(log.text(), Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace zebt_mqtt
