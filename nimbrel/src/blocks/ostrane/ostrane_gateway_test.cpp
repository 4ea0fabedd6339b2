// The OSTRANE block end to end in the real gateway: MQTT in from a real
// broker, the stand-in Ostrane service out over TLS, "/data" private to the
// gateway.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "mosquitto_broker.h"
#include "mqtt_test_client.h"
#include "ostrane_service.h"

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Bodies that the service accepted for `topic`, in order of arrival.
std::vector<std::string> accepted_bodies(const vttest::OstraneService& service,
                                         const std::string& topic) {
  std::vector<std::string> bodies;
  for (const auto& batch : service.batches(topic)) {
    // A refused batch is sent again later, so its messages can show up in several batches.
    // Counting just those answered "acks 0" leaves one copy of each in the lists that the tests
    // compare.
    if (batch.reply != "acks 0") continue;
    for (const auto& message : batch.messages) bodies.push_back(message.body);
  }
  return bodies;
}

// The upper bound is left out: numbered("m", 0, 3) gives "m0", "m1", "m2". Two calls with a shared
// bound therefore join without a gap or a repeat.
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Each test gets its own broker, service and token file. A gateway is a local of the test body, so
// it is destroyed before the broker and the service that it talks to.
class OstraneGatewayTest : public ::testing::Test {
 protected:
  vttest::MosquittoBroker broker;
  vttest::OstraneService service;
  vttest::TempDir dir;

  // The line break at the end is deliberate: the first test expects the "authorization" value to
  // be "gw-token" without it.
  OstraneGatewayTest() { vttest::write_file(dir.file("token"), "gw-token\n"); }

  // Two Ostrane topics: "plant" from "plant/boiler" and the filter
  // "plant/+/pressure", "alarms" from "alarms/#".
  json block_config() {
    // The interval of 100 ms is the lowest that the block takes without a warning, which keeps the
    // waits short. The addresses come from the running fixtures, so they differ from run to run
    // and have to be asked for here.
    return json{
        {"log_level", "debug"},
        {"max_batch_interval", 100},
        {"store_forward", {{"max_store_percent", 10}}},
        {"mqtt",
         {{"transport_addr", broker.address()},
          {"qos", 1},
          {"topics", {"plant/boiler", "plant/+/pressure", "alarms/#"}}}},
        {"ostrane",
         {{"transport_addr", service.address()},
          {"tolvan_zone_id", "zone-e2e"},
          {"token_file", dir.file("token")},
          {"ack_timeout", 2000},
          {"topic_map",
           {{{"ostrane_topic", "plant"}, {"mqtt_topics", {"plant/boiler", "plant/+/pressure"}}},
            {{"ostrane_topic", "alarms"}, {"mqtt_topics", {"alarms/#"}}}}}}}};
  }
  vttest::GatewayOptions options(const json& config) {
    vttest::GatewayOptions o;
    o.config_json = json{{"blocks", {{"ost", {{"type", "OSTRANE"}, {"config", config}}}}}}.dump();
    o.env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = service.ca_file();
    return o;
  }
  // Starts the gateway and waits until the block has subscribed every topic.
  std::unique_ptr<vttest::GatewayProcess> start(vttest::GatewayOptions o,
                                                size_t subscriptions = 3) {
    // The wait matters: a broker drops an ordinary message that has no subscriber yet, so a test
    // publishing earlier would lose its first ones. The default of 3 is the number of MQTT topics
    // in the topic map. The check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    auto gateway = std::make_unique<vttest::GatewayProcess>(std::move(o));
    EXPECT_TRUE(gateway->wait_for_line_count("MQTT: Sub userdata", subscriptions))
        << gateway->transcript();
    return gateway;
  }
  void stop_with_sigterm(vttest::GatewayProcess& gateway,
                         milliseconds within = milliseconds(5000)) {
    const auto started = std::chrono::steady_clock::now();
    gateway.signal(SIGTERM);
    const auto status = gateway.wait_exit(within);
    // `status` is empty if the process is still running, so the ASSERT has to end this helper
    // before the next line reads it. It ends the helper only; the calling test goes on.
    ASSERT_TRUE(status) << "no exit within " << within.count() << " ms\n" << gateway.transcript();
    EXPECT_TRUE(status->exited_with(0)) << status->describe() << "\n" << gateway.transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - started, within);
  }
};

TEST_F(OstraneGatewayTest, EveryMessageArrivesUnderItsTopicInOrder) {
  auto gateway = start(options(block_config()));
  vttest::MqttTestClient feed(broker.port());
  // Sends 300 "b" and 300 "p" messages, which both go to "plant" and make up the 600 awaited
  // below, and one "a" message for i = 0, 3, ..., 297, which makes the 100 for "alarms".
  for (int i = 0; i < 300; ++i) {
    feed.publish("plant/boiler", "b" + std::to_string(i));
    feed.publish("plant/pump/pressure", "p" + std::to_string(i));
    if (i % 3 == 0) feed.publish("alarms/high/temp", "a" + std::to_string(i));
  }
  // No subscription covers this topic. Should it turn up under "plant" all the same, its body
  // starts with "i", lands in `pump` and breaks the comparison there.
  feed.publish("unmapped", "ignored");
  ASSERT_TRUE(feed.wait_all_published());
  ASSERT_TRUE(service.wait_for_messages("plant", 600)) << service.describe();
  ASSERT_TRUE(service.wait_for_messages("alarms", 100)) << service.describe();

  // The two MQTT topics share one Ostrane topic and may be interleaved in any way, so they are
  // separated by the first letter and the order is checked within each.
  std::vector<std::string> boiler, pump;
  for (const auto& message : service.messages("plant")) {
    (message.body[0] == 'b' ? boiler : pump).push_back(message.body);
    EXPECT_EQ(message.zone_id, "zone-e2e");
    EXPECT_EQ(message.topic, "plant");
    EXPECT_EQ(message.id, "topic");
  }
  EXPECT_EQ(boiler, numbered("b", 0, 300));
  EXPECT_EQ(pump, numbered("p", 0, 300));
  std::vector<std::string> alarms;
  for (const auto& message : service.messages("alarms")) alarms.push_back(message.body);
  std::vector<std::string> expected_alarms;
  for (int i = 0; i < 300; i += 3) expected_alarms.push_back("a" + std::to_string(i));
  EXPECT_EQ(alarms, expected_alarms);

  const auto calls = service.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].metadata_value("authorization"), "gw-token");
  EXPECT_EQ(calls[0].metadata_value("tolvan-zone-id"), "zone-e2e");
  // A healthy start says so at info: connected, subscribed, first batch taken.
  for (const std::string& line :
       {"[info] MQTT: connected to " + broker.address() + ", client id chosen by the library",
        std::string("[info] Subscribed to 3 MQTT topics with qos 1: \"alarms/#\", "
                    "\"plant/+/pressure\", \"plant/boiler\""),
        std::string("[info] First batch accepted by Ostrane, for Ostrane topic \"")}) {
    // Exactly one: the lines must be there and must not be repeated for later batches. The last
    // text stops before the name, since either Ostrane topic may be the first to have a batch
    // accepted. The subscribed topics are in sorted order because they are the keys of a std::map.
    EXPECT_EQ(gateway->count_lines(line), 1u) << line << "\n" << gateway->transcript();
  }
  stop_with_sigterm(*gateway);
}

// The service goes away and comes back on the same port; every message
// published meanwhile arrives, in order, once the service takes batches again.
TEST_F(OstraneGatewayTest, OutageAndRecoveryLoseNothing) {
  auto gateway = start(options(block_config()));
  vttest::MqttTestClient feed(broker.port());
  for (int i = 0; i < 50; ++i) feed.publish("plant/boiler", "m" + std::to_string(i));
  // The first 50 have to reach the service before it is killed, so that the outage falls between
  // two known groups of messages.
  ASSERT_TRUE(service.wait_for_messages("plant", 50)) << service.describe();
  service.kill();
  for (int i = 50; i < 150; ++i) feed.publish("plant/boiler", "m" + std::to_string(i));
  ASSERT_TRUE(feed.wait_all_published());
  // Shows that the gateway has really tried and failed during the outage. Without this wait the
  // service could be back before any attempt was made, and the test would prove nothing about
  // recovery.
  ASSERT_TRUE(gateway->wait_for_line("Failed to publish to Ostrane topic \"plant\""))
      << gateway->transcript();
  service.start();
  // The long limit leaves room for the gateway's back-off, which may have grown during the outage.
  // The comparison that follows is exact, so it fails on a lost, a repeated or a misplaced
  // message.
  ASSERT_TRUE(vttest::wait_until([&] { return accepted_bodies(service, "plant").size() >= 150; },
                                 milliseconds(45000)))
      << service.describe();
  EXPECT_EQ(accepted_bodies(service, "plant"), numbered("m", 0, 150));
  stop_with_sigterm(*gateway);
}

// Batches the service refused stay on disk; a gateway started again on the
// same data sends them first, then what comes after, in order.
TEST_F(OstraneGatewayTest, OrderPerTopicIsKeptAcrossAGatewayRestart) {
  // Declared in the test body and used as "/data" by both gateways, so the queue files outlive the
  // first process.
  vttest::TempDir data;
  service.set_default_reply(vttest::OstraneReply::ack(vttest::kAckFailed));
  vttest::GatewayOptions first = options(block_config());
  first.data = vttest::DataMode::kHostDirectory;
  first.data_host_dir = data.path();
  auto gateway = start(first);
  {
    vttest::MqttTestClient feed(broker.port());
    for (int i = 0; i < 40; ++i) feed.publish("plant/boiler", "r" + std::to_string(i));
    ASSERT_TRUE(feed.wait_all_published());
  }
  // Counts messages whatever the reply was, as none is accepted in this phase. A refused batch may
  // be sent again and counted again, hence "at least" 40.
  ASSERT_TRUE(vttest::wait_until([&] { return service.message_count("plant") >= 40; }))
      << service.describe();
  stop_with_sigterm(*gateway);

  service.reset_script();
  service.set_default_reply(vttest::OstraneReply::ack(vttest::kAckAccepted));
  // start() runs before the assignment destroys the old object, so the first process must already
  // have ended, as stop_with_sigterm has made sure; otherwise two gateways would share one data
  // directory. `first` can be used again because start() takes its options by value.
  gateway = start(first);
  {
    vttest::MqttTestClient feed(broker.port());
    for (int i = 40; i < 80; ++i) feed.publish("plant/boiler", "r" + std::to_string(i));
    ASSERT_TRUE(feed.wait_all_published());
  }
  ASSERT_TRUE(vttest::wait_until([&] { return accepted_bodies(service, "plant").size() >= 80; }))
      << service.describe() << gateway->transcript();
  // r0 to r39 can come only from the disk and r40 to r79 were published after the restart, so this
  // order shows that the stored batches went first.
  EXPECT_EQ(accepted_bodies(service, "plant"), numbered("r", 0, 80));
  stop_with_sigterm(*gateway);
}

// SIGTERM long before the next batch hand-over: the open batch goes to disk
// and is sent by the next run.
TEST_F(OstraneGatewayTest, SigtermPutsTheOpenBatchOnDisk) {
  vttest::TempDir data;
  json slow = block_config();
  // One hour, well under the limit of a day, so the configuration is accepted and no hand-over
  // falls due while the test runs.
  slow["max_batch_interval"] = 3600000;
  vttest::GatewayOptions first = options(slow);
  first.data = vttest::DataMode::kHostDirectory;
  first.data_host_dir = data.path();
  auto gateway = start(first);
  vttest::MqttTestClient feed(broker.port());
  for (int i = 0; i < 10; ++i) feed.publish("alarms/x", "s" + std::to_string(i));
  ASSERT_TRUE(feed.wait_all_published());
  // wait_all_published concerns the client and the broker; this line shows that the gateway itself
  // has received all ten, so the signal cannot overtake them.
  ASSERT_TRUE(gateway->wait_for_line_count("MQTT output on topic \"alarms/x\"", 10))
      << gateway->transcript();
  stop_with_sigterm(*gateway);
  // Nothing may have been sent before the exit, or the second half would not show that the
  // messages came from the disk.
  EXPECT_EQ(service.message_count("alarms"), 0u);

  vttest::GatewayOptions again = options(block_config());
  again.data = vttest::DataMode::kHostDirectory;
  again.data_host_dir = data.path();
  gateway = start(again);
  // Nothing is published in this run, so the ten messages can come only from the data directory.
  // The normal interval of 100 ms is back, so they are due soon.
  ASSERT_TRUE(service.wait_for_messages("alarms", 10)) << service.describe();
  EXPECT_EQ(accepted_bodies(service, "alarms"), numbered("s", 0, 10));
  stop_with_sigterm(*gateway);
}

// With the service unreachable, the queue thread sits in its back-off; a
// SIGTERM ends the gateway promptly all the same, the batch kept on disk.
TEST_F(OstraneGatewayTest, SigtermDuringTheBackOffExitsWithinFiveSeconds) {
  json unreachable = block_config();
  // A port that was free a moment ago has no listener, so connecting fails quickly and the queue
  // thread goes on to its back-off.
  unreachable["ostrane"]["transport_addr"] =
      "grpcs://127.0.0.1:" + std::to_string(vttest::pick_free_tcp_port());
  auto gateway = start(options(unreachable));
  vttest::MqttTestClient feed(broker.port());
  feed.publish("plant/boiler", "held");
  // The second such line shows that the thread is repeating its attempts, not still busy with the
  // first.
  ASSERT_TRUE(gateway->wait_for_line_count("Retrying with backoff", 2)) << gateway->transcript();
  stop_with_sigterm(*gateway, milliseconds(5000));
}

TEST_F(OstraneGatewayTest, UntrustedServiceCertificateSendsNothing) {
  vttest::GatewayOptions o = options(block_config());
  // Replaces the file set by options() with one for another authority, so the TLS handshake must
  // fail.
  o.env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = service.other_ca_file();
  auto gateway = start(o);
  vttest::MqttTestClient feed(broker.port());
  feed.publish("plant/boiler", "private");
  // Waits for a failed attempt first; a count of 0 right after the start would only mean that
  // nothing had been tried yet.
  ASSERT_TRUE(gateway->wait_for_line("Failed to publish to Ostrane topic \"plant\""))
      << gateway->transcript();
  EXPECT_EQ(service.message_count(), 0u);
  stop_with_sigterm(*gateway);
}

// The checks between "topics" and the topic map are logged and the block
// runs; a batch interval under 100 ms is raised; "client_id" reaches the
// broker as the client's id.
TEST_F(OstraneGatewayTest, ConfigurationNotesAreLoggedAndTheBlockRuns) {
  json config = block_config();
  config["max_batch_interval"] = 0;
  config["mqtt"]["client_id"] = "ost-client-7";
  // One topic that is also in the map, one that is not and one element that is no string. The two
  // filters that the list leaves out are added from the map, so there are still three
  // subscriptions, the number start() waits for.
  config["mqtt"]["topics"] = {"plant/boiler", "not/mapped", 5};
  auto gateway = start(options(config));
  for (const std::string line :
       {"\"max_batch_interval\" of 0 ms is below the minimum of 100 ms. Using 100 ms",
        "Topic \"not/mapped\" in \"topics\" list in \"mqtt\" portion of config for block \"ost\" "
        "is not also in \"topic_map\" list in \"ostrane\" portion. This MQTT topic will NOT be "
        "subscribed to.",
        "Element \"5\" in \"topics\" field of config for block \"ost\" is not a string",
        "2 MQTT topics in \"topic_map\" list in \"ostrane\" portion of config for block \"ost\" "
        "are "
        "not also in \"topics\" list in \"mqtt\" portion. Subscribing to them anyway: "
        "\"alarms/#\", \"plant/+/pressure\""}) {
    // The block's configuration is read before it subscribes, and start() has waited for the
    // subscriptions, so these lines are already out and 1 ms is enough.
    EXPECT_TRUE(gateway->wait_for_line(line, vttest::Stream::kStdout, milliseconds(1))) << line;
  }
  EXPECT_EQ(gateway->count_lines("Subscription to MQTT topic \"not/mapped\""), 0u);
  EXPECT_TRUE(broker.wait_for_log_count("as ost-client-7", 1)) << broker.log();
  vttest::MqttTestClient feed(broker.port());
  // Matches "plant/+/pressure", which "topics" does not list here; its arrival shows that a filter
  // from the topic map alone is truly subscribed.
  feed.publish("plant/pump/pressure", "via-filter");
  ASSERT_TRUE(service.wait_for_messages("plant", 1)) << service.describe();
  stop_with_sigterm(*gateway);
}

// One way to spoil a configuration that is otherwise well formed: `change` edits it in place, or
// does nothing when the block name is the fault, and `error` is a text that must appear in the
// gateway's output.
struct RefusedCase {
  const char* name;
  std::string block_name;
  std::function<void(json&)> change;
  const char* error;
};

// GoogleTest finds this function by its name and argument type; without it, a failing case would
// be shown as the raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Needs no broker or service, as the gateway has to give up before it uses either.
class RefusedConfigTest : public ::testing::TestWithParam<RefusedCase> {};

// Names that would escape the block's directory, share a queue or break a
// header are refused before anything is created.
TEST_P(RefusedConfigTest, GatewayRefusesTheBlockAndCreatesNothing) {
  const RefusedCase& c = GetParam();
  vttest::TempDir dir;
  vttest::TempDir data;
  // The addresses point at port 1 of the local host, and no test step waits for a connection to
  // them. An empty "topics" list is allowed, so it does not hide the fault of the case.
  json config{{"store_forward", {{"max_store_percent", 10}}},
              {"mqtt", {{"transport_addr", "mqtt-tcp://127.0.0.1:1"}, {"topics", json::array()}}},
              {"ostrane",
               {{"transport_addr", "grpcs://127.0.0.1:1"},
                {"tolvan_zone_id", "zone"},
                {"token_file", dir.file("token")},
                {"topic_map", {{{"ostrane_topic", "fine"}, {"mqtt_topics", {"a"}}}}}}}};
  c.change(config);
  vttest::GatewayOptions o;
  o.config_json =
      json{{"blocks", {{c.block_name, {{"type", "OSTRANE"}, {"config", config}}}}}}.dump();
  o.data = vttest::DataMode::kHostDirectory;
  o.data_host_dir = data.file("data");
  vttest::write_file(data.file("data/.keep"), "");
  vttest::GatewayProcess gateway(o);
  // No signal is sent: the gateway has to end by itself.
  const auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << gateway.transcript();
  EXPECT_TRUE(status->exited_with(1)) << status->describe() << "\n" << gateway.transcript();
  // Exit code 1 could also come from some other failure, so the message of this very case must be
  // found too.
  EXPECT_TRUE(gateway.wait_for_line(c.error)) << gateway.transcript();
  // Only the marker, and at most the health file, are in "/data"; nothing
  // beside it.
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(data.file("data"))) {
    entries.insert(entry.path().filename().string());
  }
  // Erasing a name that is not in the set does nothing, so the health file may be there or not.
  entries.erase("isHealthy");
  EXPECT_EQ(entries, std::set<std::string>{".keep"});
}

// The short names become part of the test names, so they must be unique and hold just letters,
// digits and underscores. Three cases show the paths taken: "t\r\nx: y" would start a new header
// line and is reported with its control characters written as \x0D\x0A; an interval of -5 is
// caught by the sign check in read_size; port 70000 is above 65535 and is caught once the target
// has been made. A new case needs an error text specific enough not to match another failure.
INSTANTIATE_TEST_SUITE_P(
    Names, RefusedConfigTest,
    ::testing::Values(
        RefusedCase{"topic_up", "ost",
                    [](json& c) { c["ostrane"]["topic_map"][0]["ostrane_topic"] = "../up"; },
                    "Ostrane topic \"../up\" cannot be used"},
        RefusedCase{"topic_dotdot", "ost",
                    [](json& c) { c["ostrane"]["topic_map"][0]["ostrane_topic"] = ".."; },
                    "Ostrane topic \"..\" cannot be used"},
        RefusedCase{"topic_empty", "ost",
                    [](json& c) { c["ostrane"]["topic_map"][0]["ostrane_topic"] = ""; },
                    "Ostrane topic \"\" cannot be used"},
        RefusedCase{"topic_header", "ost",
                    [](json& c) { c["ostrane"]["topic_map"][0]["ostrane_topic"] = "t\r\nx: y"; },
                    "Ostrane topic \"t\\x0D\\x0Ax: y\" cannot be used"},
        RefusedCase{"zone_header", "ost", [](json& c) { c["ostrane"]["tolvan_zone_id"] = "z\nx"; },
                    "tolvan_zone_id cannot be used"},
        RefusedCase{"block_dotdot", "..", [](json&) {}, "Block name \"..\" cannot name"},
        RefusedCase{"block_slash", "a/../../etc", [](json&) {},
                    "Block name \"a/../../etc\" cannot name"},
        RefusedCase{"negative_interval", "ost", [](json& c) { c["max_batch_interval"] = -5; },
                    "max_batch_interval must not be negative"},
        RefusedCase{"ack_timeout", "ost", [](json& c) { c["ostrane"]["ack_timeout"] = 5; },
                    "ack_timeout must be a number of milliseconds from 100 to 3600000"},
        RefusedCase{"empty_topic_map", "ost",
                    [](json& c) { c["ostrane"]["topic_map"] = json::array(); },
                    "\"topic_map\" must name at least one Ostrane topic"},
        // Settings that could only fail once running, retried for ever.
        RefusedCase{"unserved_scheme", "ost",
                    [](json& c) { c["mqtt"]["transport_addr"] = "mqtt://127.0.0.1:1"; },
                    "\tBlock 'ost': mqtt.transport_addr: no transport plug-in serves the scheme "
                    "\"mqtt\"; plug-in directories searched: \""},
        RefusedCase{"qos_text", "ost", [](json& c) { c["mqtt"]["qos"] = "1"; },
                    "\tBlock 'ost': mqtt.qos must be the integer 0, 1 or 2, but is \"1\""},
        RefusedCase{"service_port", "ost",
                    [](json& c) { c["ostrane"]["transport_addr"] = "grpcs://127.0.0.1:70000"; },
                    "\tBlock 'ost': ostrane.transport_addr needs a port from 1 to 65535"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
