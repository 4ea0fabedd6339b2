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
#include "stored_records.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kMqttTopic = "plant/boiler";
constexpr const char* kReceivedLine = "MQTT output on topic";
constexpr const char* kHandOverLine = "Pushed a batch of size";
constexpr milliseconds kExitBound{5000};
constexpr milliseconds kOnDiskBound{2000};
constexpr int kMessagesPerRound = 10;

// What the network does to the gateway when SIGTERM arrives.
enum class Hostility {
  kServiceNeverReplies,  // the call is open, no acknowledgement ever comes
  kTlsNeverCompletes,    // connect accepted, not one byte back
  kTokenFileMissing,     // the service works, the token file is absent
  kDnsUnreachable,       // three name servers that never answer
  kTcpBlackhole,         // connect never completes
  kBrokerDown,           // broker stopped after the messages arrived
  kBrokerBlackholed,     // the broker address drops connection attempts
};

const char* name_of(Hostility state) {
  switch (state) {
    case Hostility::kServiceNeverReplies:
      return "ServiceNeverReplies";
    case Hostility::kTlsNeverCompletes:
      return "TlsNeverCompletes";
    case Hostility::kTokenFileMissing:
      return "TokenFileMissing";
    case Hostility::kDnsUnreachable:
      return "DnsUnreachable";
    case Hostility::kTcpBlackhole:
      return "TcpBlackhole";
    case Hostility::kBrokerDown:
      return "BrokerDown";
    case Hostility::kBrokerBlackholed:
      return "BrokerBlackholed";
  }
  return "?";
}

bool broker_is_reachable(Hostility state) { return state != Hostility::kBrokerBlackholed; }

// Fixed-width bodies: none is a part of another, so finding one in a stored
// batch means that message is stored.
std::string body_of(int index) {
  char body[16];
  std::snprintf(body, sizeof body, "stop-%04d", index);
  return body;
}

std::string grpcs_address(const std::string& host, int port) {
  return "grpcs://" + host + ":" + std::to_string(port);
}

struct StopOutcome {
  std::optional<vttest::ExitStatus> status;
  milliseconds exit_time{0};
  std::vector<std::string> stored;  // live records within kOnDiskBound of SIGTERM
};

class OstraneStopTest : public testing::TestWithParam<Hostility> {
 protected:
  OstraneStopTest() : broker_(broker_options()), data_("/dev/shm") {
    vttest::write_file(token_dir_.file("token"), "gw-token\n");
  }

  static vttest::BrokerOptions broker_options() {
    vttest::BrokerOptions options;
    options.extra_config = "log_type all\n";  // "Sending SUBACK" shows the subscription
    return options;
  }

  // Sets up the peers of the state; returns the Ostrane address.
  std::string prepare_service_side() {
    switch (GetParam()) {
      case Hostility::kServiceNeverReplies:
        service_.emplace();
        service_->set_default_reply(vttest::OstraneReply::no_reply());
        return service_->address();
      case Hostility::kTokenFileMissing:
        service_.emplace();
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
        return grpcs_address("127.0.0.1", vttest::pick_free_tcp_port());
      case Hostility::kBrokerBlackholed:
        dropping_.emplace();
        return grpcs_address("127.0.0.1", vttest::pick_free_tcp_port());
    }
    return "";
  }

  vttest::GatewayOptions gateway_options() {
    const std::string ostrane_address = prepare_service_side();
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
    if (service_) options.env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = service_->ca_file();
    options.data = vttest::DataMode::kHostDirectory;
    options.data_host_dir = data_.path();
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
    ASSERT_TRUE(publisher.wait_all_published());
    ASSERT_TRUE(gateway.wait_for_line_count(kReceivedLine, markers_.size()))
        << gateway.transcript();
  }

  // Waits until the block has subscribed, or, with the broker blackholed,
  // until it has set off to connect to it.
  void wait_until_started(vttest::GatewayProcess& gateway) {
    if (broker_is_reachable(GetParam())) {
      ASSERT_TRUE(broker_.wait_for_log_count("Sending SUBACK", 1))
          << gateway.transcript() << broker_.log();
    } else {
      ASSERT_TRUE(gateway.wait_for_line("needs to connect")) << gateway.transcript();
    }
  }

  StopOutcome stop(vttest::GatewayProcess& gateway) {
    StopOutcome outcome;
    const Clock::time_point sent = Clock::now();
    gateway.signal(SIGTERM);
    outcome.status = gateway.wait_exit(kOnDiskBound);
    // Once exited, the files hold all they will; else they must already.
    outcome.stored = vttest::live_queue_records(data_.path());
    if (!outcome.status) outcome.status = gateway.wait_exit(kExitBound - kOnDiskBound);
    outcome.exit_time = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
    return outcome;
  }

  void report(const StopOutcome& outcome, size_t missing) const {
    std::printf("[ stop-time ] OSTRANE    %-20s %s %lld ms; on disk at 2 s: %zu of %zu\n",
                name_of(GetParam()), outcome.status ? "exit after" : "still running after",
                static_cast<long long>(outcome.exit_time.count()), markers_.size() - missing,
                markers_.size());
    std::fflush(stdout);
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
    ASSERT_TRUE(gateway.wait_for_line(kHandOverLine)) << gateway.transcript();
    ASSERT_NO_FATAL_FAILURE(
        publish_round(publisher, gateway, kMessagesPerRound, kMessagesPerRound));
  }
  if (GetParam() == Hostility::kBrokerDown) broker_.stop();

  const StopOutcome outcome = stop(gateway);
  const std::vector<std::string> missing = vttest::markers_missing_from(outcome.stored, markers_);
  report(outcome, missing.size());
  // The transcript once, with the first failure.
  const auto transcript_unless = [&](bool shown) { return shown ? "" : gateway.transcript(); };
  EXPECT_EQ(missing, std::vector<std::string>{})
      << "received, but not on disk " << kOnDiskBound.count() << " ms after SIGTERM\n"
      << transcript_unless(missing.empty());
  ASSERT_TRUE(outcome.status) << "no exit within " << kExitBound.count() << " ms of SIGTERM\n"
                              << transcript_unless(!missing.empty());
  EXPECT_TRUE(outcome.status->exited_with(0)) << outcome.status->describe() << "\n"
                                              << transcript_unless(!missing.empty());
}

INSTANTIATE_TEST_SUITE_P(States, OstraneStopTest,
                         testing::Values(Hostility::kServiceNeverReplies,
                                         Hostility::kTlsNeverCompletes,
                                         Hostility::kTokenFileMissing, Hostility::kDnsUnreachable,
                                         Hostility::kTcpBlackhole, Hostility::kBrokerDown,
                                         Hostility::kBrokerBlackholed),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace
