// The TIMESERIES block in-process, over the test transport plug-in (its
// directory is ZEB_EXT_LIB_PATH): plane configurations, subscriptions and
// health, uploads, and stopping without losing what is held in memory.

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../testing/secret_free_errors.h"
#include "test_helpers.h"
#include "testing/block_test_transport.h"
#include "testing/zeb_test_support.h"
#include "timeseries_block.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;

// Keeps the test transport loaded, so that its probe outlives every client.
class LoadedTransport {
 public:
  LoadedTransport() : handle_(dlopen(BLOCK_TEST_TRANSPORT, RTLD_LAZY | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    auto probe =
        reinterpret_cast<tstest::transport_probe_fcn>(dlsym(handle_, "block_test_transport_probe"));
    if (probe == nullptr) throw std::runtime_error("no probe");
    probe_ = probe();
    probe_->reset();
  }
  ~LoadedTransport() { dlclose(handle_); }
  tstest::TransportProbe& operator*() { return *probe_; }
  tstest::TransportProbe* operator->() { return probe_; }

 private:
  void* handle_;
  tstest::TransportProbe* probe_ = nullptr;
};

class TimeSeriesBlockTest : public testing::Test {
 protected:
  json config(const std::string& policy = "store_always",
              const zebtest::LogCapture* capture = nullptr) const {
    return {{"log_name", (capture != nullptr ? capture : &capture_)->name()},
            {"log_level", "debug"},
            {"timeseries",
             {{"transport_addr", "ts.test:443"},
              {"tolvan_zone_id", "zone"},
              {"token_file", "/tmp/token"},
              {"validate_data", true}}},
            {"mqtt", {{"topics", {"t/1", "t/2"}}, {"client_id", "gw"}}},
            {"store_forward",
             {{"policy", policy},
              {"max_store_size", 1000000},
              {"max_store_size_units", "B"},
              {"max_batch_interval", 3600000}}}};
  }

  std::unique_ptr<TimeSeriesBlock> make(json block_config, const std::string& name = "ts") {
    return std::make_unique<TimeSeriesBlock>(name.c_str(), std::move(block_config), data_.path());
  }

  // Delivers one message through the block's subscription of `topic`.
  void deliver(const std::string& topic, const std::string& payload) {
    tstest::TransportProbe::Subscription subscription{};
    {
      std::lock_guard<std::mutex> lock(transport_->mutex);
      for (const auto& s : transport_->subscriptions) {
        if (s.topic == topic) subscription = s;
      }
    }
    ASSERT_NE(subscription.callback, nullptr) << topic;
    auto* record = new zeb::_Msg{nullptr, nullptr, nullptr, payload.size()};
    record->data = static_cast<char*>(std::malloc(payload.size() + 1));
    std::memcpy(record->data, payload.c_str(), payload.size() + 1);
    subscription.callback(nullptr, topic.c_str(), record, subscription.user);
  }

  size_t subscription_count() {
    std::lock_guard<std::mutex> lock(transport_->mutex);
    return transport_->subscriptions.size();
  }
  std::vector<std::string> sets() {
    std::lock_guard<std::mutex> lock(transport_->mutex);
    return transport_->sets;
  }

  LoadedTransport transport_;
  zebtest::LogCapture capture_;
  vttest::TempDir data_;
};

TEST_F(TimeSeriesBlockTest, TransportsGetThePlaneConfigurations) {
  auto block = make(config());
  block->start();
  ASSERT_TRUE(vttest::wait_until([&] { return subscription_count() == 2; })) << capture_.text();
  std::lock_guard<std::mutex> lock(transport_->mutex);
  EXPECT_EQ(json::parse(transport_->options["mqtt-tcp"]),
            (json{{"transport_addr", "mqtt-tcp://localhost:1883"}, {"clientid", "gw"}}));
  EXPECT_EQ(block->get_sf_dir(), data_.path() + "/ts/store-forward");
}

TEST_F(TimeSeriesBlockTest, FailedSubscriptionIsRetriedAndUnhealthyMeanwhile) {
  transport_->sub_script = {-4};
  auto block = make(config());
  block->start();
  ASSERT_TRUE(vttest::wait_until([&] {
    return capture_.contains("Subscription to MQTT topic t/1 unsuccessful. Will retry");
  }));
  EXPECT_FALSE(block->healthy());
  ASSERT_TRUE(vttest::wait_until([&] { return subscription_count() == 2; })) << capture_.text();
  EXPECT_TRUE(vttest::wait_until([&] { return block->healthy(); }));
}

// Failures every second are an operator's first line, then one a minute;
// success names the topics and the quality of service.
TEST_F(TimeSeriesBlockTest, RepeatedSubscriptionFailuresLogOnceThenTheSubscriptionsAtInfo) {
  transport_->sub_script = {-4, -4, -4, -4};
  json block_config = config();
  block_config["mqtt"]["qos"] = 1;
  auto block = make(block_config);
  block->start();
  ASSERT_TRUE(vttest::wait_until([&] { return subscription_count() == 2; })) << capture_.text();
  const std::string subscribed =
      "Subscribed to 2 MQTT topics with qos 1: \"t/1\", \"t/2\", after 4 failed attempts in ";
  ASSERT_TRUE(vttest::wait_until([&] {
    for (const std::string& line : capture_.messages_at_least(2)) {
      if (line.rfind(subscribed, 0) == 0) return true;
    }
    return false;
  })) << capture_.text();

  const std::vector<std::string> errors = capture_.messages_at_least(4);
  EXPECT_EQ(errors,
            (std::vector<std::string>{"Subscription to MQTT topic t/1 unsuccessful. Will retry",
                                      "\tZEB Error: Connection failed", "\tZEB Code:  -4"}))
      << capture_.text();
  // Each failure still shows at debug.
  EXPECT_EQ(capture_.count("\tZEB Code:  -4"), 4u) << capture_.text();
}

TEST_F(TimeSeriesBlockTest, AnAddressNoTransportServesIsRefusedNamingTheDirectoriesSearched) {
  vttest::TempDir empty;
  const char* before = std::getenv("ZEB_EXT_LIB_PATH");
  const std::string kept = before != nullptr ? before : "";
  setenv("ZEB_EXT_LIB_PATH", empty.path().c_str(), 1);
  try {
    make(config());
    ADD_FAILURE() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "timeseries.transport_addr: no transport plug-in serves the scheme \"tltss\"; "
              "plug-in directories searched: \"" +
                  empty.path() + "\"");
  }
  setenv("ZEB_EXT_LIB_PATH", "", 1);
  try {
    make(config());
    ADD_FAILURE() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("no plug-in directory was searched"));
  }
  setenv("ZEB_EXT_LIB_PATH", kept.c_str(), 1);
  EXPECT_FALSE(vttest::path_exists(data_.path() + "/ts")) << "store-forward directory left";
}

TEST_F(TimeSeriesBlockTest, StopDuringTheSubscriptionPauseIsPrompt) {
  transport_->sub_script = {-4, -4, -4, -4, -4, -4, -4, -4};
  auto block = make(config());
  block->start();
  ASSERT_TRUE(vttest::wait_until([&] { return capture_.contains("\tZEB Code:  -4"); }));
  vttest::must_finish([&] { block.reset(); }, std::chrono::milliseconds(900));
}

TEST_F(TimeSeriesBlockTest, OrderlyStopKeepsTheOpenBatchForTheNextStart) {
  for (const std::string policy : {"store_always", "store_on_failure"}) {
    SCOPED_TRACE(policy);
    transport_->reset();
    auto block = make(config(policy));
    block->start();
    ASSERT_TRUE(vttest::wait_until([&] { return subscription_count() == 2; }));
    deliver("t/1", R"({"messageId":1,"body":[{"name":"kept","datapoints":[[1,2]]}]})");
    block.reset();
    EXPECT_TRUE(sets().empty());

    block = make(config(policy));
    ASSERT_TRUE(vttest::wait_until([&] { return sets().size() == 1; })) << capture_.text();
    EXPECT_EQ(sets()[0],
              R"({"body":[{"datapoints":[[1,2]],"name":"kept"}],"messageId":"nimbrel-batch"})");
    std::lock_guard<std::mutex> lock(transport_->mutex);
    EXPECT_EQ(json::parse(transport_->options["tltss"]),
              (json{{"transport_addr", "tltss://ts.test:443"},
                    {"tolvan_zone_id", "zone"},
                    {"token_file", "/tmp/token"}}));
  }
}

// Messages keep arriving on the transport's thread while the block is
// destroyed: no callback may reach a deleted sender (ASan would tell).
TEST_F(TimeSeriesBlockTest, DestructionWhileMessagesArrive) {
  for (const std::string policy : {"store_always", "store_on_failure"}) {
    SCOPED_TRACE(policy);
    transport_->reset();
    transport_->deliver_forever = 1;
    json block_config = config(policy);
    block_config["log_level"] = "info";
    block_config["store_forward"]["max_batch_interval"] = 1000;
    auto block = make(block_config);
    block->start();
    ASSERT_TRUE(vttest::wait_until([&] { return !sets().empty(); })) << capture_.text();
    vttest::must_finish([&] { block.reset(); });
  }
}

struct BadConfigCase {
  const char* name;
  const char* patch;  // merged into the good configuration
  const char* error;
};

void PrintTo(const BadConfigCase& c, std::ostream* out) { *out << c.name << " " << c.patch; }

class BadConfigTest : public TimeSeriesBlockTest,
                      public testing::WithParamInterface<BadConfigCase> {};

// A refused block names the setting and leaves nothing on disk.
TEST_P(BadConfigTest, ConstructionFailsWithTheText) {
  json block_config = config();
  block_config.merge_patch(json::parse(GetParam().patch));
  try {
    make(block_config, GetParam().name);
    FAIL() << "constructed";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
  }
  EXPECT_FALSE(vttest::path_exists(data_.path() + "/ts")) << "store-forward directory left";
}

INSTANTIATE_TEST_SUITE_P(
    Configs, BadConfigTest,
    testing::Values(
        BadConfigCase{"ts", R"({"timeseries": null})", "Unable to find: timeseries"},
        BadConfigCase{"ts", R"({"mqtt": null})", "Unable to find: mqtt"},
        BadConfigCase{"ts", R"({"mqtt": {"topics": null}})", "Unable to find: mqtt.topics"},
        BadConfigCase{"ts", R"({"timeseries": {"tolvan_zone_id": null}})",
                      "Unable to find: timeseries.tolvan_zone_id"},
        BadConfigCase{"ts", R"({"timeseries": {"transport_addr": "ftp://h"}})",
                      "'transport_addr': ftp://h"},
        BadConfigCase{"ts", R"({"store_forward": {"max_store_size": 1}})",
                      "max_store_size must be a positive value"},
        BadConfigCase{"ts", R"({"store_forward": null})",
                      "max_store_size must be a positive value"},
        BadConfigCase{"..", "{}", "cannot name a store-and-forward directory"},
        BadConfigCase{"a/b", "{}", "cannot name a store-and-forward directory"},
        BadConfigCase{"ts", R"({"log_level": [1]})", "log_level must be an int or a string"}));

// Settings that could only fail once running (an empty zone header, a filter
// the broker refuses, a broker that cannot be reached) are refused at once.
INSTANTIATE_TEST_SUITE_P(
    FailLater, BadConfigTest,
    testing::Values(
        BadConfigCase{"ts", R"({"timeseries": {"tolvan_zone_id": ""}})",
                      "timeseries.tolvan_zone_id must not be empty"},
        BadConfigCase{"ts", R"({"timeseries": {"transport_addr": ""}})",
                      "timeseries.transport_addr must not be empty"},
        BadConfigCase{"ts", R"({"timeseries": {"token_file": ""}})",
                      "timeseries.token_file must not be empty"},
        BadConfigCase{"ts", R"({"timeseries": {"token_file": 5}})",
                      "timeseries.token_file: type must be string, but is number"},
        BadConfigCase{"ts", R"({"mqtt": {"client_id": ""}})", "mqtt.client_id must not be empty"},
        BadConfigCase{"ts", R"({"mqtt": {"topics": ["t/1", "a/#/b"]}})",
                      "mqtt.topics[1] is no valid filter"},
        BadConfigCase{"ts", R"({"mqtt": {"topics": ["#/a"]}})",
                      "mqtt.topics[0] is no valid filter"},
        BadConfigCase{"ts", R"({"mqtt": {"topics": ["a+/b"]}})",
                      "mqtt.topics[0] is no valid filter"},
        BadConfigCase{"ts", R"({"mqtt": {"topics": [""]}})", "mqtt.topics[0] must not be empty"},
        BadConfigCase{"ts", R"({"mqtt": {"topics": ["a\u0000b"]}})",
                      "mqtt.topics[0] holds a NUL byte"},
        BadConfigCase{"ts", R"({"mqtt": {"transport_addr": "mqtt-tcp://127.0.0.1:65536"}})",
                      "mqtt.transport_addr is no valid broker address"},
        BadConfigCase{"ts", R"({"mqtt": {"transport_addr": "mqtt-tcp://127.0.0.1:0"}})",
                      "mqtt.transport_addr needs a port from 1 to 65535"},
        BadConfigCase{"ts", R"({"mqtt": {"transport_addr": "mqtt-tcp://:1883"}})",
                      "mqtt.transport_addr names no broker host"},
        BadConfigCase{"ts", R"({"store_forward": {"max_store_size": "big"}})",
                      "store_forward.max_store_size: type must be number"},
        BadConfigCase{"ts", R"({"timeseries": {"transport_addr": "tltss://ts.test:70000"}})",
                      "timeseries.transport_addr needs a port from 1 to 65535"},
        BadConfigCase{"ts", R"({"timeseries": {"transport_addr": "ts.test:0"}})",
                      "timeseries.transport_addr needs a port from 1 to 65535"},
        BadConfigCase{"ts", R"({"timeseries": {"proxy_url": "http://u:pw@proxy:99999"}})",
                      "timeseries.proxy_url needs a port from 1 to 65535"},
        // A quality of service that is none is never read as 0.
        BadConfigCase{"ts", R"({"mqtt": {"qos": "1"}})",
                      "mqtt.qos must be the integer 0, 1 or 2, but is \"1\""},
        BadConfigCase{"ts", R"({"mqtt": {"qos": 3}})",
                      "mqtt.qos must be the integer 0, 1 or 2, but is 3"},
        BadConfigCase{"ts", R"({"mqtt": {"qos": 1.5}})",
                      "mqtt.qos must be the integer 0, 1 or 2, but is 1.5"},
        BadConfigCase{"ts", R"({"mqtt": {"qos": true}})",
                      "mqtt.qos must be the integer 0, 1 or 2, but is true"}));

TEST_F(TimeSeriesBlockTest, TopicLongerThanMqttAllowsIsRefused) {
  json block_config = config();
  block_config["mqtt"]["topics"] = {std::string(65536, 't')};
  EXPECT_THROW(make(block_config), std::invalid_argument);
  EXPECT_FALSE(vttest::path_exists(data_.path() + "/ts"));
}

// Two blocks with one client id on one broker would take the session from
// each other all the time, losing messages: the second is refused until the
// first is gone.
TEST_F(TimeSeriesBlockTest, ClientIdIsRefusedWhileAnotherBlockUsesItOnTheBroker) {
  json first_config = config();
  first_config["mqtt"]["transport_addr"] = "mqtt-tcp://Broker.Test:1883";
  auto first = make(first_config, "ts");
  struct Case {
    const char* address;
    const char* client_id;
    bool refused;
  };
  const Case cases[] = {
      {"mqtt-tcp://broker.test:1883", "gw", true},
      {"mqtt://broker.test", "gw", true},
      {"broker.test:1884", "gw", false},
      {"mqtt-tcp://other.test:1883", "gw", false},
      {"mqtt-tcp://broker.test:1883", "gw-2", false},
  };
  zebtest::LogCapture second_log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + std::string(" ") + c.client_id);
    json second_config = config("store_always", &second_log);
    second_config["mqtt"]["transport_addr"] = c.address;
    second_config["mqtt"]["client_id"] = c.client_id;
    try {
      make(second_config, "ts2");
      EXPECT_FALSE(c.refused);
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_STREQ(
          e.what(),
          "mqtt.client_id \"gw\" is already used on broker broker.test:1883 by block 'ts'");
      EXPECT_FALSE(vttest::path_exists(data_.path() + "/ts2"));
    }
  }
  first.reset();
  json again = config("store_always", &second_log);
  again["mqtt"]["transport_addr"] = "mqtt-tcp://broker.test:1883";
  EXPECT_NO_THROW(make(again, "ts2"));
}

// A configuration full of secrets with one setting missing or wrong: neither
// the error nor any line logged on the way shows a secret.
TEST_F(TimeSeriesBlockTest, ConfigurationErrorsShowNoSecret) {
  const std::vector<std::string> secrets = {"hdr-secret-42", "s3cr3tpw", "brokerpw", "servicepw",
                                            "zone-tok-9f8e7d6c5b4a"};
  const json secret_config = json::parse(R"({
      "log_level": "debug",
      "timeseries": {"transport_addr": "tltss://svc:servicepw@ts.test:443",
                     "tolvan_zone_id": "zone-tok-9f8e7d6c5b4a",
                     "headers": {"X-Key": "hdr-secret-42"},
                     "proxy_url": "http://bob:s3cr3tpw@proxy.test:3128"},
      "mqtt": {"transport_addr": "mqtt-tcp://gw:brokerpw@127.0.0.1:1883", "client_id": "gw",
               "topics": ["t/1"]},
      "store_forward": {"max_store_size": 1000000, "max_store_size_units": "B"}})");
  const std::vector<blocktest::ErrorRow> rows = {
      {R"({"mqtt": {"topics": null}})", "Unable to find: mqtt.topics"},
      {R"({"timeseries": {"tolvan_zone_id": null}})", "Unable to find: timeseries.tolvan_zone_id"},
      {R"({"timeseries": {"transport_addr": "ftp://svc:servicepw@ts.test"}})",
       "'transport_addr': ftp://***@ts.test"},
      {R"({"mqtt": {"transport_addr": "mqtt-tcp://gw:brokerpw@127.0.0.1:70000"}})",
       "mqtt.transport_addr"},
      {R"({"store_forward": {"max_store_size": null}})", "store_forward.max_store_size"},
      {R"({"mqtt": {"topics": ["a/#/b"]}})", "mqtt.topics[0]"},
  };
  blocktest::expect_errors_without_secrets(
      secret_config, secrets, rows, [&](const json& block_config) { make(block_config); }, [&] {});
}

TEST_F(TimeSeriesBlockTest, PolicyIsMatchedExactly) {
  auto block = make(config("Store_On_Failure"));
  EXPECT_TRUE(capture_.contains("Store and forward policy set to 'store_always'"))
      << capture_.text();
  block.reset();
  zebtest::LogCapture second;  // the first block's end unregistered the first logger
  block = make(config("store_on_failure", &second));
  EXPECT_TRUE(second.contains("Store and forward policy set to 'store_on_failure'"));
}

}  // namespace
