// Outages: broker restarts, refusals, addresses that drop connection
// attempts, persistent sessions and shutting down in the middle of it all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <vantrel/metrics/metrics.h>

#include "mosquitto_broker.h"
#include "mqtt_test_client.h"
#include "network_stalls.h"
#include "testing/mqtt_test_support.h"

namespace {

using mqtttest::Inbox;
using mqtttest::plane_config;
using mqtttest::PlaneClient;
using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kLost = "MQTT: Disconnected from broker with return code";
constexpr const char* kAttempt = "MQTT: Attempting to reconnect";
constexpr const char* kFailedAttempt = "MQTT: Failed to reconnect. Backing off to retry";

// Lines of `log` that start with `prefix`.
size_t count_prefixed(const zebtest::LogCapture& log, const std::string& prefix) {
  size_t count = 0;
  for (const std::string& line : log.messages()) {
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

bool wait_for_prefixed(const zebtest::LogCapture& log, const std::string& prefix, size_t count,
                       vttest::Duration timeout = vttest::kDefaultTimeout) {
  return vttest::wait_until([&] { return count_prefixed(log, prefix) >= count; }, timeout);
}

// The value of the series `name` of the connection to `broker` as
// `client_id` in a scrape of the process's registry (the plug-in's metrics
// live there); nullopt when it is not shown.
std::optional<double> connection_metric(const std::string& name,
                                        const vttest::MosquittoBroker& broker,
                                        const std::string& client_id = "") {
  const std::string text = vtr::metrics::Registry::instance().render();
  const std::string series = "\n" + name + "{broker=\"127.0.0.1:" + std::to_string(broker.port()) +
                             "\",client_id=\"" + client_id + "\"} ";
  const size_t at = text.find(series);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + series.size()));
}

bool wait_for_connection_metric(const std::string& name, const vttest::MosquittoBroker& broker,
                                double expected, const std::string& client_id = "") {
  return vttest::wait_until([&] { return connection_metric(name, broker, client_id) == expected; });
}

// How long freeing the client (and so its transport) takes.
milliseconds time_to_free(PlaneClient& client) {
  const auto started = Clock::now();
  vttest::must_finish([&] { client.reset(); });
  return std::chrono::duration_cast<milliseconds>(Clock::now() - started);
}

TEST(MqttReconnectTest, ABrokerRestartInMidStreamResubscribesEveryTopic) {
  vttest::MosquittoBroker broker;
  zebtest::LogCapture log;
  Inbox first;
  Inbox second;
  PlaneClient client(plane_config(broker.address()), log);
  ASSERT_EQ(client->sub("mid/1", Inbox::callback, &first), 200);
  ASSERT_EQ(client->sub("mid/+", Inbox::callback, &second), 200);
  char before[] = "before";
  ASSERT_EQ(client->pub("mid/1", before, 6), 200);
  ASSERT_TRUE(first.wait_for(1) && second.wait_for(1)) << log.text();
  EXPECT_EQ(connection_metric("vantrel_mqtt_connected", broker), 1);
  EXPECT_EQ(connection_metric("vantrel_mqtt_reconnects_total", broker), 0);

  broker.restart();

  ASSERT_TRUE(wait_for_prefixed(log, "MQTT: Successfully reconnected to broker", 1)) << log.text();
  EXPECT_TRUE(wait_for_connection_metric("vantrel_mqtt_reconnects_total", broker, 1));
  EXPECT_EQ(connection_metric("vantrel_mqtt_connected", broker), 1);
  EXPECT_TRUE(wait_for_prefixed(log, "MQTT: Successfully resubscribed to topic \"mid/1\"", 1))
      << log.text();
  EXPECT_TRUE(wait_for_prefixed(log, "MQTT: Successfully resubscribed to topic \"mid/+\"", 1))
      << log.text();
  // The new broker knows nothing of the old session: only the
  // resubscription brings messages again.
  char after[] = "after";
  ASSERT_TRUE(vttest::wait_until(
      [&] {
        client->pub("mid/1", after, 5);
        return first.size() >= 2 && second.size() >= 2;
      },
      vttest::kDefaultTimeout, milliseconds(100)))
      << log.text();
  EXPECT_EQ(first.payloads()[1], "after");
  EXPECT_EQ(second.payloads()[1], "after");
}

TEST(MqttReconnectTest, ARefusingBrokerGetsAttemptsSpacedByTheBackoff) {
  vttest::MosquittoBroker broker;
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address()), log);
  ASSERT_EQ(client->sub("refused/t", Inbox::callback, &inbox), 200);

  vttest::BrokerOptions refusing;
  refusing.allow_anonymous = false;
  broker.restart_with(refusing);

  // The moments the transport starts its 1st, 2nd and 3rd reconnect attempt.
  std::vector<Clock::time_point> attempts;
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(wait_for_prefixed(log, kAttempt, n, vttest::Duration(10000)))
        << log.text() << broker.log();
    attempts.push_back(Clock::now());
  }
  // Lost, and never accepted again.
  EXPECT_EQ(connection_metric("vantrel_mqtt_connected", broker), 0);
  EXPECT_EQ(connection_metric("vantrel_mqtt_reconnects_total", broker), 0);
  EXPECT_GE(attempts[1] - attempts[0], milliseconds(1500)) << log.text();  // 2 s apart
  EXPECT_GE(attempts[2] - attempts[1], milliseconds(3500)) << log.text();  // 4 s apart
  // The attempts reach the broker (the first may come while it restarts) and
  // are refused; a storm would show hundreds by now.
  EXPECT_TRUE(broker.wait_for_log_count("not authorised", 2)) << broker.log();
  EXPECT_LE(broker.count_log_lines("not authorised"), 3u) << broker.log();

  // A new connection to the refusing broker is not made at all.
  zebtest::LogCapture fresh_log;
  PlaneClient fresh(plane_config(broker.address()), fresh_log);
  EXPECT_EQ(fresh->sub("refused/t", Inbox::callback, &inbox), -4) << fresh_log.text();
}

TEST(MqttReconnectTest, AnAddressThatDropsConnectionAttemptsFailsWithinTheBound) {
  vttest::DroppingListener dropping;
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(dropping.address()), log);

  const auto started = Clock::now();
  EXPECT_EQ(client->sub("dropped/t", Inbox::callback, &inbox), -4) << log.text();
  EXPECT_LT(Clock::now() - started, milliseconds(8000));
  EXPECT_LT(time_to_free(client), milliseconds(1500));
}

TEST(MqttReconnectTest, ShutdownDuringABackoffIsPrompt) {
  vttest::MosquittoBroker broker;
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address()), log);
  ASSERT_EQ(client->sub("backoff/t", Inbox::callback, &inbox), 200);

  broker.stop();
  // The first attempt (after 1 s) is refused; the transport then waits 2 s.
  ASSERT_TRUE(wait_for_prefixed(log, kFailedAttempt, 1)) << log.text();

  EXPECT_LT(time_to_free(client), milliseconds(1000)) << log.text();
}

TEST(MqttReconnectTest, ALostConnectionIsLoggedOnceAndEachFailedAttemptOnce) {
  vttest::MosquittoBroker broker;
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address()), log);
  ASSERT_EQ(client->sub("count/t", Inbox::callback, &inbox), 200);

  broker.stop();
  // Attempts after 1 s and 3 s; the third comes 4 s after the second.
  ASSERT_TRUE(wait_for_prefixed(log, kFailedAttempt, 2)) << log.text();

  EXPECT_EQ(count_prefixed(log, kLost), 1u) << log.text();
  EXPECT_EQ(count_prefixed(log, kFailedAttempt), count_prefixed(log, kAttempt)) << log.text();
}

TEST(MqttReconnectTest, ShutdownDuringAConnectAttemptIsPrompt) {
  vttest::MosquittoBroker broker;
  zebtest::LogCapture log;
  Inbox inbox;
  PlaneClient client(plane_config(broker.address()), log);
  ASSERT_EQ(client->sub("attempt/t", Inbox::callback, &inbox), 200);

  broker.stop();
  // The broker's port now drops connection attempts.
  vttest::DroppingListener dropping(broker.port());
  ASSERT_TRUE(wait_for_prefixed(log, kAttempt, 1)) << log.text();

  EXPECT_LT(time_to_free(client), milliseconds(1000)) << log.text();
}

// A persistent session (QoS 1 and a client id) queues messages at the broker
// while its subscriber is away; the broker sends them as soon as the next
// connection is accepted, before the subscriber has asked for any topic.
TEST(MqttReconnectTest, APersistentSessionLosesNothingWhileTheSubscriberIsAway) {
  for (const bool restart_broker : {false, true}) {
    SCOPED_TRACE(restart_broker ? "broker restarted meanwhile" : "broker kept running");
    vttest::BrokerOptions options;
    options.persistence = true;
    vttest::MosquittoBroker broker(options);
    const std::string config = plane_config(broker.address(), R"("qos":1,"clientid":"keeper")");
    zebtest::LogCapture log;
    {
      Inbox unused;
      PlaneClient earlier(config, log);
      ASSERT_EQ(earlier->sub("keep/1", Inbox::callback, &unused), 200);
      ASSERT_EQ(earlier->sub("keep/2", Inbox::callback, &unused), 200);
    }  // the transport is gone; the session stays at the broker
    {
      vttest::MqttTestClient publisher(broker.port());
      for (int i = 0; i < 20; ++i) {
        publisher.publish_and_wait(i % 2 == 0 ? "keep/1" : "keep/2", "m" + std::to_string(i), 1);
      }
    }
    if (restart_broker) {
      broker.restart();
    }

    Inbox one;
    Inbox two;
    PlaneClient later(config, log);
    ASSERT_EQ(later->sub("keep/1", Inbox::callback, &one), 200) << log.text();
    ASSERT_TRUE(one.wait_for(10)) << log.text();
    // Those of keep/2 wait for their subscription.
    EXPECT_TRUE(wait_for_connection_metric("vantrel_mqtt_held_messages", broker, 10, "keeper"));
    ASSERT_EQ(later->sub("keep/2", Inbox::callback, &two), 200) << log.text();
    ASSERT_TRUE(two.wait_for(10)) << log.text();
    EXPECT_TRUE(wait_for_connection_metric("vantrel_mqtt_held_messages", broker, 0, "keeper"));

    std::vector<std::string> expected_one;
    std::vector<std::string> expected_two;
    for (int i = 0; i < 20; ++i) {
      (i % 2 == 0 ? expected_one : expected_two).push_back("m" + std::to_string(i));
    }
    EXPECT_THAT(one.payloads(), ElementsAreArray(expected_one)) << log.text();
    EXPECT_THAT(two.payloads(), ElementsAreArray(expected_two)) << log.text();
    EXPECT_EQ(count_prefixed(log, "MQTT: No callback found"), 0u) << log.text();
  }
}

}  // namespace
