// The configuration checks both MQTT blocks share: topic filters, broker
// addresses, and error texts without secrets.

#include "blocks/block_config_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using testing::HasSubstr;
using testing::Not;

struct FilterCase {
  std::string filter;
  const char* problem;  // empty: a valid filter
};

void PrintTo(const FilterCase& c, std::ostream* out) {
  *out << '"' << c.filter.substr(0, 40) << '"' << " (" << c.filter.size() << " bytes)";
}

class TopicFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(TopicFilterTest, FollowsTheMqttFilterRules) {
  EXPECT_THAT(blockcfg::topic_filter_problem(GetParam().filter), HasSubstr(GetParam().problem));
  EXPECT_EQ(blockcfg::topic_filter_problem(GetParam().filter).empty(), *GetParam().problem == '\0');
}

constexpr const char* kValid = "";
constexpr const char* kHash = "\"#\" may only be the whole last level";
constexpr const char* kPlus = "\"+\" may only be a whole level";

INSTANTIATE_TEST_SUITE_P(
    Filters, TopicFilterTest,
    testing::Values(FilterCase{"a/b", kValid}, FilterCase{"#", kValid}, FilterCase{"a/#", kValid},
                    FilterCase{"+", kValid}, FilterCase{"+/+/x", kValid},
                    FilterCase{"a/+/#", kValid}, FilterCase{"/", kValid},
                    FilterCase{"a//b", kValid}, FilterCase{"$SYS/#", kValid},
                    FilterCase{std::string(65535, 'a'), kValid}, FilterCase{"a/#/b", kHash},
                    FilterCase{"#/a", kHash}, FilterCase{"a#", kHash}, FilterCase{"a/b#", kHash},
                    FilterCase{"a+/b", kPlus}, FilterCase{"a/+b", kPlus}, FilterCase{"++", kPlus},
                    FilterCase{"", "must not be empty"},
                    FilterCase{std::string("a\0b", 3), "holds a NUL byte"},
                    FilterCase{std::string(65536, 'a'), "longer than 65535 bytes"}));

TEST(TopicFilterCheck, ErrorNamesTheSettingAndNotTheFilter) {
  try {
    blockcfg::check_topic_filter("secret/#/x", "mqtt.topics[3]");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("mqtt.topics[3] is no valid filter"));
    EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
  }
}

struct BrokerCase {
  const char* address;
  const char* endpoint;  // null: refused
  const char* error;
};

void PrintTo(const BrokerCase& c, std::ostream* out) { *out << c.address; }

class BrokerEndpointTest : public testing::TestWithParam<BrokerCase> {};

TEST_P(BrokerEndpointTest, HostAndPortOrAnErrorNamingTheSetting) {
  const BrokerCase& c = GetParam();
  if (c.endpoint != nullptr) {
    EXPECT_EQ(blockcfg::broker_endpoint(c.address, "mqtt.transport_addr").text(), c.endpoint);
    return;
  }
  try {
    blockcfg::broker_endpoint(c.address, "mqtt.transport_addr");
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.error));
    EXPECT_THAT(e.what(), Not(HasSubstr("pw")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BrokerEndpointTest,
    testing::Values(
        BrokerCase{"mqtt-tcp://127.0.0.1:1883", "127.0.0.1:1883", nullptr},
        BrokerCase{"mqtt-tcp://Broker.Example", "broker.example:1883", nullptr},
        BrokerCase{"mqtt-tcp://u:pw@h:1", "h:1", nullptr},
        BrokerCase{"mqtt-tcp://h:65535", "h:65535", nullptr},
        BrokerCase{"mqtt-tcp://[::1]:1884", "[::1]:1884", nullptr},
        BrokerCase{"mqtt-tcp://h:0", nullptr, "mqtt.transport_addr needs a port from 1 to 65535"},
        BrokerCase{"mqtt-tcp://u:pw@h:65536", nullptr, "mqtt.transport_addr"},
        BrokerCase{"mqtt-tcp://h:99999999", nullptr, "mqtt.transport_addr"},
        BrokerCase{"mqtt-tcp://:1883", nullptr, "mqtt.transport_addr names no broker host"},
        BrokerCase{"mqtt-tcp://u:pw@", nullptr, "mqtt.transport_addr names no broker host"},
        BrokerCase{"127.0.0.1:1883", nullptr, "mqtt.transport_addr"},
        BrokerCase{"mqtt-tcp://h:x", nullptr, "mqtt.transport_addr"}));

TEST(AddressPortTest, APortOutsideTheRangeIsRefusedWhateverTheAddressForm) {
  struct Case {
    const char* address;
    const char* port;  // the port text found
    bool refused;
  };
  const Case cases[] = {
      {"tltss://ts.example:443/ingest", "443", false},
      {"tltss://ts.example:70000/ingest", "70000", true},
      {"tltss://ts.example/ingest", "", false},
      {"ts.example:0", "0", true},
      {"ts.example:65535", "65535", false},
      {"ts.example:65536", "65536", true},
      {"http://user:pw@proxy:3128", "3128", false},
      {"http://user:p:w@proxy:99999", "99999", true},
      {"https://[::1]:8443/x", "8443", false},
      {"https://[::1]:123456", "123456", true},
      {"[::1]", "", false},
      {"::1", "", false},  // a bare IPv6 address names no port
      {"host:https", "https", true},
      {"host:", "", false},
      {"host:443?x=1:2", "443", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(blockcfg::port_text(c.address), c.port);
    if (c.refused) {
      try {
        blockcfg::check_address_port(c.address, "timeseries.transport_addr");
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "timeseries.transport_addr needs a port from 1 to 65535");
      }
    } else {
      EXPECT_NO_THROW(blockcfg::check_address_port(c.address, "timeseries.transport_addr"));
    }
  }
}

TEST(QosTest, OnlyTheIntegerZeroOneOrTwoIsAQualityOfService) {
  const struct {
    const char* mqtt;
    int qos;  // -1: refused
    const char* shown;
  } cases[] = {
      {R"({})", 0, ""},
      {R"({"qos": 0})", 0, ""},
      {R"({"qos": 1})", 1, ""},
      {R"({"qos": 2})", 2, ""},
      {R"({"qos": 2.0})", 2, ""},
      {R"({"qos": "1"})", -1, "\"1\""},
      {R"({"qos": 3})", -1, "3"},
      {R"({"qos": -1})", -1, "-1"},
      {R"({"qos": 1.7})", -1, "1.7"},
      {R"({"qos": null})", -1, "null"},
      {R"({"qos": [1]})", -1, "[1]"},
      {R"({"qos": 18446744073709551615})", -1, "18446744073709551615"},
      {R"({"qos": "0123456789012345678901234567890123456789xyz"})", -1,
       "\"012345678901234567890123456789012345678..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mqtt);
    const auto mqtt = nlohmann::json::parse(c.mqtt);
    if (c.qos >= 0) {
      EXPECT_EQ(blockcfg::read_qos(mqtt, "mqtt.qos"), c.qos);
      continue;
    }
    try {
      blockcfg::read_qos(mqtt, "mqtt.qos");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("mqtt.qos must be the integer 0, 1 or 2, but is ") + c.shown);
    }
  }
}

TEST(RedactedErrors, TextsLoseSecretsAndKeepTheirKind) {
  const std::string secret_text =
      R"(Unable to use {"headers":{"X-Key":"hdr-secret"},"proxy_url":"http://bob:pw@p"})";
  try {
    blockcfg::with_redacted_errors([&] { throw std::invalid_argument(secret_text); });
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 R"(Unable to use {"headers":{"X-Key":"***"},"proxy_url":"http://***@p"})");
  }
  try {
    blockcfg::with_redacted_errors([&] { throw std::runtime_error("at grpcs://bob:pw@h"); });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "at grpcs://***@h");
  }
  EXPECT_NO_THROW(blockcfg::with_redacted_errors([] {}));
}

}  // namespace
