// A connect attempt that fails names the address it tried and why, once per
// attempt, with real peers on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "mosquitto_broker.h"
#include "network_stalls.h"
#include "testing/fake_broker.h"
#include "testing/mqtt_test_support.h"

namespace {

using mqtttest::FakeBroker;
using mqtttest::Inbox;
using mqtttest::plane_config;
using mqtttest::PlaneClient;
using ::testing::HasSubstr;

// A peer that lives as long as the case, and the plane address that reaches it.
struct Peer {
  std::shared_ptr<void> keep;
  std::string address;
};

std::string local_address(int port) { return "mqtt-tcp://127.0.0.1:" + std::to_string(port); }

constexpr int kInfo = 2;
constexpr int kError = 4;

// Lines an operator at log level error sees that hold `text`.
size_t errors_about(const zebtest::LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.messages_at_least(kError)) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

// Lines at info or above that start with `prefix`.
size_t info_lines_starting(const zebtest::LogCapture& log, const std::string& prefix) {
  size_t count = 0;
  for (const std::string& line : log.messages_at_least(kInfo)) {
    count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return count;
}

struct FailureCase {
  const char* name;
  std::function<Peer()> make_peer;
  const char* reason;
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

Peer closed_port() { return {nullptr, local_address(vttest::pick_free_tcp_port())}; }

Peer dropping_listener() {
  auto listener = std::make_shared<vttest::DroppingListener>();
  return {listener, listener->address()};
}

Peer silent_listener() {
  auto listener = std::make_shared<vttest::SilentListener>();
  return {listener, local_address(listener->port())};
}

Peer garbage_peer() {
  FakeBroker::Script script;
  script.connect_reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  auto broker = std::make_shared<FakeBroker>(script);
  return {broker, broker->address()};
}

Peer closing_peer() {
  FakeBroker::Script script;
  script.connect_reply = std::string(1, '\0');  // one byte, then the close
  auto broker = std::make_shared<FakeBroker>(script);
  return {broker, broker->address()};
}

Peer unresolvable_name() { return {nullptr, "mqtt-tcp://broker.vt-test.invalid:1883"}; }

Peer refusing_broker() {
  vttest::BrokerOptions options;
  options.allow_anonymous = false;
  auto broker = std::make_shared<vttest::MosquittoBroker>(options);
  return {broker, broker->address()};
}

class MqttConnectFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MqttConnectFailureTest, NamesTheAddressAndTheReasonOncePerAttempt) {
  const Peer peer = GetParam().make_peer();
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(peer.address), log);

  EXPECT_EQ(client->sub("t", Inbox::callback, &inbox), -4) << log.text();

  const std::string line = "MQTT: cannot connect to " + peer.address + ": " + GetParam().reason;
  EXPECT_EQ(log.count(line), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, MqttConnectFailureTest,
    ::testing::Values(
        FailureCase{"ClosedPort", closed_port, "connection refused"},
        FailureCase{"Blackhole", dropping_listener,
                    "timed out after 5000 ms: the TCP connect did not complete"},
        FailureCase{"SilentPeer", silent_listener,
                    "timed out after 5000 ms: no CONNACK from the peer"},
        FailureCase{"GarbagePeer", garbage_peer,
                    "not MQTT: the peer closed the connection or sent something that is not a "
                    "CONNACK"},
        FailureCase{"ClosingPeer", closing_peer,
                    "not MQTT: the peer closed the connection or sent something that is not a "
                    "CONNACK"},
        FailureCase{"UnresolvableName", unresolvable_name,
                    "name not resolved (Name or service not known)"},
        FailureCase{"RefusingBroker", refusing_broker, "refused by the broker: not authorised"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(MqttConnectFailureLogTest, EachAttemptLogsOnceWithTheUserInformationMasked) {
  const int port = vttest::pick_free_tcp_port();
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config("mqtt-tcp://user:pw-secret@127.0.0.1:" + std::to_string(port)),
                     log);

  EXPECT_EQ(client->sub("t", Inbox::callback, &inbox), -4);
  EXPECT_EQ(client->sub("t", Inbox::callback, &inbox), -4);

  const std::string line =
      "MQTT: cannot connect to mqtt-tcp://***@127.0.0.1:" + std::to_string(port) +
      ": connection refused";
  EXPECT_EQ(log.count(line), 2u) << log.text();
  // The repeat within the minute is at debug.
  EXPECT_EQ(errors_about(log, "cannot connect"), 1u) << log.text();
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("pw-secret")));
}

// A broker away at start: one error however often the block retries, and
// one info line when it comes; an outage later: one info line with its
// length when it ends.
TEST(MqttConnectFailureLogTest, ABrokerAwayGivesOneErrorThenConnectedAndReconnectedAtInfo) {
  vttest::MosquittoBroker broker;
  broker.stop();
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address(), R"("clientid":"away-1")"), log);
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_EQ(client->sub("t", Inbox::callback, &inbox), -4) << log.text();
  }
  broker.start();
  ASSERT_EQ(client->sub("t", Inbox::callback, &inbox), 200) << log.text();

  EXPECT_EQ(errors_about(log, "cannot connect"), 1u) << log.text();
  const std::string connected = "MQTT: connected to " + broker.address() +
                                ", client id \"away-1\", after 5 failed attempts in ";
  EXPECT_EQ(info_lines_starting(log, connected), 1u) << log.text();

  broker.restart();
  const std::string reconnected =
      "MQTT: reconnected to " + broker.address() + ", client id \"away-1\", after an outage of ";
  EXPECT_TRUE(vttest::wait_until([&] { return info_lines_starting(log, reconnected) == 1; }))
      << log.text();
}

TEST(MqttConnectFailureLogTest, AFailedReconnectNamesTheAddressBesideTheBackOffLine) {
  vttest::MosquittoBroker broker;
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address()), log);
  ASSERT_EQ(client->sub("t", Inbox::callback, &inbox), 200) << log.text();

  vttest::BrokerOptions refusing;
  refusing.allow_anonymous = false;
  broker.restart_with(refusing);

  const std::string line =
      "MQTT: cannot connect to " + broker.address() + ": refused by the broker: not authorised";
  // The address line comes first; the back-off line follows it on the same thread.
  EXPECT_TRUE(vttest::wait_until([&] {
    return log.count(line) >= 1 && log.contains("MQTT: Failed to reconnect. Backing off to retry");
  })) << log.text();
}

}  // namespace
