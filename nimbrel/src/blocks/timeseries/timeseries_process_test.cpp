// The TIMESERIES block end to end, in the real gateway: a real mosquitto
// broker, the real MQTT and time-series transports, and the websocket
// service on loopback with TLS. Each test checks what reaches the service by
// (tag name, timestamp), which every published datapoint has unique.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../testing/timeseries_gateway_test.h"
#include "mqtt_test_client.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// "name@timestamp" for each datapoint of a message.
std::set<std::string> datapoints_in(const std::string& text) {
  std::set<std::string> found;
  const json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("body")) return found;
  for (const json& tag : message["body"]) {
    for (const json& datapoint : tag["datapoints"]) {
      found.insert(tag["name"].get<std::string>() + "@" + datapoint[0].dump());
    }
  }
  return found;
}

std::string message_for(const std::string& name, long long timestamp, size_t padding = 0) {
  json tag = {{"name", name}, {"datapoints", {{timestamp, 1.5, 3}}}};
  // Padded tags differ in their attributes, so that none merge.
  if (padding > 0) tag["attributes"] = {{"pad", std::string(padding, 'p')}, {"seq", timestamp}};
  return json{{"messageId", timestamp}, {"body", {tag}}}.dump();
}

class TimeSeriesProcessTest : public vttest::TimeSeriesGatewayTest {
 protected:
  TimeSeriesProcessTest() : TimeSeriesGatewayTest("max_queued_messages 100000\n") {}

  json config(const std::string& policy = "store_always", int store_percent = 10) const {
    return gateway_config(
        {{"policy", policy}, {"max_store_percent", store_percent}, {"max_batch_interval", 1000}});
  }

  // Every datapoint the service has received so far, whatever it answered.
  std::set<std::string> received() {
    std::set<std::string> all;
    for (const std::string& text : service_.message_texts()) {
      const auto found = datapoints_in(text);
      all.insert(found.begin(), found.end());
    }
    return all;
  }

  // Datapoints of the uploads made since the service's records were cleared.
  bool wait_for_all(const std::set<std::string>& expected,
                    vttest::Duration timeout = vttest::kDefaultTimeout) {
    return vttest::wait_until(
        [&] {
          const auto got = received();
          return std::includes(got.begin(), got.end(), expected.begin(), expected.end());
        },
        timeout, milliseconds(50));
  }
};

class TimeSeriesDeliveryTest : public TimeSeriesProcessTest,
                               public testing::WithParamInterface<const char*> {};

TEST_P(TimeSeriesDeliveryTest, EveryPublishedDatapointArrives) {
  auto gateway = start(gateway_options(config(GetParam())));
  vttest::MqttTestClient publisher(broker_.port());
  ASSERT_TRUE(publisher.wait_connected());
  std::set<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "tag" + std::to_string(i % 7);
    publisher.publish(kTopic, message_for(name, 1000 + i));
    expected.insert(name + "@" + std::to_string(1000 + i));
  }
  ASSERT_TRUE(publisher.wait_all_published(std::chrono::seconds(30)));
  ASSERT_TRUE(wait_for_all(expected)) << gateway->transcript();
  EXPECT_EQ(received(), expected);
  EXPECT_EQ(service_.connections().at(0).header("Authorization"), "bearer test-token");
  gateway->signal(SIGTERM);
  const auto status = gateway->wait_exit();
  ASSERT_TRUE(status) << gateway->transcript();
  EXPECT_TRUE(status->exited_with(0)) << gateway->transcript();
}

INSTANTIATE_TEST_SUITE_P(Policies, TimeSeriesDeliveryTest,
                         testing::Values("store_always", "store_on_failure"));

TEST_F(TimeSeriesProcessTest, ServiceOutageLosesNothingAndHealthComesBack) {
  auto gateway = start(gateway_options(config()));
  ASSERT_TRUE(gateway->wait_for_data_file("isHealthy")) << gateway->transcript();
  vttest::MqttTestClient publisher(broker_.port());
  ASSERT_TRUE(publisher.wait_connected());
  std::set<std::string> expected;
  auto publish = [&](long long timestamp) {
    publisher.publish(kTopic, message_for("outage", timestamp));
    expected.insert("outage@" + std::to_string(timestamp));
  };
  publish(1);
  ASSERT_TRUE(wait_for_all(expected)) << gateway->transcript();

  service_.set_default_reply(vttest::TsReply::status(503));
  const auto outage_end = Clock::now() + seconds(10);
  for (long long t = 2; Clock::now() < outage_end; ++t) {
    publish(t);
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(gateway->wait_for_data_file_gone("isHealthy", seconds(3))) << gateway->transcript();
  service_.set_default_reply(vttest::TsReply::status(202));
  ASSERT_TRUE(publisher.wait_all_published(std::chrono::seconds(30)));
  // The next retry comes at most 16 s after the outage began.
  EXPECT_TRUE(gateway->wait_for_data_file("isHealthy", seconds(20))) << gateway->transcript();
  ASSERT_TRUE(wait_for_all(expected, seconds(20))) << gateway->transcript();
}

TEST_F(TimeSeriesProcessTest, BacklogOfAStoppedGatewayIsSentAfterRestart) {
  vttest::TempDir data;
  vttest::GatewayOptions options = gateway_options(config());
  options.data = vttest::DataMode::kHostDirectory;
  options.data_host_dir = data.path();
  service_.set_default_reply(vttest::TsReply::status(503));
  std::set<std::string> expected;
  {
    auto gateway = start(options);
    vttest::MqttTestClient publisher(broker_.port());
    ASSERT_TRUE(publisher.wait_connected());
    for (int i = 0; i < 50; ++i) {
      publisher.publish(kTopic, message_for("backlog", i));
      expected.insert("backlog@" + std::to_string(i));
    }
    ASSERT_TRUE(publisher.wait_all_published(std::chrono::seconds(30)));
    ASSERT_TRUE(wait_for_all(expected)) << gateway->transcript();  // tried, refused
    gateway->signal(SIGTERM);
    const auto status = gateway->wait_exit(seconds(5));
    ASSERT_TRUE(status) << gateway->transcript();
    EXPECT_TRUE(status->exited_with(0)) << gateway->transcript();
  }
  service_.set_default_reply(vttest::TsReply::status(202));
  service_.clear_records();
  auto gateway = start(options);  // no new traffic
  ASSERT_TRUE(wait_for_all(expected)) << gateway->transcript();
}

TEST_F(TimeSeriesProcessTest, KillUnderStoreAlwaysLosesAtMostOneBatchInterval) {
  vttest::TempDir data;
  vttest::GatewayOptions options = gateway_options(config());
  options.data = vttest::DataMode::kHostDirectory;
  options.data_host_dir = data.path();
  service_.set_default_reply(vttest::TsReply::status(503));
  std::vector<std::pair<Clock::time_point, std::string>> published;
  Clock::time_point killed;
  {
    auto gateway = start(options);
    vttest::MqttTestClient publisher(broker_.port());
    ASSERT_TRUE(publisher.wait_connected());
    const auto end = Clock::now() + milliseconds(3500);
    for (int i = 0; Clock::now() < end; ++i) {
      publisher.publish(kTopic, message_for("kill", i));
      published.emplace_back(Clock::now(), "kill@" + std::to_string(i));
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(publisher.wait_all_published(std::chrono::seconds(30)));
    killed = Clock::now();
    gateway->kill_and_reap();
  }
  service_.set_default_reply(vttest::TsReply::status(202));
  std::set<std::string> expected;
  // What the broker had delivered more than one interval (and a margin for
  // delivery) before the kill was on disk.
  for (const auto& [when, datapoint] : published) {
    if (when < killed - milliseconds(1500)) expected.insert(datapoint);
  }
  ASSERT_GT(expected.size(), 100u);
  auto gateway = start(options);
  EXPECT_TRUE(wait_for_all(expected)) << gateway->transcript();
}

TEST_F(TimeSeriesProcessTest, FullDiskRefusesTheNewestKeepsTheOldestAndRunsOn) {
  // Batches close only when full (about 300 KB, some 75 of these messages),
  // and the disk has room for two of them.
  json gateway_config = config("store_always", 95);
  gateway_config["blocks"]["ts"]["config"]["store_forward"]["max_batch_interval"] = 3600000;
  vttest::GatewayOptions options = gateway_options(gateway_config);
  options.data_size = "4m";
  service_.set_default_reply(vttest::TsReply::status(503));
  auto gateway = start(options);
  gateway->write_data_file("filler", std::string(4194304 - 700 * 1024, 'f'));
  vttest::MqttTestClient publisher(broker_.port());
  ASSERT_TRUE(publisher.wait_connected());
  constexpr int kMessages = 450;  // six batches
  for (int i = 0; i < kMessages; ++i) {
    publisher.publish(kTopic, message_for("full", i, 4000));
  }
  ASSERT_TRUE(publisher.wait_all_published(std::chrono::seconds(30)));
  // The queue is far under its limit: the device is what refuses.
  const std::string full_line =
      "Device is out of space, unable to push data. Throwing out new data";
  ASSERT_TRUE(gateway->wait_for_line_count(full_line, 3)) << gateway->transcript();
  EXPECT_TRUE(gateway->wait_for_data_file_gone("isHealthy")) << gateway->transcript();
  EXPECT_TRUE(gateway->running());

  ASSERT_TRUE(gateway->remove_data_file("filler"));
  service_.clear_records();
  service_.set_default_reply(vttest::TsReply::status(202));
  ASSERT_TRUE(wait_for_all({"full@0"}, seconds(20))) << gateway->transcript();
  // The two oldest batches arrive whole: the datapoints are 0 to some k.
  ASSERT_TRUE(vttest::wait_until([&] { return received().size() > 100; }));
  const auto got = received();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got.count("full@" + std::to_string(i)), 1u) << i;
  }
  EXPECT_LT(got.size(), 200u);
  // Healthy again once a batch is stored again.
  for (int i = 0; i < 100; ++i) {
    publisher.publish(kTopic, message_for("again", i, 4000));
  }
  EXPECT_TRUE(gateway->wait_for_data_file("isHealthy")) << gateway->transcript();
}

// Lines of the block's own loggers ("ts" and its client's "ts.zeb").
size_t block_lines(const vttest::GatewayProcess& gateway) {
  return gateway.count_lines("] [ts] [") + gateway.count_lines("] [ts.zeb] [");
}

// At log level info a healthy start says what it did, and a flood of
// invalid messages costs a few lines, not one per message.
TEST_F(TimeSeriesProcessTest, AFloodOfInvalidMessagesGivesAtMostThreeLines) {
  auto gateway = start(gateway_options(config()));
  vttest::MqttTestClient publisher(broker_.port());
  ASSERT_TRUE(publisher.wait_connected());
  publisher.publish(kTopic, message_for("before", 1));
  ASSERT_TRUE(wait_for_all({"before@1"})) << gateway->transcript();
  for (const std::string& line :
       {"[info] MQTT: connected to " + broker_.address() + ", client id chosen by the library",
        std::string("[info] Subscribed to 1 MQTT topic with qos 1: \"site/ts\""),
        std::string("[info] First upload accepted by the Time Series service: ")}) {
    EXPECT_TRUE(gateway->wait_for_line(line)) << line << "\n" << gateway->transcript();
  }

  const size_t before = block_lines(*gateway);
  const std::string invalid[] = {"not json", R"({"messageId":1,"body":{"name":"t"}})",
                                 std::string(200, '[') + std::string(200, ']')};
  for (int i = 0; i < 1000; ++i) publisher.publish(kTopic, invalid[i % 3]);
  // Published after the flood on the same topic: once it is uploaded, the
  // gateway has been through every invalid message.
  publisher.publish(kTopic, message_for("after", 2));
  ASSERT_TRUE(publisher.wait_all_published(seconds(30)));
  ASSERT_TRUE(wait_for_all({"before@1", "after@2"})) << gateway->transcript();

  EXPECT_LE(block_lines(*gateway) - before, 3u) << gateway->transcript();
  EXPECT_GE(gateway->count_lines("[warning] Data is not valid Time Series format. Throwing out"),
            1u)
      << gateway->transcript();
}

TEST_F(TimeSeriesProcessTest, RejectedThreeTagBatchIsSentOneTagAtATime) {
  auto gateway = start(gateway_options(config()));
  service_.queue_replies({vttest::TsReply::status(413)});
  vttest::MqttTestClient publisher(broker_.port());
  ASSERT_TRUE(publisher.wait_connected());
  const json three = {{"messageId", "m"},
                      {"body",
                       {{{"name", "a"}, {"datapoints", {{1, 1}}}},
                        {{"name", "b"}, {"datapoints", {{2, 2}}}},
                        {{"name", "c"}, {"datapoints", {{3, 3}}}}}}};
  publisher.publish(kTopic, three.dump());
  ASSERT_TRUE(service_.wait_for_messages(4)) << gateway->transcript();
  const auto texts = service_.message_texts();
  EXPECT_EQ(datapoints_in(texts[0]), (std::set<std::string>{"a@1", "b@2", "c@3"}));
  const std::vector<std::string> singles = {"a@1", "b@2", "c@3"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(json::parse(texts[i + 1])["messageId"], "nimbrel-individual");
    EXPECT_EQ(datapoints_in(texts[i + 1]), std::set<std::string>{singles[i]});
  }
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(service_.message_count(), 4u);
}

// A reply nested 200,000 levels deep (400 KB; the websocket takes 32 MB)
// used to overflow the stack. It is refused with a line, the batch goes out
// again, and the gateway runs on.
TEST_F(TimeSeriesProcessTest, DeeplyNestedReplyIsRefusedAndTheGatewayRunsOn) {
  service_.queue_replies(
      {vttest::TsReply::raw(std::string(200000, '[') + std::string(200000, ']'))});
  auto gateway = start(gateway_options(config()));
  vttest::MqttTestClient publisher(broker_.port());
  ASSERT_TRUE(publisher.wait_connected());
  publisher.publish(kTopic, message_for("deep", 1));
  ASSERT_TRUE(
      gateway->wait_for_line("Response of 400000 bytes nested deeper than 64 levels. Not read"))
      << gateway->transcript();
  ASSERT_TRUE(service_.wait_for_messages(2, seconds(20))) << gateway->transcript();
  EXPECT_EQ(datapoints_in(service_.message_texts()[1]), std::set<std::string>{"deep@1"});
  publisher.publish(kTopic, message_for("after", 2));
  ASSERT_TRUE(wait_for_all({"after@2"})) << gateway->transcript();
  gateway->signal(SIGTERM);
  const auto status = gateway->wait_exit(seconds(5));
  ASSERT_TRUE(status) << gateway->transcript();
  EXPECT_TRUE(status->exited_with(0)) << gateway->transcript();
}

TEST_F(TimeSeriesProcessTest, StopDuringALongBackOffIsPrompt) {
  service_.set_default_reply(vttest::TsReply::status(503));
  auto gateway = start(gateway_options(config()));
  vttest::MqttTestClient publisher(broker_.port());
  ASSERT_TRUE(publisher.wait_connected());
  publisher.publish(kTopic, message_for("wait", 1));
  // Attempts at 0, 1 and 3 s; the next is 4 s away, then 8 s.
  ASSERT_TRUE(service_.wait_for_messages(4, seconds(20))) << gateway->transcript();
  const auto before = Clock::now();
  gateway->signal(SIGTERM);
  const auto status = gateway->wait_exit(seconds(5));
  ASSERT_TRUE(status) << gateway->transcript();
  EXPECT_TRUE(status->exited_with(0)) << gateway->transcript();
  EXPECT_LT(Clock::now() - before, seconds(5));
}

}  // namespace
