// The OSTRANE block in-process, with its queues under a temporary directory:
// configurations it refuses before creating anything, and error texts
// without secrets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <vantrel/metrics/metrics.h>

#include "../testing/secret_free_errors.h"
#include "ostrane_block.h"
#include "test_helpers.h"
#include "testing/zeb_test_support.h"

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
                    "tolvan_zone_id cannot be used"},
        // Settings that could only fail once running.
        RefusedCase{"ServicePortTooHigh",
                    R"({"ostrane": {"transport_addr": "grpcs://127.0.0.1:70000"}})",
                    "ostrane.transport_addr needs a port from 1 to 65535"},
        RefusedCase{"ServiceDnsPortZero", R"({"ostrane": {"transport_addr": "dns:///svc:0"}})",
                    "ostrane.transport_addr needs a port from 1 to 65535"},
        RefusedCase{"ServiceListPort",
                    R"({"ostrane": {"transport_addr": "ipv4:10.0.0.1:443,10.0.0.2:99999"}})",
                    "ostrane.transport_addr needs a port from 1 to 65535"},
        RefusedCase{"QosText", R"({"mqtt": {"qos": "1"}})",
                    "mqtt.qos must be the integer 0, 1 or 2, but is \"1\""},
        RefusedCase{"QosThree", R"({"mqtt": {"qos": 3}})",
                    "mqtt.qos must be the integer 0, 1 or 2, but is 3"},
        RefusedCase{"QosFraction", R"({"mqtt": {"qos": 0.5}})",
                    "mqtt.qos must be the integer 0, 1 or 2, but is 0.5"},
        RefusedCase{"BrokerSchemeNoTransportServes",
                    R"({"mqtt": {"transport_addr": "mqtt://127.0.0.1:1883"}})",
                    "mqtt.transport_addr: no transport plug-in serves the scheme \"mqtt\"; "
                    "plug-in directories searched: \""}));

TEST_F(OstraneBlockTest, AnUnservedSchemeNamesTheDirectoriesSearched) {
  json block_config = config();
  block_config["mqtt"]["transport_addr"] = "ftp://127.0.0.1:1883";
  const char* searched = std::getenv("ZEB_EXT_LIB_PATH");
  ASSERT_NE(searched, nullptr);
  try {
    make(block_config);
    FAIL() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("mqtt.transport_addr: no transport plug-in serves the scheme \"ftp\"; "
                          "plug-in directories searched: \"") +
                  searched + "\"");
  }
  EXPECT_FALSE(left_on_disk("ost"));
}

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

// ---- the block's counters ----------------------------------------------------

// A record as the MQTT transport delivers it: payload from malloc with a
// terminating NUL, record from new.
zeb::_Msg* record_of(const std::string& payload) {
  auto* record = new zeb::_Msg{nullptr, nullptr, nullptr, payload.size()};
  record->data = static_cast<char*>(std::malloc(payload.size() + 1));
  std::memcpy(record->data, payload.c_str(), payload.size() + 1);
  return record;
}

// The value of the block "ost-counted"'s series `name` (with `more_labels`
// after its own) in a scrape of the process's registry.
std::optional<double> counted(const std::string& name, const std::string& more_labels = "") {
  const std::string text = vtr::metrics::Registry::instance().render();
  const std::string series =
      "\n" + name + "{block=\"ost-counted\",type=\"OSTRANE\"" + more_labels + "} ";
  const size_t at = text.find(series);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + series.size()));
}

// A topic map of thousands that "topics" does not list, and a "topics" list
// of thousands the map lacks: one line each, naming the first few.
TEST_F(OstraneBlockTest, LongListsOfMismatchedTopicsAreSummedUpInOneLineEach) {
  json block_config = config();
  json mqtt_topics = json::array();
  json topics = json::array();
  for (int i = 0; i < 5000; ++i) {
    mqtt_topics.push_back("map/" + std::to_string(i));
    topics.push_back("listed/" + std::to_string(i));
  }
  block_config["ostrane"]["topic_map"][0]["mqtt_topics"] = mqtt_topics;
  block_config["mqtt"]["topics"] = topics;
  const auto block = make(block_config);
  std::vector<std::string> lines;
  for (const std::string& line : capture_.messages_at_least(2)) {
    if (line.find("is not also in") != std::string::npos ||
        line.find("are not also in") != std::string::npos) {
      lines.push_back(line);
    }
  }
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "5000 topics in \"topics\" list in \"mqtt\" portion of config for block \"ost\" "
          "are not also in \"topic_map\" list in \"ostrane\" portion. These MQTT topics will "
          "NOT be subscribed to: \"listed/0\", \"listed/1\", \"listed/2\", \"listed/3\", "
          "\"listed/4\" and 4995 more",
          "5000 MQTT topics in \"topic_map\" list in \"ostrane\" portion of config for block "
          "\"ost\" are not also in \"topics\" list in \"mqtt\" portion. Subscribing to them "
          "anyway: \"map/0\", \"map/1\", \"map/10\", \"map/100\", \"map/1000\" and 4995 more"}))
      << capture_.text();
}

// A flood of messages the block drops gives a line at once and then one per
// interval, never one per message.
TEST_F(OstraneBlockTest, AFloodOfDroppedMessagesGivesOneLineEach) {
  std::unique_ptr<OstraneBlock> block = make(config());
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    block->sub_callback(nullptr, "elsewhere", record_of("nowhere"));
    if (i % 5 == 0) block->sub_callback(nullptr, "t/1", record_of(std::string(1048577, 'x')));
  }
  // One line at once, and one more for every 10 s the flood lasted (a slow,
  // instrumented build may take that long).
  const auto allowed = 1 + (std::chrono::steady_clock::now() - started) / std::chrono::seconds(10);
  const auto lines = capture_.messages_at_least(2);
  const auto count = [&lines](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&text](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_GE(count("MQTT message received on topic \"elsewhere\" ignored"), 1) << capture_.text();
  EXPECT_LE(count("MQTT message received on topic \"elsewhere\" ignored"), allowed)
      << capture_.text();
  EXPECT_GE(count("is larger than the batch limit"), 1) << capture_.text();
  EXPECT_LE(count("is larger than the batch limit"), allowed) << capture_.text();
}

TEST_F(OstraneBlockTest, ReceivedMessagesAreCountedAsAcceptedOrTooBigAndTheirBatchAsClosed) {
  json fast = config();
  fast["ostrane"]["batch_cadence"] = 100;
  std::unique_ptr<OstraneBlock> block = make(fast, "ost-counted");
  block->sub_callback(nullptr, "t/1", record_of("one"));
  block->sub_callback(nullptr, "t/2", record_of("two"));
  // No Ostrane topic maps it: received, neither accepted nor refused for a
  // reason of the message's own.
  block->sub_callback(nullptr, "elsewhere", record_of("three"));
  block->sub_callback(nullptr, "t/1", record_of(std::string(4 << 20, 'x')));
  block->sub_callback(nullptr, "t/1", nullptr);

  EXPECT_EQ(counted("vantrel_messages_received_total"), 4);
  EXPECT_EQ(counted("vantrel_messages_accepted_total"), 2);
  EXPECT_EQ(counted("vantrel_messages_rejected_total", ",reason=\"too_big\""), 1);
  // OSTRANE takes any payload: only the reason it can give has a series.
  EXPECT_EQ(counted("vantrel_messages_rejected_total", ",reason=\"not_json\""), std::nullopt);
  EXPECT_EQ(counted("vantrel_messages_rejected_total", ",reason=\"invalid_timeseries\""),
            std::nullopt);
  // The batch queuer closes the one open batch at its next cadence.
  EXPECT_TRUE(vttest::wait_until([] { return counted("vantrel_batches_closed_total") == 1.0; }))
      << capture_.text();
  block.reset();
  EXPECT_EQ(counted("vantrel_messages_received_total"), std::nullopt);
}

}  // namespace
