// The publisher against a real gRPC service on loopback (the stand-in Ostrane
// service, its own process, with TLS): what each answer of the service does to
// the queued batch, to the topic and to the pace of reconnects.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "disk_record.h"
#include "ostrane_publisher.h"
#include "ostrane_service.h"
#include "publisher_test_support.h"

namespace {

using ostrane_test::CapturedLog;
using ostrane_test::json;
using std::chrono::milliseconds;
using vttest::OstraneReply;

class PublisherServiceTest : public ::testing::Test {
 protected:
  vttest::TempDir dir;
  CapturedLog log{dir};
  vttest::OstraneService service;

  PublisherServiceTest() { vttest::write_file(dir.file("token"), "  tok-123 second-word\n"); }

  json config(const std::vector<std::string>& topics = {"alpha"}) {
    json c = ostrane_test::publisher_config(service.address(), dir.file("queues"),
                                            dir.file("token"), topics);
    c["ack_timeout"] = 1000;
    return c;
  }
  // A channel that trusts `ca` (the service's CA unless told otherwise):
  // GRPC_DEFAULT_SSL_ROOTS_FILE_PATH is read once per process, and every test
  // has a CA of its own.
  std::shared_ptr<grpc::Channel> channel(const std::string& ca) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = vttest::read_file(ca).value_or("");
    return grpc::CreateChannel(service.target(), grpc::SslCredentials(options));
  }
  std::unique_ptr<OstranePublisher> start(const json& c) {
    return std::make_unique<OstranePublisher>(c, log.handle(), channel(service.ca_file()));
  }
  std::unique_ptr<OstranePublisher> start() { return start(config()); }
  void stop(std::unique_ptr<OstranePublisher>& publisher) {
    vttest::must_finish([&] { publisher.reset(); }, milliseconds(5000));
  }
  std::vector<std::string> queued(const std::string& topic = "alpha") {
    return ostrane_test::take_queued_bodies(dir.file("queues/" + topic));
  }
  void send(OstranePublisher& publisher, const std::string& body,
            const std::string& topic = "alpha") {
    publisher.handle_data(body, topic, "key", "id-" + body);
  }
};

TEST_F(PublisherServiceTest, BatchArrivesWithTheStreamMetadataAndTheMessageFields) {
  auto publisher = start();
  send(*publisher, std::string("one\0two", 7));
  send(*publisher, "three");
  ASSERT_TRUE(service.wait_for_messages("alpha", 2)) << service.describe() << log.text();
  ASSERT_TRUE(log.wait_for("Popped")) << log.text();
  stop(publisher);

  const auto calls = service.calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata_value("authorization"), "tok-123");
  EXPECT_EQ(calls[0].metadata_value("tolvan-zone-id"), "zone-7");
  EXPECT_EQ(calls[0].metadata_value("topic"), "alpha");
  const auto messages = service.messages("alpha");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].body, std::string("one\0two", 7));
  EXPECT_EQ(messages[0].id, std::string("id-one\0two", 10));
  EXPECT_EQ(messages[1].body, "three");
  EXPECT_EQ(messages[1].zone_id, "zone-7");
  EXPECT_EQ(messages[1].topic, "alpha");
  EXPECT_TRUE(messages[1].has_timestamp);
  EXPECT_NEAR(static_cast<double>(messages[1].seconds), static_cast<double>(std::time(nullptr)),
              60.0);
  EXPECT_TRUE(queued().empty());
}

struct AckCase {
  const char* name;
  OstraneReply reply;
  bool popped;
  const char* line;
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class AckOutcomeTest : public PublisherServiceTest,
                       public ::testing::WithParamInterface<AckCase> {};

// One exchange, answered as scripted: the batch leaves the queue or stays.
TEST_P(AckOutcomeTest, FirstAckDecidesWhetherTheBatchLeavesTheQueue) {
  const AckCase& c = GetParam();
  service.push_reply("alpha", c.reply);
  // Whatever follows is refused, so a kept batch stays kept.
  service.set_default_reply("alpha", OstraneReply::ack(vttest::kAckFailed));
  auto publisher = start();
  send(*publisher, "payload");
  ASSERT_TRUE(log.wait_for(c.line)) << log.text() << service.describe();
  ASSERT_TRUE(log.wait_for(c.popped ? "Popped" : "Failed to publish to Ostrane topic \"alpha\""))
      << log.text();
  stop(publisher);
  EXPECT_EQ(queued(), c.popped ? std::vector<std::string>{} : std::vector<std::string>{"payload"});
}

INSTANTIATE_TEST_SUITE_P(
    Acks, AckOutcomeTest,
    ::testing::Values(
        AckCase{"accepted", OstraneReply::ack(vttest::kAckAccepted), true,
                "Successfully published to Ostrane topic \"alpha\""},
        AckCase{"bad_request", OstraneReply::ack(vttest::kAckBadRequest), true,
                "Received 'BAD_REQUEST' response from Ostrane topic \"alpha\". Data will be thrown "
                "out"},
        AckCase{"too_large", OstraneReply::ack(vttest::kAckRequestTooLarge), true,
                "Received 'REQUEST_TOO_LARGE' response from Ostrane topic \"alpha\". Data will be "
                "thrown out"},
        AckCase{"failed", OstraneReply::ack(vttest::kAckFailed), false,
                "Received 'FAILED' response from Ostrane topic \"alpha\": 3"},
        AckCase{"unknown", OstraneReply::ack(7), true,
                "Received an unrecognized response (7) from Ostrane topic \"alpha\". Data will be "
                "thrown out"},
        AckCase{"first_of_two", OstraneReply::acks_of({vttest::kAckAccepted, vttest::kAckFailed}),
                true, "Successfully published to Ostrane topic \"alpha\""},
        AckCase{"empty_response", OstraneReply::empty_response(), false,
                "No acknowledgement(s) received for publish to Ostrane topic \"alpha\""},
        AckCase{"delayed_in_time", OstraneReply::ack(vttest::kAckAccepted, milliseconds(400)), true,
                "Successfully published to Ostrane topic \"alpha\""},
        AckCase{"delayed_too_long", OstraneReply::ack(vttest::kAckAccepted, milliseconds(3000)),
                false, "No acknowledgement from Ostrane topic \"alpha\" within 1000 ms"},
        AckCase{"never", OstraneReply::no_reply(), false,
                "No acknowledgement from Ostrane topic \"alpha\" within 1000 ms"},
        AckCase{"other_error", OstraneReply::end_call(vttest::kGrpcInternal, "broken"), false,
                "\tError message: broken"}),
    [](const auto& info) { return std::string(info.param.name); });

// A call with no acknowledgement is cancelled at the time-out; the batch goes
// again on a new call and is not lost.
TEST_F(PublisherServiceTest, MissingAckCancelsTheCallAndTheBatchGoesAgainOnANewOne) {
  service.push_reply("alpha", OstraneReply::no_reply());
  auto publisher = start();
  send(*publisher, "once");
  ASSERT_TRUE(service.wait_for_batches(2)) << service.describe() << log.text();
  ASSERT_TRUE(log.wait_for("Popped")) << log.text();
  stop(publisher);
  const auto calls = service.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].end, vttest::OstraneCallEnd::kCancelled) << service.describe();
  const auto batches = service.batches("alpha");
  EXPECT_EQ(batches[0].call, 0u);
  EXPECT_NE(batches[1].call, 0u);
  EXPECT_EQ(batches[1].first_id, "id-once");
  EXPECT_TRUE(queued().empty());
}

// Status 2 at the end of a stream: the topic is taken as unknown to the
// service; its messages are still batched, and the batch is kept until the
// service takes it.
TEST_F(PublisherServiceTest, StatusTwoMarksTheTopicUnknownUntilAPublishSucceeds) {
  service.push_reply("alpha", OstraneReply::end_call(vttest::kGrpcUnknown, "no topic alpha"));
  auto publisher = start();
  send(*publisher, "first");
  ASSERT_TRUE(
      log.wait_for("Topic \"alpha\" likely does not exist in Ostrane instance. All publish "
                   "attempts intended for that topic will fail."))
      << log.text();
  EXPECT_TRUE(log.wait_for("\tError details from Ostrane: no topic alpha")) << log.text();
  send(*publisher, "second");
  EXPECT_EQ(
      log.count("Topic \"alpha\" does not exist in Ostrane instance. Publish will fail unless "
                "topic is created"),
      1u);
  // After the topic's back-off the kept batch goes again, then the next one.
  ASSERT_TRUE(service.wait_for_messages("alpha", 3)) << service.describe() << log.text();
  ASSERT_TRUE(log.wait_for("Popped", 2)) << log.text();
  send(*publisher, "third");
  ASSERT_TRUE(service.wait_for_messages("alpha", 4)) << service.describe();
  stop(publisher);
  EXPECT_EQ(log.count("does not exist in Ostrane instance. Publish will fail"), 1u) << log.text();
  std::vector<std::string> bodies;
  for (const auto& m : service.messages("alpha")) bodies.push_back(m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "first", "second", "third"}));
}

// While the service keeps reporting the topic missing, every message is still
// batched, but the warning about them comes once at first and then at most
// once an interval, with the number of messages since the last one and the
// service's text. The messages come at 20 a second after a burst.
TEST_F(PublisherServiceTest, MessagesForAMissingTopicGiveAWarningAnIntervalWithTheirCount) {
  service.set_default_reply("alpha",
                            OstraneReply::end_call(vttest::kGrpcUnknown, "no topic alpha"));
  const milliseconds interval(2000);
  auto publisher = std::make_unique<OstranePublisher>(config(), log.handle(),
                                                      channel(service.ca_file()), interval);
  send(*publisher, "before");
  ASSERT_TRUE(log.wait_for("Topic \"alpha\" likely does not exist in Ostrane instance"))
      << log.text();

  const std::string warning =
      "Topic \"alpha\" does not exist in Ostrane instance. Publish will fail unless topic is "
      "created. Messages for missing topics since the last warning: ";
  const auto first_sent = std::chrono::steady_clock::now();
  int sent = 0;
  while (log.count(warning) < 2 && std::chrono::steady_clock::now() - first_sent < interval * 5) {
    send(*publisher, "m" + std::to_string(sent++));
    if (sent > 100) std::this_thread::sleep_for(milliseconds(50));
  }
  const auto last_sent = std::chrono::steady_clock::now();
  stop(publisher);

  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.find(warning) != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_THAT(lines[0],
              ::testing::EndsWith(warning + "1. Last error from Ostrane: no topic alpha"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(warning + std::to_string(sent - 1) +
                                            ". Last error from Ostrane: no topic alpha"));
  EXPECT_GT(sent, 100);
  EXPECT_GE(last_sent - first_sent, interval);
}

// A topic that keeps failing is retried 2 s, then 4 s after its failures,
// while another topic goes on publishing meanwhile.
TEST_F(PublisherServiceTest, FailingTopicIsSpacedOutAndDoesNotHoldBackTheOthers) {
  service.set_default_reply("alpha", OstraneReply::ack(vttest::kAckFailed));
  auto publisher = start(config({"alpha", "beta"}));
  send(*publisher, "stuck", "alpha");
  ASSERT_TRUE(
      vttest::wait_until([&] { return service.batches("alpha").size() >= 3; }, milliseconds(20000)))
      << service.describe();
  // Beta flows at once although alpha is failing.
  send(*publisher, "free", "beta");
  ASSERT_TRUE(service.wait_for_messages("beta", 1, milliseconds(3000))) << service.describe();
  stop(publisher);

  const auto batches = service.batches("alpha");
  const auto gap = [&](size_t i) { return batches[i].received - batches[i - 1].received; };
  EXPECT_GE(gap(1), milliseconds(1900));
  EXPECT_LT(gap(1), milliseconds(3500));
  EXPECT_GE(gap(2), milliseconds(3900));
  EXPECT_LT(gap(2), milliseconds(6000));
  EXPECT_EQ(queued("alpha"), (std::vector<std::string>{"stuck"}));
  EXPECT_TRUE(queued("beta").empty());
}

// The service stops in the middle of a stream and comes back on the same
// port: the batch it had not answered is kept and arrives after the restart,
// the passes in between paced by the all-topics back-off (1, 2, 4, 8 s ...),
// which together with gRPC's own reconnect back-off can take some seconds.
TEST_F(PublisherServiceTest, ServiceShutdownAndRestartOnTheSamePortLoseNothing) {
  service.push_reply("alpha", OstraneReply::shutdown());
  auto publisher = start();
  send(*publisher, "during");
  ASSERT_TRUE(service.wait_stopped()) << service.describe();
  ASSERT_TRUE(log.wait_for("Failed to publish to Ostrane topic \"alpha\"")) << log.text();
  ASSERT_TRUE(log.wait_for("Retrying with backoff")) << log.text();
  send(*publisher, "while-down");
  service.start();
  ASSERT_TRUE(service.wait_for_messages("alpha", 3, milliseconds(45000)))
      << service.describe() << log.text();
  ASSERT_TRUE(log.wait_for("Popped", 2)) << log.text();
  stop(publisher);
  std::vector<std::string> bodies;
  for (const auto& m : service.messages("alpha")) bodies.push_back(m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"during", "during", "while-down"}));
  EXPECT_TRUE(queued().empty());
}

// A stop while the publisher waits for an acknowledgement cancels the call
// and keeps the batch.
TEST_F(PublisherServiceTest, StopCancelsTheCallWaitingForAnAck) {
  json slow = config();
  slow["ack_timeout"] = 600000;
  service.push_reply("alpha", OstraneReply::no_reply());
  auto publisher = start(slow);
  send(*publisher, "pending");
  ASSERT_TRUE(service.wait_for_batches(1)) << service.describe();
  const auto started = std::chrono::steady_clock::now();
  stop(publisher);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(3000));
  EXPECT_EQ(queued(), (std::vector<std::string>{"pending"}));
}

// The token is read again for every stream.
TEST_F(PublisherServiceTest, NewStreamCarriesTheTokenTheFileHoldsThen) {
  auto publisher = start();
  send(*publisher, "x");
  ASSERT_TRUE(log.wait_for("Popped")) << log.text();
  vttest::write_file(dir.file("token"), "tok-456\n");
  service.push_reply("alpha", OstraneReply::end_call(vttest::kGrpcInternal, "rotate"));
  send(*publisher, "y");
  ASSERT_TRUE(log.wait_for("\tError message: rotate")) << log.text();
  ASSERT_TRUE(log.wait_for("Popped", 2)) << log.text();
  stop(publisher);
  const auto calls = service.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().metadata_value("authorization"), "tok-123");
  EXPECT_EQ(calls.back().metadata_value("authorization"), "tok-456");
}

// A record left on disk that holds no readable batch (here: bytes that are not
// a batch, and a batch with no message) is dropped with an error line; the
// records behind it go out.
TEST_F(PublisherServiceTest, UnreadableRecordIsDroppedAndTheNextOneSent) {
  {
    std::filesystem::create_directories(dir.file("queues"));
    DiskBackedQueue queue(dir.file("queues/alpha"), 1 << 20);
    const std::string garbage("\x0a\x64\x0a\x02", 4);
    queue.push(garbage.data(), garbage.size() + 1);
    const std::string empty(1, '\0');
    queue.push(empty.data(), empty.size());
    tolvan::ostrane::Messages batch;
    auto* message = batch.add_msg();
    message->set_body("left-over");
    message->set_topic("alpha");
    const std::string record = ostrane::encode_record(batch);
    queue.push(record.data(), record.size());
  }
  auto publisher = start();
  ASSERT_TRUE(service.wait_for_messages("alpha", 1)) << service.describe() << log.text();
  ASSERT_TRUE(log.wait_for("Popped")) << log.text();
  stop(publisher);
  EXPECT_EQ(log.count("in the queue for Ostrane topic \"alpha\" holds no batch that can be read. "
                      "It is dropped"),
            2u)
      << log.text();
  ASSERT_EQ(service.messages("alpha").size(), 1u);
  EXPECT_EQ(service.messages("alpha")[0].body, "left-over");
  EXPECT_TRUE(queued().empty());
}

TEST_F(PublisherServiceTest, UntrustedCertificateFailsAndKeepsTheBatch) {
  auto publisher =
      std::make_unique<OstranePublisher>(config(), log.handle(), channel(service.other_ca_file()));
  send(*publisher, "secret");
  ASSERT_TRUE(log.wait_for("Write to gRPC stream failed")) << log.text();
  ASSERT_TRUE(log.wait_for("Failed to publish to Ostrane topic \"alpha\"")) << log.text();
  stop(publisher);
  EXPECT_EQ(service.message_count(), 0u) << service.describe();
  EXPECT_EQ(queued(), (std::vector<std::string>{"secret"}));
}

}  // namespace
