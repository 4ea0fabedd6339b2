// The real gateway refusing TIMESERIES and OSTRANE configurations at start:
// the error names the block and the setting, shows no secret, and the
// refused block leaves nothing in "/data".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "test_helpers.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;

const std::vector<std::string> kSecrets = {"hdr-secret-42", "s3cr3tpw", "brokerpw", "servicepw",
                                           "zone-tok-9f8e7d6c5b4a"};

// Secrets in every place a configuration can hold them.
json timeseries_config() {
  return json::parse(R"({
      "log_level": "debug",
      "timeseries": {"transport_addr": "tltss://svc:servicepw@127.0.0.1:1",
                     "tolvan_zone_id": "zone-tok-9f8e7d6c5b4a",
                     "headers": {"X-Key": "hdr-secret-42"},
                     "proxy_url": "http://bob:s3cr3tpw@127.0.0.1:2"},
      "mqtt": {"transport_addr": "mqtt-tcp://gw:brokerpw@127.0.0.1:1", "client_id": "gw",
               "topics": ["t/1"]},
      "store_forward": {"max_store_percent": 10}})");
}

json ostrane_config(const std::string& token_file) {
  json config = json::parse(R"({
      "log_level": "debug",
      "ostrane": {"transport_addr": "grpcs://svc:servicepw@127.0.0.1:1",
                  "tolvan_zone_id": "zone-tok-9f8e7d6c5b4a",
                  "headers": {"X-Key": "hdr-secret-42"},
                  "topic_map": [{"ostrane_topic": "telemetry", "mqtt_topics": ["t/1"]}]},
      "mqtt": {"transport_addr": "mqtt-tcp://gw:brokerpw@127.0.0.1:1", "client_id": "gw",
               "topics": ["t/1"]},
      "store_forward": {"max_store_percent": 10}})");
  config["ostrane"]["token_file"] = token_file;
  return config;
}

class RefusedAtStartTest : public testing::Test {
 protected:
  // Runs the gateway on `blocks` until it exits; its "/data" is data_dir().
  void run(const json& blocks) {
    vttest::GatewayOptions options;
    options.config_json = json{{"blocks", blocks}}.dump();
    options.data = vttest::DataMode::kHostDirectory;
    options.data_host_dir = data_.file("data");
    vttest::write_file(data_.file("data/.keep"), "");
    gateway_ = std::make_unique<vttest::GatewayProcess>(options);
    const auto status = gateway_->wait_exit();
    ASSERT_TRUE(status) << gateway_->transcript();
    EXPECT_TRUE(status->exited_with(1)) << gateway_->transcript();
  }

  std::string output() const {
    std::string all;
    for (auto stream : {vttest::Stream::kStdout, vttest::Stream::kStderr}) {
      for (const std::string& line : gateway_->lines(stream)) all += line + "\n";
    }
    return all;
  }

  void expect_refusal(const std::string& reason) const {
    EXPECT_TRUE(gateway_->wait_for_line("Unable to initialize blocks")) << output();
    EXPECT_TRUE(gateway_->wait_for_line("\t" + reason)) << output();
    EXPECT_EQ(gateway_->count_lines("Starting block chain"), 0u);
  }

  void expect_no_secret() const {
    const std::string all = output();
    for (const std::string& secret : kSecrets) EXPECT_THAT(all, Not(HasSubstr(secret))) << all;
  }

  bool left_on_disk(const std::string& block) const {
    return vttest::path_exists(data_.file("data/" + block));
  }

  vttest::TempDir data_;
  vttest::TempDir token_dir_;
  std::unique_ptr<vttest::GatewayProcess> gateway_;
};

TEST_F(RefusedAtStartTest, TimeSeriesErrorShowsNoSecret) {
  json config = timeseries_config();
  config["mqtt"].erase("topics");
  run({{"ts", {{"type", "TIMESERIES"}, {"config", config}}}});
  expect_refusal("Block 'ts': Unable to find: mqtt.topics");
  expect_no_secret();
  EXPECT_FALSE(left_on_disk("ts"));
}

TEST_F(RefusedAtStartTest, OstraneErrorShowsNoSecret) {
  json config = ostrane_config(token_dir_.file("token"));
  config["ostrane"]["topic_map"][0]["mqtt_topics"] = {"t/#/x"};
  run({{"ost", {{"type", "OSTRANE"}, {"config", config}}}});
  expect_refusal("Block 'ost': ostrane.topic_map[0].mqtt_topics[0] is no valid filter");
  expect_no_secret();
  EXPECT_FALSE(left_on_disk("ost"));
}

// Blocks are built in name order: the second block with the client id on
// the same broker is refused, whatever its type.
TEST_F(RefusedAtStartTest, SecondBlockWithTheClientIdOnTheBrokerIsRefused) {
  json ts = timeseries_config();
  ts["mqtt"]["transport_addr"] = "mqtt-tcp://127.0.0.1:1";
  json ost = ostrane_config(token_dir_.file("token"));
  ost["mqtt"]["transport_addr"] = "mqtt-tcp://user:brokerpw@127.0.0.1:1/";
  run({{"a_ts", {{"type", "TIMESERIES"}, {"config", ts}}},
       {"b_ost", {{"type", "OSTRANE"}, {"config", ost}}}});
  expect_refusal(
      "Block 'b_ost': mqtt.client_id \"gw\" is already used on broker 127.0.0.1:1 by block "
      "'a_ts'");
  expect_no_secret();
  EXPECT_FALSE(left_on_disk("b_ost"));
}

}  // namespace
