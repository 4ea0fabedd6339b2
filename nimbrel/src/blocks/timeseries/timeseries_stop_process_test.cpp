// SIGTERM while the TIMESERIES block's uploads or its MQTT side hang: the real
// gateway exits with status 0 within 5 s, and every message it had received
// is in its store-and-forward files within 2 s of the signal, whatever the
// store-and-forward policy. Each case prints its measured exit time.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "mosquitto_broker.h"
#include "mqtt_test_client.h"
#include "network_stalls.h"
#include "blocks/testing/stop_scenario.h"
#include "test_certificates.h"
#include "ts_service.h"

namespace {

using nlohmann::json;

constexpr const char* kTopic = "site/ts";
constexpr const char* kReceivedLine = "Subscription received data on topic";
constexpr int kMessagesPerRound = 10;

using vttest::broker_is_reachable;
using vttest::Hostility;
using vttest::name_of;

// Each message carries one tag whose name is unique and fixed-width, so that
// its quoted name found in a stored batch means the message is stored.
std::string tag_name(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "stop-%04d", index);
  return name;
}

std::string message_for(int index) {
  const json tag = {{"name", tag_name(index)}, {"datapoints", {{1000 + index, 1.5, 3}}}};
  return json{{"messageId", index}, {"body", {tag}}}.dump();
}

std::string stored_marker(int index) { return "\"" + tag_name(index) + "\""; }

std::string refused_address() {
  return "tltss://127.0.0.1:" + std::to_string(vttest::pick_free_tcp_port()) + "/";
}

class TimeSeriesStopTest : public testing::TestWithParam<std::tuple<Hostility, const char*>> {
 protected:
  TimeSeriesStopTest() : broker_(broker_options()), data_("/dev/shm") {
    vttest::write_file(token_dir_.file("token"), "test-token");
  }

  static vttest::BrokerOptions broker_options() {
    vttest::BrokerOptions options;
    options.extra_config = "log_type all\n";  // "Sending SUBACK" shows the subscription
    return options;
  }

  Hostility state() const { return std::get<0>(GetParam()); }
  std::string policy() const { return std::get<1>(GetParam()); }

  // Sets up the peers of the state; returns the time-series address.
  std::string prepare_service_side() {
    switch (state()) {
      case Hostility::kServiceNeverReplies:
        service_.emplace(vttest::TsServiceOptions::secure(certs_));
        service_->set_default_reply(vttest::TsReply::no_reply());
        return service_->address("tltss");
      case Hostility::kTokenFileMissing:
        service_.emplace(vttest::TsServiceOptions::secure(certs_));
        token_name_ = "absent";
        return service_->address("tltss");
      case Hostility::kTlsNeverCompletes:
        silent_.emplace();
        return "tltss://127.0.0.1:" + std::to_string(silent_->port()) + "/";
      case Hostility::kDnsUnreachable:
        dns_.emplace();
        return std::string("tltss://") + vttest::SilentDnsServers::kUnresolvableHost + ":443/";
      case Hostility::kTcpBlackhole:
        dropping_.emplace();
        return "tltss://127.0.0.1:" + std::to_string(dropping_->port()) + "/";
      case Hostility::kBrokerDown:
        return refused_address();
      case Hostility::kBrokerBlackholed:
        dropping_.emplace();
        return refused_address();
    }
    return "";
  }

  vttest::GatewayOptions gateway_options() {
    const std::string ts_address = prepare_service_side();
    const std::string mqtt_address =
        broker_is_reachable(state()) ? broker_.address() : dropping_->address();
    const json block = {
        {"log_level", "debug"},
        {"timeseries",
         {{"transport_addr", ts_address},
          {"tolvan_zone_id", "zone-1"},
          {"token_file", token_dir_.file(token_name_)}}},
        {"mqtt", {{"transport_addr", mqtt_address}, {"topics", {kTopic}}, {"qos", 1}}},
        {"store_forward",
         {{"policy", policy()}, {"max_store_percent", 1}, {"max_batch_interval", 1000}}}};
    vttest::GatewayOptions options;
    options.config_json =
        json{{"blocks", {{"ts", {{"type", "TIMESERIES"}, {"config", block}}}}}}.dump();
    options.env["SSL_CERT_FILE"] = certs_.ca_file();
    options.data = vttest::DataMode::kHostDirectory;
    options.data_host_dir = data_.path();
    if (dns_) options.file_binds.push_back({dns_->resolv_conf_path(), "/etc/resolv.conf"});
    return options;
  }

  // The line that shows the first batch has been handed on, so that an upload
  // is under way when more messages arrive.
  const char* hand_over_line() const {
    return policy() == "store_always" ? "Pushed " : "Batch timeout reached. Sending current batch";
  }

  // Publishes messages [first, first + count) and waits until the gateway
  // has logged receiving all of them.
  void publish_round(vttest::MqttTestClient& publisher, vttest::GatewayProcess& gateway, int first,
                     int count) {
    for (int i = first; i < first + count; ++i) {
      publisher.publish(kTopic, message_for(i));
      markers_.push_back(stored_marker(i));
    }
    ASSERT_TRUE(publisher.wait_all_published());
    ASSERT_TRUE(gateway.wait_for_line_count(kReceivedLine, markers_.size()))
        << gateway.transcript();
  }

  // Waits until the block has subscribed, or, with the broker blackholed,
  // until it has set off to connect to it.
  void wait_until_started(vttest::GatewayProcess& gateway) {
    if (broker_is_reachable(state())) {
      ASSERT_TRUE(broker_.wait_for_log_count("Sending SUBACK", 1))
          << gateway.transcript() << broker_.log();
    } else {
      ASSERT_TRUE(gateway.wait_for_line("needs to connect")) << gateway.transcript();
    }
  }

  vttest::TestCertificates certs_;
  vttest::MosquittoBroker broker_;
  vttest::TempDir token_dir_;
  vttest::TempDir data_;
  std::string token_name_ = "token";
  std::optional<vttest::TsService> service_;
  std::optional<vttest::SilentListener> silent_;
  std::optional<vttest::DroppingListener> dropping_;
  std::optional<vttest::SilentDnsServers> dns_;
  std::vector<std::string> markers_;
};

TEST_P(TimeSeriesStopTest, ExitsWithinFiveSecondsWithEveryReceivedMessageOnDisk) {
  vttest::GatewayProcess gateway(gateway_options());
  ASSERT_NO_FATAL_FAILURE(wait_until_started(gateway));
  if (broker_is_reachable(state())) {
    vttest::MqttTestClient publisher(broker_.port());
    ASSERT_TRUE(publisher.wait_connected());
    ASSERT_NO_FATAL_FAILURE(publish_round(publisher, gateway, 0, kMessagesPerRound));
    ASSERT_TRUE(gateway.wait_for_line(hand_over_line())) << gateway.transcript();
    ASSERT_NO_FATAL_FAILURE(
        publish_round(publisher, gateway, kMessagesPerRound, kMessagesPerRound));
  }
  if (state() == Hostility::kBrokerDown) broker_.stop();

  const vttest::StopOutcome outcome = vttest::stop_and_read_queues(gateway, data_.path());
  vttest::expect_clean_stop(outcome, markers_, gateway,
                            std::string("TIMESERIES ") + name_of(state()) + " " + policy());
}

INSTANTIATE_TEST_SUITE_P(
    States, TimeSeriesStopTest,
    testing::Combine(testing::Values(Hostility::kServiceNeverReplies, Hostility::kTlsNeverCompletes,
                                     Hostility::kTokenFileMissing, Hostility::kDnsUnreachable,
                                     Hostility::kTcpBlackhole, Hostility::kBrokerDown,
                                     Hostility::kBrokerBlackholed),
                     testing::Values("store_always", "store_on_failure")),
    [](const auto& info) {
      return std::string(name_of(std::get<0>(info.param))) + "_" + std::get<1>(info.param);
    });

}  // namespace
