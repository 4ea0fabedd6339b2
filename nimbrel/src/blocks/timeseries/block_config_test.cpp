// Reading the TIMESERIES block's configuration: addresses, plane
// configurations, topics, log levels and block names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/zeb_test_support.h"
#include "timeseries_config.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;

struct AddressCase {
  const char* addr;
  const char* result;  // null: refused
  const char* log_line;
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << '"' << c.addr << '"'; }

class TimeSeriesAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(TimeSeriesAddressTest, NormalisedToTheCanonicalScheme) {
  zebtest::LogCapture capture;
  const AddressCase& c = GetParam();
  const std::vector<std::string> schemes = {"tltss", "tlts", "wss"};
  if (c.result == nullptr) {
    try {
      tsblock::validate_and_modify_transport_addr(c.addr, schemes, "timeseries",
                                                  vtlog::get_log_safe(capture.name()));
      FAIL() << "accepted " << c.addr;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), std::string("'transport_addr': ") + c.addr);
    }
  } else {
    EXPECT_EQ(tsblock::validate_and_modify_transport_addr(c.addr, schemes, "timeseries",
                                                          vtlog::get_log_safe(capture.name())),
              c.result);
  }
  if (*c.log_line != '\0') {
    EXPECT_TRUE(capture.contains(c.log_line)) << capture.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, TimeSeriesAddressTest,
    testing::Values(
        AddressCase{"host:8080", "tltss://host:8080",
                    "No prefix in 'transport_addr' field of 'timeseries' object. Defaulting to "
                    "tltss://host:8080"},
        AddressCase{"wss://h/p", "tltss://h/p", ""}, AddressCase{"tlts://h", "tltss://h", ""},
        AddressCase{"ftp://h", nullptr,
                    "Unsupported prefix in 'transport_addr' field of 'timeseries' object"},
        AddressCase{"WSS://h", nullptr,
                    "Unsupported prefix in 'transport_addr' field of 'timeseries' object"},
        AddressCase{"tltss://", nullptr,
                    "No address in 'transport_addr' field of 'timeseries' object"},
        AddressCase{"://h", nullptr,
                    "Malformed URI in 'transport_addr' field of 'timeseries' object"},
        AddressCase{"", nullptr, "Empty 'transport_addr' field of 'timeseries' object"}));

TEST(TimeSeriesPlaneTest, AddsTheTokenFileAndDropsValidateData) {
  zebtest::LogCapture capture;
  const json plane = tsblock::get_timeseries_zeb_config(json{{"transport_addr", "ts.example:443"},
                                                             {"tolvan_zone_id", "z"},
                                                             {"validate_data", false},
                                                             {"timeout", 5}},
                                                        vtlog::get_log_safe(capture.name()));
  EXPECT_EQ(plane, (json{{"transport_addr", "tltss://ts.example:443"},
                         {"tolvan_zone_id", "z"},
                         {"token_file", "/velm-agent/access_token"},
                         {"timeout", 5}}));
  EXPECT_TRUE(capture.contains(
      "No 'token_file' field in 'timeseries' config. Defaulting to /velm-agent/access_token"));
  EXPECT_TRUE(capture.contains("No Time Series proxy URL specified"));
}

TEST(TimeSeriesPlaneTest, ProxyIsLoggedWithoutItsPassword) {
  zebtest::LogCapture capture;
  const json plane =
      tsblock::get_timeseries_zeb_config(json{{"transport_addr", "tltss://h"},
                                              {"tolvan_zone_id", "z"},
                                              {"token_file", "/t"},
                                              {"proxy_url", "http://user:s3cret@proxy:3128"}},
                                         vtlog::get_log_safe(capture.name()));
  EXPECT_EQ(plane["proxy_url"], "http://user:s3cret@proxy:3128");
  EXPECT_THAT(capture.text(), testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(capture.text(), HasSubstr("Time Series Proxy URL: http://***@proxy:3128"));
}

TEST(TimeSeriesPlaneTest, RequiresAddressAndZone) {
  zebtest::LogCapture capture;
  const auto log = vtlog::get_log_safe(capture.name());
  EXPECT_THROW(tsblock::get_timeseries_zeb_config(json{{"tolvan_zone_id", "z"}}, log),
               std::invalid_argument);
  try {
    tsblock::get_timeseries_zeb_config(json{{"transport_addr", "h"}}, log);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), testing::StrEq("Unable to find: timeseries.tolvan_zone_id"));
  }
}

TEST(MqttPlaneTest, DefaultsTheBrokerRenamesTheClientIdAndDropsTopics) {
  zebtest::LogCapture capture;
  const json plane =
      tsblock::get_mqtt_zeb_config(json{{"topics", {"a"}}, {"client_id", "abc"}, {"qos", 1}},
                                   vtlog::get_log_safe(capture.name()));
  EXPECT_EQ(
      plane,
      (json{{"transport_addr", "mqtt-tcp://localhost:1883"}, {"clientid", "abc"}, {"qos", 1}}));
  EXPECT_TRUE(
      capture.contains("MQTT 'transport_addr' field defaulting to mqtt-tcp://localhost:1883"));
  EXPECT_EQ(tsblock::get_mqtt_zeb_config(json{{"transport_addr", "tcp://b:1"}},
                                         vtlog::get_log_safe(capture.name()))["transport_addr"],
            "mqtt-tcp://b:1");
}

TEST(TopicsTest, RepeatedTopicsAreOneEntryAndEmptyWarns) {
  zebtest::LogCapture capture;
  const auto log = vtlog::get_log_safe(capture.name());
  EXPECT_EQ(tsblock::read_topics(json{{"topics", {"b", "a", "b"}}}, log),
            (std::map<std::string, bool>{{"a", true}, {"b", true}}));
  EXPECT_TRUE(tsblock::read_topics(json{{"topics", json::array()}}, log).empty());
  EXPECT_TRUE(capture.contains("Empty 'topics' array in 'mqtt' config"));
}

TEST(TopicsTest, ANonTextElementIsRefusedByIndex) {
  zebtest::LogCapture capture;
  const auto log = vtlog::get_log_safe(capture.name());
  try {
    tsblock::read_topics(json{{"topics", {"a", 1}}}, log);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "topics[1]: invalid type");
  }
  EXPECT_TRUE(capture.contains("Element '1' in 'topics' field of config is not a string"));
  EXPECT_THROW(tsblock::read_topics(json::object(), log), std::invalid_argument);
  EXPECT_THROW(tsblock::read_topics(json{{"topics", "a"}}, log), std::invalid_argument);
}

TEST(ClientLogLevelTest, ReadsNamesAndNumbers) {
  EXPECT_EQ(tsblock::get_zeb_log_level(json::object()), 6);
  EXPECT_EQ(tsblock::get_zeb_log_level(json{{"log_level", "DEBUG"}}), 1);
  EXPECT_EQ(tsblock::get_zeb_log_level(json{{"log_level", "err"}}), 4);
  EXPECT_EQ(tsblock::get_zeb_log_level(json{{"log_level", "error"}}), 6);
  EXPECT_EQ(tsblock::get_zeb_log_level(json{{"log_level", 3}}), 3);
  EXPECT_THROW(tsblock::get_zeb_log_level(json{{"log_level", true}}), std::invalid_argument);
}

TEST(BlockNameTest, NamesThatAreNotOneDirectoryAreRefused) {
  const std::vector<std::string> bad_names = {
      "", ".", "..", "a/b", "/", "../x", std::string("a\0b", 3)};
  for (const std::string& bad : bad_names) {
    EXPECT_THROW(tsblock::check_block_name(bad), std::invalid_argument) << bad;
  }
  for (const std::string good : {"ts", "ts.1", "...", "a b", "-x"}) {
    EXPECT_NO_THROW(tsblock::check_block_name(good)) << good;
  }
}

// Every key the block, its sender, the translator or the transports read is
// known; the others are noted by path, with the nearest known key.
TEST(TimeSeriesUnknownKeys, NamesEveryUnknownKeyByPath) {
  const json known = json::parse(R"({
      "log_level": "debug", "log_name": "ts",
      "timeseries": {"transport_addr": "h", "tolvan_zone_id": "z", "token_file": "/t",
                     "proxy_url": "", "validate_data": false, "timeout": 5, "headers": {}},
      "mqtt": {"topics": [], "transport_addr": "h", "client_id": "c", "clientid": "c", "qos": 1},
      "store_forward": {"policy": "store_always", "max_store_size": 1, "max_store_size_units": "B",
                        "max_batch_interval": 1000, "max_store_percent": 10}})");
  EXPECT_EQ(tsblock::unknown_config_keys(known), std::vector<std::string>{});

  const json misspelt = json::parse(R"({
      "log_levl": "debug",
      "timeseries": {"transport_addr": "h", "timout": 5, "zone": "secret-zone"},
      "mqtt": {"topics": [], "clientId": "c"},
      "store_forward": {"store_foward": {}, "max_batch_intervall": 1}})");
  EXPECT_EQ(
      tsblock::unknown_config_keys(misspelt),
      (std::vector<std::string>{
          R"(unknown key "log_levl"; did you mean "log_level"?)",
          R"(unknown key "timeseries.timout"; did you mean "timeseries.timeout"?)",
          R"(unknown key "timeseries.zone")",
          R"(unknown key "mqtt.clientId"; did you mean "mqtt.clientid"?)",
          R"(unknown key "store_forward.max_batch_intervall"; did you mean "store_forward.max_batch_interval"?)",
          R"(unknown key "store_forward.store_foward")"}));
}

}  // namespace
