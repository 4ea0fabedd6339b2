// SIGTERM while the OSTRANE block's streams or its MQTT side hang: the real
// gateway exits with status 0 within 5 s, and every message it had received
// is in its per-topic store-and-forward files within 2 s of the signal. Each
// case prints its measured exit time.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "mosquitto_broker.h"
#include "mqtt_test_client.h"
#include "network_stalls.h"
#include "ostrane_service.h"
#include "blocks/testing/stop_scenario.h"

namespace {

using json = nlohmann::json;

constexpr const char* kMqttTopic = "plant/boiler";
// The waits below match these texts in the gateway's own log, so rewording either message there
// makes this test time out.
constexpr const char* kReceivedLine = "MQTT output on topic";
constexpr const char* kHandOverLine = "Pushed a batch of size";
// Two rounds are sent where the broker is reachable: bodies 0 to 9, then 10 to 19.
constexpr int kMessagesPerRound = 10;

using vttest::broker_is_reachable;
using vttest::Hostility;
using vttest::name_of;

// Fixed-width bodies: none is a part of another, so finding one in a stored
// batch means that message is stored.
std::string body_of(int index) {
  // Index 7 gives "stop-0007". The width holds up to 9999; from 10000 on, "stop-1000" would be a
  // part of "stop-10000" and the search in stored batches could report a message that is not
  // there.
  char body[16];
  std::snprintf(body, sizeof body, "stop-%04d", index);
  return body;
}

std::string grpcs_address(const std::string& host, int port) {
  return "grpcs://" + host + ":" + std::to_string(port);
}

// The peers are members of the fixture while the gateway is a local of the test body, so the
// gateway is destroyed first and its peers stay in place for the whole stop.
class OstraneStopTest : public testing::TestWithParam<Hostility> {
 protected:
  OstraneStopTest() : broker_(broker_options()), data_("/dev/shm") {
    // Written in all states. The missing-token state works by configuring another file name, not
    // by leaving this file out.
    vttest::write_file(token_dir_.file("token"), "gw-token\n");
  }

  static vttest::BrokerOptions broker_options() {
    vttest::BrokerOptions options;
    options.extra_config = "log_type all\n";  // "Sending SUBACK" shows the subscription
    return options;
  }

  // Sets up the peers of the state; returns the Ostrane address.
  std::string prepare_service_side() {
    // Each state fills just the optionals it needs, and gateway_options() later looks at which are
    // set. A new state needs a case here, or it gets the empty address at the end.
    switch (GetParam()) {
      case Hostility::kServiceNeverReplies:
        service_.emplace();
        service_->set_default_reply(vttest::OstraneReply::no_reply());
        return service_->address();
      case Hostility::kTokenFileMissing:
        service_.emplace();
        // No file of this name is created. The name has to change before gateway_options() builds
        // the "token_file" entry.
        token_name_ = "absent";
        return service_->address();
      case Hostility::kTlsNeverCompletes:
        silent_.emplace();
        return grpcs_address("127.0.0.1", silent_->port());
      case Hostility::kDnsUnreachable:
        dns_.emplace();
        return grpcs_address(vttest::SilentDnsServers::kUnresolvableHost, 443);
      case Hostility::kTcpBlackhole:
        dropping_.emplace();
        return grpcs_address("127.0.0.1", dropping_->port());
      case Hostility::kBrokerDown:
        // Nothing listens on the picked port, so the Ostrane side has no service to reach. The
        // broker itself still runs at this point; the test body stops it after both rounds.
        return grpcs_address("127.0.0.1", vttest::pick_free_tcp_port());
      case Hostility::kBrokerBlackholed:
        dropping_.emplace();
        // Here the dropping listener stands in for the MQTT broker, not for Ostrane as in the case
        // above.
        return grpcs_address("127.0.0.1", vttest::pick_free_tcp_port());
    }
    return "";
  }

  vttest::GatewayOptions gateway_options() {
    // Has to come first: it fills the optionals and token_name_ that the rest of this method
    // reads.
    const std::string ostrane_address = prepare_service_side();
    // A state for which broker_is_reachable() is false must have set dropping_ in
    // prepare_service_side(), since it is dereferenced here without a check.
    const std::string mqtt_address =
        broker_is_reachable(GetParam()) ? broker_.address() : dropping_->address();
    const json block = {
        {"log_level", "debug"},
        {"max_batch_interval", 1000},
        {"store_forward", {{"max_store_percent", 1}}},
        {"mqtt", {{"transport_addr", mqtt_address}, {"qos", 1}, {"topics", {kMqttTopic}}}},
        {"ostrane",
         {{"transport_addr", ostrane_address},
          {"tolvan_zone_id", "zone-stop"},
          {"token_file", token_dir_.file(token_name_)},
          {"topic_map", {{{"ostrane_topic", "plant"}, {"mqtt_topics", {kMqttTopic}}}}}}}};
    vttest::GatewayOptions options;
    options.config_json =
        json{{"blocks", {{"ost", {{"type", "OSTRANE"}, {"config", block}}}}}}.dump();
    // gRPC takes its default root certificates from the file this variable names, so the gateway
    // can verify the test service's certificate.
    if (service_) options.env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = service_->ca_file();
    options.data = vttest::DataMode::kHostDirectory;
    options.data_host_dir = data_.path();
    // Mounted over the gateway's resolver configuration, so its lookups go to the silent DNS
    // servers.
    if (dns_) options.file_binds.push_back({dns_->resolv_conf_path(), "/etc/resolv.conf"});
    return options;
  }

  // Publishes messages [first, first + count) and waits until the gateway
  // has logged receiving all of them.
  void publish_round(vttest::MqttTestClient& publisher, vttest::GatewayProcess& gateway, int first,
                     int count) {
    for (int i = first; i < first + count; ++i) {
      publisher.publish(kMqttTopic, body_of(i));
      markers_.push_back(body_of(i));
    }
    // A failed ASSERT leaves just this helper, which is why the test body wraps its calls in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(publisher.wait_all_published());
    // markers_ grows over the rounds, so the expected count is cumulative: 10 after the first, 20
    // after the second. Waiting for `count` lines would let the second round pass on the first
    // round's lines.
    ASSERT_TRUE(gateway.wait_for_line_count(kReceivedLine, markers_.size()))
        << gateway.transcript();
  }

  // Waits until the block has subscribed, or, with the broker blackholed,
  // until it has set off to connect to it.
  void wait_until_started(vttest::GatewayProcess& gateway) {
    if (broker_is_reachable(GetParam())) {
      // A message published before the subscription exists would not be delivered to the gateway,
      // and the count in publish_round() would never be reached.
      ASSERT_TRUE(broker_.wait_for_log_count("Sending SUBACK", 1))
          << gateway.transcript() << broker_.log();
    } else {
      ASSERT_TRUE(gateway.wait_for_line("needs to connect")) << gateway.transcript();
    }
  }

  vttest::MosquittoBroker broker_;
  vttest::TempDir token_dir_;
  vttest::TempDir data_;
  std::string token_name_ = "token";
  std::optional<vttest::OstraneService> service_;
  std::optional<vttest::SilentListener> silent_;
  std::optional<vttest::DroppingListener> dropping_;
  std::optional<vttest::SilentDnsServers> dns_;
  std::vector<std::string> markers_;
};

TEST_P(OstraneStopTest, ExitsWithinFiveSecondsWithEveryReceivedMessageOnDisk) {
  vttest::GatewayProcess gateway(gateway_options());
  ASSERT_NO_FATAL_FAILURE(wait_until_started(gateway));
  if (broker_is_reachable(GetParam())) {
    vttest::MqttTestClient publisher(broker_.port());
    ASSERT_TRUE(publisher.wait_connected());
    ASSERT_NO_FATAL_FAILURE(publish_round(publisher, gateway, 0, kMessagesPerRound));
    // At least one batch has been handed over before the second round starts, so the signal can
    // find messages at different stages: some handed over, some still being collected.
    ASSERT_TRUE(gateway.wait_for_line(kHandOverLine)) << gateway.transcript();
    ASSERT_NO_FATAL_FAILURE(
        publish_round(publisher, gateway, kMessagesPerRound, kMessagesPerRound));
  }
  // Stopped this late because both rounds have to pass through the broker first.
  if (GetParam() == Hostility::kBrokerDown) broker_.stop();

  const vttest::StopOutcome outcome = vttest::stop_and_read_queues(gateway, data_.path());
  // With the broker blackholed nothing was published and markers_ is empty, so that state tests
  // the exit alone.
  vttest::expect_clean_stop(outcome, markers_, gateway,
                            std::string("OSTRANE ") + name_of(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(States, OstraneStopTest,
                         testing::Values(Hostility::kServiceNeverReplies,
                                         Hostility::kTlsNeverCompletes,
                                         Hostility::kTokenFileMissing, Hostility::kDnsUnreachable,
                                         Hostility::kTcpBlackhole, Hostility::kBrokerDown,
                                         Hostility::kBrokerBlackholed),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
