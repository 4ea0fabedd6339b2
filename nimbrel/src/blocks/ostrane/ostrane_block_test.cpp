// The OSTRANE block in-process, with its queues under a temporary directory:
// configurations it refuses before creating anything, and error texts
// without secrets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../testing/secret_free_errors.h"
#include "test_helpers.h"
#include "testing/zeb_test_support.h"
#include "ostrane_block.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

class OstraneBlockTest : public testing::Test {
 protected:
  json config() const {
    json c = json::parse(R"({
        "log_level": "debug",
        "ostrane": {"transport_addr": "grpcs://127.0.0.1:1", "tolvan_zone_id": "zone",
                    "token_file": "/nonexistent/token",
                    "topic_map": [{"ostrane_topic": "telemetry", "mqtt_topics": ["t/1", "t/+"]}]},
        "mqtt": {"transport_addr": "mqtt-tcp://127.0.0.1:1883", "client_id": "gw",
                 "topics": ["t/1", "t/+"]},
        "store_forward": {"max_store_size": 1000000, "max_store_size_units": "B"}})");
    c["log_name"] = capture_.name();
    return c;
  }

  std::unique_ptr<OstraneBlock> make(json block_config, const std::string& name = "ost") {
    return std::make_unique<OstraneBlock>(name.c_str(), std::move(block_config), data_.path());
  }

  bool left_on_disk(const std::string& name) const {
    return vttest::path_exists(data_.path() + "/" + name);
  }

  zebtest::LogCapture capture_;
  vttest::TempDir data_;
};

struct RefusedCase {
  const char* name;
  const char* patch;  // merged into the good configuration
  const char* error;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class OstraneRefusedTest : public OstraneBlockTest,
                           public testing::WithParamInterface<RefusedCase> {};

TEST_P(OstraneRefusedTest, NamesTheSettingAndLeavesNothingOnDisk) {
  json block_config = config();
  block_config.merge_patch(json::parse(GetParam().patch));
  try {
    make(block_config);
    FAIL() << "constructed";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
  }
  EXPECT_FALSE(left_on_disk("ost"));
}

INSTANTIATE_TEST_SUITE_P(
    Configs, OstraneRefusedTest,
    testing::Values(
        RefusedCase{"NoOstrane", R"({"ostrane": null})", "Unable to find: ostrane"},
        RefusedCase{"NoTopics", R"({"mqtt": {"topics": null}})", "Unable to find: mqtt.topics"},
        RefusedCase{"EmptyZone", R"({"ostrane": {"tolvan_zone_id": ""}})",
                    "ostrane.tolvan_zone_id must not be empty"},
        RefusedCase{"EmptyAddress", R"({"ostrane": {"transport_addr": ""}})",
                    "ostrane.transport_addr must not be empty"},
        RefusedCase{"EmptyTokenFile", R"({"ostrane": {"token_file": ""}})",
                    "ostrane.token_file must not be empty"},
        RefusedCase{"EmptyClientId", R"({"mqtt": {"client_id": ""}})",
                    "mqtt.client_id must not be empty"},
        RefusedCase{"NoBroker", R"({"mqtt": {"transport_addr": null}})",
                    "Unable to find: mqtt.transport_addr"},
        RefusedCase{"EmptyBroker", R"({"mqtt": {"transport_addr": ""}})",
                    "mqtt.transport_addr must not be empty"},
        RefusedCase{"BrokerPortZero", R"({"mqtt": {"transport_addr": "mqtt-tcp://h:0"}})",
                    "mqtt.transport_addr needs a port from 1 to 65535"},
        RefusedCase{"BrokerPortTooHigh", R"({"mqtt": {"transport_addr": "mqtt-tcp://h:65536"}})",
                    "mqtt.transport_addr"},
        RefusedCase{"BrokerWithoutHost", R"({"mqtt": {"transport_addr": "mqtt-tcp://:1883"}})",
                    "mqtt.transport_addr names no broker host"},
        RefusedCase{"HashInside", R"({"mqtt": {"topics": ["t/1", "a/#/b"]}})",
                    "mqtt.topics[1] is no valid filter"},
        RefusedCase{"EmptyTopic", R"({"mqtt": {"topics": [""]}})",
                    "mqtt.topics[0] must not be empty"},
        RefusedCase{
            "MapFilterHashFirst",
            R"({"ostrane": {"topic_map": [{"ostrane_topic": "x", "mqtt_topics": ["#/a"]}]}})",
            "ostrane.topic_map[0].mqtt_topics[0] is no valid filter"},
        RefusedCase{"MapFilterPlusInLevel",
                    R"({"ostrane": {"topic_map": [{"ostrane_topic": "x",
                                                   "mqtt_topics": ["ok", "a+/b"]}]}})",
                    "ostrane.topic_map[0].mqtt_topics[1] is no valid filter"},
        RefusedCase{"MapFilterNul",
                    R"({"ostrane": {"topic_map": [{"ostrane_topic": "x",
                                                   "mqtt_topics": ["a\u0000"]}]}})",
                    "ostrane.topic_map[0].mqtt_topics[0] holds a NUL byte"},
        RefusedCase{"NoStoreSize", R"({"store_forward": null})",
                    "store_forward.max_store_size must be a positive, non-zero value"},
        RefusedCase{"StoreSizeText", R"({"store_forward": {"max_store_size": "1"}})",
                    "store_forward.max_store_size: type must be number, but is string"},
        RefusedCase{"ZoneWithLineEnd", R"({"ostrane": {"tolvan_zone_id": "z\nx"}})",
                    "tolvan_zone_id cannot be used"}));

TEST_F(OstraneBlockTest, ClientIdIsRefusedWhileAnotherBlockUsesItOnTheBroker) {
  // Each block logs under a name of its own: the end of a block drops its
  // logger, which must not be the one the first block still uses.
  json first_config = config();
  first_config["log_name"] = "ost-first";
  auto first = make(first_config, "ost");
  json second_config = config();
  second_config["log_name"] = "ost-second";
  second_config["mqtt"]["transport_addr"] = "mqtt-tcp://127.0.0.1";  // the default port
  try {
    make(second_config, "ost2");
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "mqtt.client_id \"gw\" is already used on broker 127.0.0.1:1883 by block 'ost'");
  }
  EXPECT_FALSE(left_on_disk("ost2"));
  second_config["mqtt"]["client_id"] = "gw-2";
  EXPECT_NO_THROW(make(second_config, "ost2"));
  second_config["mqtt"].erase("client_id");  // no id: never compared
  EXPECT_NO_THROW(make(second_config, "ost3"));
  first.reset();
  EXPECT_NO_THROW(make(first_config, "ost2"));
}

// A configuration full of secrets with one setting missing or wrong: neither
// the error nor any line logged on the way shows a secret.
TEST_F(OstraneBlockTest, ConfigurationErrorsShowNoSecret) {
  const std::vector<std::string> secrets = {"servicepw", "brokerpw", "hdr-secret-42",
                                            "zone-tok-9f8e7d6c5b4a"};
  json secret_config = config();
  secret_config["ostrane"]["transport_addr"] = "grpcs://svc:servicepw@127.0.0.1:1";
  secret_config["ostrane"]["tolvan_zone_id"] = "zone-tok-9f8e7d6c5b4a";
  secret_config["ostrane"]["headers"] = {{"X-Key", "hdr-secret-42"}};
  secret_config["mqtt"]["transport_addr"] = "mqtt-tcp://gw:brokerpw@127.0.0.1:1883";
  const std::vector<blocktest::ErrorRow> rows = {
      {R"({"mqtt": {"topics": null}})", "Unable to find: mqtt.topics"},
      {R"({"ostrane": {"token_file": null}})", "token_file"},
      {R"({"mqtt": {"transport_addr": "mqtt-tcp://gw:brokerpw@127.0.0.1:99999"}})",
       "mqtt.transport_addr"},
      {R"({"store_forward": null})", "store_forward.max_store_size"},
      {R"({"ostrane": {"topic_map": []}})", "topic_map"},
      {R"({"ostrane": {"tolvan_zone_id": "zone-tok-9f8e7d6c5b4a\n"}})",
       "tolvan_zone_id cannot be used"},
  };
  blocktest::expect_errors_without_secrets(
      secret_config, secrets, rows, [&](const json& block_config) { make(block_config); },
      [&] { EXPECT_FALSE(left_on_disk("ost")); });
}

// Every key the block, its publisher, the translator or the MQTT transport
// reads is known; a misspelt one is noted with the nearest known key and
// the block is made all the same.
TEST_F(OstraneBlockTest, UnknownKeysAreNotedByPathAndTheBlockIsStillMade) {
  json known = config();
  known["max_batch_interval"] = 500;
  known["ostrane"]["ack_timeout"] = 1000;
  known["mqtt"]["qos"] = 1;
  known["store_forward"]["max_store_percent"] = 10;
  EXPECT_EQ(make(known)->unknown_key_notes(), std::vector<std::string>{});

  json misspelt = config();
  misspelt["max_batch_intervall"] = 500;
  misspelt["ostrane"]["tolvan_zone"] = "zone-secret";
  misspelt["ostrane"]["topic_map"][0]["mqtt_topic"] = json::array();
  misspelt["mqtt"]["qoss"] = 1;
  misspelt["store_forward"]["max_batch_interval"] = 500;
  std::unique_ptr<OstraneBlock> block;
  ASSERT_NO_THROW(block = make(misspelt, "ost2"));
  EXPECT_EQ(
      block->unknown_key_notes(),
      (std::vector<std::string>{
          R"(unknown key "max_batch_intervall"; did you mean "max_batch_interval"?)",
          R"(unknown key "ostrane.tolvan_zone"; did you mean "ostrane.tolvan_zone_id"?)",
          R"(unknown key "ostrane.topic_map[0].mqtt_topic"; did you mean "ostrane.topic_map[0].mqtt_topics"?)",
          R"(unknown key "mqtt.qoss"; did you mean "mqtt.qos"?)",
          R"(unknown key "store_forward.max_batch_interval")"}));
}

}  // namespace
