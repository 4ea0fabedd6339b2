// The stand-in Ostrane service, driven by a real gRPC client of the same
// library the gateway uses: TLS, recording, and every scripted reply.
#include "ostrane_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "ostrane_test_client.h"

namespace vttest {
namespace {

using ::testing::ElementsAre;

std::string strip_scheme(const std::string& address) {
  const size_t scheme_end = address.find("://");
  return scheme_end == std::string::npos ? address : address.substr(scheme_end + 3);
}

// googletest builds a new fixture object for each test, so every test has its own service and its
// calls and batches are counted from index 0. The channel is declared after the service and is
// therefore destroyed before it.
class OstraneServiceTest : public ::testing::Test {
 protected:
  explicit OstraneServiceTest(OstraneServiceOptions options = {}) : service_(options) {}

  // The channel is made on first use and then shared by the streams of the test, also across a
  // restart of the service. The credentials follow the service's own options, so a fixture without
  // TLS can use the same helpers.
  std::shared_ptr<grpc::Channel> channel() {
    if (!channel_) {
      channel_ = grpc::CreateChannel(service_.target(), service_.options().tls
                                                            ? tls_trusting(service_.ca_file())
                                                            : grpc::InsecureChannelCredentials());
    }
    return channel_;
  }

  // Statuses of the acks of one exchange on a fresh stream; nullopt when the call ended.
  std::optional<std::vector<int>> one_exchange(const std::string& topic) {
    // Each use opens a call of its own and so adds an entry to the service's calls. A response
    // without acks gives an empty vector, which is different from the nullopt of a call that ended
    // without answering.
    OstraneStream stream(channel(), topic);
    const auto response = stream.exchange(batch_of({"x"}, topic));
    stream.finish();
    if (!response) {
      return std::nullopt;
    }
    return ack_statuses(*response);
  }

  OstraneService service_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(OstraneServiceTest, RecordsTheMetadataAndEveryMessageOfABatchSentOverTls) {
  // The way the gateway trusts the service: default TLS credentials with the
  // roots file from the environment, and the address with its scheme stripped.
  ASSERT_EQ(setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", service_.ca_file().c_str(), 1), 0);
  EXPECT_EQ(service_.address(), "grpcs://127.0.0.1:" + std::to_string(service_.port()));
  // These options name no root certificates, so gRPC falls back to the roots file in the
  // environment variable. The variable has to be set before this point.
  auto tls_channel = grpc::CreateChannel(strip_scheme(service_.address()),
                                         grpc::SslCredentials(grpc::SslCredentialsOptions()));

  OstraneStream stream(tls_channel, "alarms", "secret-token", "zone-7");
  // The explicit length is needed because the literal starts with a NUL byte; without it the
  // string would be empty. The bytes 0xff and 0xfe never occur in UTF-8, so this body arrives
  // intact only if bodies are carried as raw bytes.
  const std::string binary("\x00\xff\xfe\n", 4);
  // batch_of numbers the ids from 0 in each batch, so the prefix "a" gives a0 and a1 here and the
  // prefix "b" gives b0 below. That keeps the three messages distinct when they are read back
  // together.
  const auto first = stream.exchange(batch_of({"a", binary}, "alarms", "a", 1700000001));
  ASSERT_TRUE(first) << service_.describe();
  EXPECT_THAT(ack_statuses(*first), ElementsAre(kAckAccepted));
  const auto second = stream.exchange(batch_of({"c"}, "alarms", "b"));
  ASSERT_TRUE(second) << service_.describe();
  ASSERT_TRUE(stream.finish().ok());

  // The service records the end of a call on its own side, so the test waits for that record
  // before it looks at how the call ended.
  ASSERT_TRUE(service_.wait_for_call_end(0)) << service_.describe();
  const std::vector<OstraneCall> calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].topic, "alarms");
  EXPECT_EQ(calls[0].metadata_value("authorization"), "secret-token");
  EXPECT_EQ(calls[0].metadata_value("tolvan-zone-id"), "zone-7");
  EXPECT_EQ(calls[0].metadata_value("topic"), "alarms");
  EXPECT_EQ(calls[0].end, OstraneCallEnd::kClientClosed);
  EXPECT_EQ(calls[0].batches, 2u);

  const std::vector<OstraneMessage> messages = service_.messages("alarms");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].id, "a0");
  EXPECT_EQ(messages[0].body, "a");
  EXPECT_EQ(messages[1].id, "a1");
  EXPECT_EQ(messages[1].body, binary);
  EXPECT_EQ(messages[1].zone_id, "zone-1");
  EXPECT_EQ(messages[1].topic, "alarms");
  EXPECT_TRUE(messages[1].has_timestamp);
  EXPECT_EQ(messages[1].seconds, 1700000001);
  EXPECT_EQ(messages[1].nanos, 0);
  EXPECT_EQ(messages[2].id, "b0");
  const std::vector<OstraneBatch> batches = service_.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].count, 2u);
  EXPECT_EQ(batches[0].reply, "acks 0");
  EXPECT_EQ(batches[0].call, 0u);
  // Equal times are allowed, because two clock readings close together can be the same.
  EXPECT_LE(calls[0].opened, batches[0].received);
  EXPECT_LE(batches[0].received, batches[1].received);
  EXPECT_EQ(service_.message_count("alarms"), 3u);
}

TEST_F(OstraneServiceTest, AClientThatTrustsAnotherCaFailsAndReachesNoCall) {
  auto untrusting = grpc::CreateChannel(service_.target(), tls_trusting(service_.other_ca_file()));
  OstraneStream stream(untrusting, "alarms");
  // The exchange gives nullopt whether the write or the read is the step that fails, so the test
  // does not depend on when the handshake breaks.
  EXPECT_FALSE(stream.exchange(batch_of({"a"}, "alarms")));
  const grpc::Status status = stream.finish();
  // gRPC reports a failed TLS handshake as an unavailable connection. No call gets through such a
  // connection, so the service has none to record.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_TRUE(service_.calls().empty()) << service_.describe();
}

TEST_F(OstraneServiceTest, ScriptedAcknowledgementsReachTheClientInOrder) {
  // "recorded" is the text expected in the batch's reply field: "acks " and then the statuses
  // joined by commas. Statuses 0 and 3 give "acks 0,3", and a response without acks leaves just
  // "acks " with its trailing space.
  struct Case {
    OstraneReply reply;
    std::vector<int> statuses;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {OstraneReply::ack(kAckAccepted), {kAckAccepted}, "acks 0"},
      {OstraneReply::ack(kAckBadRequest), {kAckBadRequest}, "acks 1"},
      {OstraneReply::ack(kAckRequestTooLarge), {kAckRequestTooLarge}, "acks 2"},
      {OstraneReply::ack(kAckFailed), {kAckFailed}, "acks 3"},
      {OstraneReply::ack(7), {7}, "acks 7"},
      {OstraneReply::empty_response(), {}, "acks "},
      {OstraneReply::acks_of({kAckAccepted, kAckFailed}), {kAckAccepted, kAckFailed}, "acks 0,3"},
  };
  // One reply is used up per batch, so with all of them queued first, exchange i gets the reply of
  // case i. None of these replies ends the call, which lets a single stream carry the whole table.
  for (const Case& c : cases) {
    service_.push_reply("alarms", c.reply);
  }
  OstraneStream stream(channel(), "alarms");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto response = stream.exchange(batch_of({"x"}, "alarms"));
    ASSERT_TRUE(response) << "exchange " << i << "\n" << service_.describe();
    EXPECT_EQ(ack_statuses(*response), cases[i].statuses) << "exchange " << i;
  }
  // The queue is empty by now and no default was set, so the service falls back to accepting the
  // batch.
  const auto after_the_queue = stream.exchange(batch_of({"x"}, "alarms"));
  ASSERT_TRUE(after_the_queue);
  EXPECT_THAT(ack_statuses(*after_the_queue), ElementsAre(kAckAccepted));
  EXPECT_TRUE(stream.finish().ok());

  const std::vector<OstraneBatch> batches = service_.batches();
  // The extra batch is the one sent after the queue ran out.
  ASSERT_EQ(batches.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(batches[i].reply, cases[i].recorded);
  }
}

TEST_F(OstraneServiceTest, QueuedRepliesComeBeforeDefaultsAndTopicRepliesBeforeGlobalOnes) {
  // Four sources compete here: a default of 3 for all topics, a default of 1 for "b", one queued 2
  // for any topic, and two queued 7s for "a". The order of the exchanges below matters, since each
  // one may use up a queued reply.
  service_.set_default_reply(OstraneReply::ack(kAckFailed));
  service_.set_default_reply("b", OstraneReply::ack(kAckBadRequest));
  service_.push_reply(OstraneReply::ack(kAckRequestTooLarge));
  service_.push_reply("a", OstraneReply::ack(7), 2);

  // Topic "a" takes the first of its own 7s and leaves the global queue as it was, so the queued 2
  // is still there for "b".
  EXPECT_EQ(one_exchange("a"), std::vector<int>{7});
  EXPECT_EQ(one_exchange("b"), std::vector<int>{kAckRequestTooLarge});  // the global queue
  EXPECT_EQ(one_exchange("a"), std::vector<int>{7});
  // Both 7s are gone and "b" has taken the global 2, so only the global default is left for "a".
  EXPECT_EQ(one_exchange("a"), std::vector<int>{kAckFailed});  // global default
  // With the queues empty, the default of "b" wins over the global one; "c" has no default of its
  // own and gets the global 3.
  EXPECT_EQ(one_exchange("b"), std::vector<int>{kAckBadRequest});
  EXPECT_EQ(one_exchange("c"), std::vector<int>{kAckFailed});

  service_.reset_script();
  // The answer is 0 and not 1, which shows that the reset drops the defaults too.
  EXPECT_EQ(one_exchange("b"), std::vector<int>{kAckAccepted});
}

TEST_F(OstraneServiceTest, ADelayedAcknowledgementComesNoSoonerThanItsDelay) {
  constexpr Duration kDelay{300};
  service_.push_reply(OstraneReply::ack(kAckAccepted, kDelay));
  OstraneStream stream(channel(), "alarms");
  ASSERT_TRUE(stream.write(batch_of({"x"}, "alarms")));
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream.read()) << service_.describe();
  // Only a lower bound is checked, because a busy machine can make the answer arrive much later
  // than the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - written, kDelay);
  EXPECT_TRUE(stream.finish().ok());
  EXPECT_EQ(service_.batches().at(0).reply, "acks 0 after 300 ms");
}

TEST_F(OstraneServiceTest, NoReplyHoldsTheCallUntilTheClientCancelsIt) {
  service_.push_reply(OstraneReply::no_reply());
  OstraneStream stream(channel(), "alarms");
  ASSERT_TRUE(stream.write(batch_of({"x"}, "alarms")));
  // The read blocks for as long as the service stays silent, so it runs on another thread while
  // this one watches and then cancels the call.
  auto read = std::async(std::launch::async, [&] { return stream.read(); });
  // The cancel must hit a call whose batch the service already holds. Cancelled earlier, the batch
  // might never arrive and there would be no reply to check.
  ASSERT_TRUE(service_.wait_for_batches(1)) << service_.describe();
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Cancelling makes the blocked read return false, and so lets the other thread finish.
  stream.context().TryCancel();
  EXPECT_FALSE(read.get());
  // There is no point in half-closing a cancelled call, so only the status is collected.
  EXPECT_EQ(stream.finish(false).error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(service_.wait_for_call_end(0)) << service_.describe();
  EXPECT_EQ(service_.calls()[0].end, OstraneCallEnd::kCancelled);
  EXPECT_EQ(service_.batches()[0].reply, "no reply");
}

TEST_F(OstraneServiceTest, AScriptedStatusEndsTheCallWithItsMessage) {
  const std::vector<std::pair<int, std::string>> endings = {
      {kGrpcUnknown, "Topic alarms does not exist"},
      {kGrpcResourceExhausted, "slow down"},
      {kGrpcInternal, ""},
      {0, ""},  // the service ends the stream with OK before it answers
  };
  // A status ends its call, so each ending needs a new stream, and call i in the service's record
  // belongs to ending i.
  for (const auto& [code, message] : endings) {
    service_.push_reply(OstraneReply::end_call(code, message));
    OstraneStream stream(channel(), "alarms");
    // Even code 0 gives nullopt here: the stream is over without a response, and only the final
    // status tells an OK end from an error.
    EXPECT_FALSE(stream.exchange(batch_of({"x"}, "alarms"))) << "code " << code;
    const grpc::Status status = stream.finish();
    EXPECT_EQ(status.error_code(), code);
    EXPECT_EQ(status.error_message(), message);
  }
  const std::vector<OstraneCall> calls = service_.calls();
  ASSERT_EQ(calls.size(), endings.size());
  for (size_t i = 0; i < endings.size(); ++i) {
    EXPECT_EQ(calls[i].end, OstraneCallEnd::kStatus);
    EXPECT_EQ(calls[i].code, endings[i].first);
    EXPECT_EQ(calls[i].message, endings[i].second);
    // The batch counts although it got no response, because a reply is taken from the script only
    // once a batch has arrived.
    EXPECT_EQ(calls[i].batches, 1u);
  }
  EXPECT_EQ(one_exchange("alarms"), std::vector<int>{kAckAccepted});
  // gRPC status codes run from 0 to 16, so 17 is the first one refused.
  EXPECT_THROW(OstraneReply::end_call(17, "no such code"), std::invalid_argument);
}

TEST_F(OstraneServiceTest, ARequestThatDoesNotDecodeIsRecordedAndEndsItsCall) {
  OstraneStream stream(channel(), "alarms");
  // A good exchange comes first, so that the bad request ends a call that was already working.
  ASSERT_TRUE(stream.exchange(batch_of({"fine"}, "alarms")));
  // protobuf encodes a string field holding invalid UTF-8 (logging an error),
  // and refuses to decode it.
  EXPECT_FALSE(stream.exchange(batch_of({"x"}, "bad\xff topic")));
  const grpc::Status status = stream.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Exception deserializing request!");

  const std::vector<OstraneBatch> batches = service_.batches();
  ASSERT_EQ(batches.size(), 2u) << service_.describe();
  EXPECT_TRUE(batches[0].decoded);
  EXPECT_FALSE(batches[1].decoded);
  EXPECT_EQ(batches[1].reply, "undecodable");
  // The messages of a request that cannot be decoded cannot be counted, but its size in bytes and
  // the decoding error are still recorded.
  EXPECT_EQ(batches[1].count, 0u);
  EXPECT_GT(batches[1].bytes, 0u);
  EXPECT_FALSE(batches[1].error.empty());
  ASSERT_TRUE(service_.wait_for_call_end(0));
  EXPECT_EQ(service_.calls()[0].end, OstraneCallEnd::kStatus);
  EXPECT_EQ(service_.calls()[0].code, kGrpcInternal);
}

TEST_F(OstraneServiceTest, ACallStartScriptRefusesACallBeforeItReadsAnything) {
  // This script is used up when a call opens, unlike push_reply, which waits for a batch. The
  // refusal therefore leaves no batch in the record, even though the client tries to send one.
  service_.push_call_start("ghost", OstraneReply::end_call(kGrpcUnknown, "no topic ghost"));
  OstraneStream refused(channel(), "ghost");
  EXPECT_FALSE(refused.exchange(batch_of({"x"}, "ghost")));
  const grpc::Status status = refused.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "no topic ghost");
  EXPECT_TRUE(service_.batches().empty());

  EXPECT_EQ(one_exchange("ghost"), std::vector<int>{kAckAccepted});  // the push was used up
  // Calls are numbered as they open and the refused one counts, so the accepted call has index 1.
  ASSERT_TRUE(service_.wait_for_call_end(1));
  EXPECT_EQ(service_.calls()[0].end, OstraneCallEnd::kStatus);
}

TEST_F(OstraneServiceTest, AScriptedShutdownStopsTheServiceInMidStreamAndItRestartsOnItsPort) {
  const int port = service_.port();
  service_.set_default_reply(OstraneReply::ack(kAckFailed));  // kept across the restart
  service_.push_reply(OstraneReply::shutdown());
  service_.push_reply(OstraneReply::end_call(kGrpcUnknown, "never used"));  // dropped by it

  OstraneStream stream(channel(), "alarms");
  EXPECT_FALSE(stream.exchange(batch_of({"x"}, "alarms")));
  EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  // The client can learn that its connection is gone while the service is still shutting down, so
  // the test waits for the stop to complete before it starts the service again.
  ASSERT_TRUE(service_.wait_stopped()) << service_.describe();
  EXPECT_EQ(service_.batches().at(0).reply, "shutdown");
  EXPECT_EQ(service_.calls().at(0).end, OstraneCallEnd::kShutdown);

  service_.start();
  EXPECT_EQ(service_.port(), port);
  // This one status shows two things: the default survived the restart, and the queued end_call
  // was dropped, since otherwise the result would be nullopt. The channel made before the shutdown
  // still works because the port is the same.
  EXPECT_EQ(one_exchange("alarms"), std::vector<int>{kAckFailed});
  const std::vector<OstraneCall> calls = service_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Runs are numbered from 1, and calls of earlier runs stay in the record after a restart.
  EXPECT_EQ(calls[0].run, 1);
  EXPECT_EQ(calls[1].run, 2);
}

TEST_F(OstraneServiceTest, StopEndsAHeldCallAtOnceAndKillLeavesItOpen) {
  for (bool orderly : {true, false}) {
    service_.push_reply(OstraneReply::no_reply());
    OstraneStream stream(channel(), "alarms");
    ASSERT_TRUE(stream.write(batch_of({"x"}, "alarms")));
    // The count covers all batches so far, including those from before a restart, so the second
    // round waits for 2.
    ASSERT_TRUE(service_.wait_for_batches(orderly ? 1 : 2)) << service_.describe();
    // The held call would not end by itself, so neither way of stopping may wait for it to finish.
    must_finish([&] { orderly ? service_.stop() : service_.kill(); });
    EXPECT_FALSE(service_.running());
    EXPECT_FALSE(stream.read());
    EXPECT_EQ(stream.finish().error_code(), grpc::StatusCode::UNAVAILABLE);
    const size_t index = orderly ? 0 : 1;
    // After a kill the call stays recorded as open, so waiting for its end would fail in the
    // second round.
    if (orderly) {
      ASSERT_TRUE(service_.wait_for_call_end(index));
    }
    EXPECT_EQ(service_.calls().at(index).end,
              orderly ? OstraneCallEnd::kShutdown : OstraneCallEnd::kOpen);
    service_.start();
  }
}

// A listening socket on a loopback port, closed on destruction.
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The descriptor is tested first, so bind and listen are not tried on a socket that could not
    // be made.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
  }
  ~HeldPort() { release(); }
  // Setting the descriptor to -1 makes a second release do nothing. The destructor calls it again
  // after an explicit release, and closing the same number twice could hit a descriptor opened in
  // between.
  void release() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

TEST(OstraneServicePortTest, ARestartWaitsUntilItsPortIsFreeAgain) {
  OstraneService service(OstraneServiceOptions{false});
  const int port = service.port();
  // Stopping frees the port, so that HeldPort can take it before the restart.
  service.stop();
  HeldPort held(port);
  // start() keeps this thread busy until the port is free, so the release has to come from another
  // one. Waiting for "cannot bind" in the log makes sure that start() has met the occupied port at
  // least once.
  std::thread releaser([&] {
    wait_until([&] { return service.log().find("cannot bind") != std::string::npos; });
    held.release();
  });
  // The expectation catches an exception instead of leaving the test, so the join below is
  // reached; destroying a thread that was not joined would terminate the program.
  EXPECT_NO_THROW(service.start());
  releaser.join();
  EXPECT_EQ(service.port(), port);
  EXPECT_TRUE(service.running());
}

// With TLS off, channel() in the base fixture picks insecure credentials, so one_exchange works
// here unchanged.
class OstranePlaintextServiceTest : public OstraneServiceTest {
 protected:
  OstranePlaintextServiceTest() : OstraneServiceTest(OstraneServiceOptions{false}) {}
};

TEST_F(OstranePlaintextServiceTest, ServesAnInsecureChannelAtItsBareAddress) {
  EXPECT_EQ(service_.address(), service_.target());
  EXPECT_EQ(one_exchange("alarms"), std::vector<int>{kAckAccepted});
  EXPECT_EQ(service_.message_count(), 1u);
}

TEST(OstraneServiceRecordingTest, LighterModesKeepCountsAndIdsWithoutBodies) {
  for (OstraneRecording mode : {OstraneRecording::kIds, OstraneRecording::kCounts}) {
    OstraneServiceOptions options;
    options.tls = false;
    options.recording = mode;
    OstraneService service(options);
    auto channel = grpc::CreateChannel(service.target(), grpc::InsecureChannelCredentials());
    OstraneStream stream(channel, "bulk");
    ASSERT_TRUE(stream.exchange(batch_of({"a", "b", "c"}, "bulk")));
    // A batch without messages is answered and recorded like any other, which gives the zero count
    // and empty ids checked below.
    ASSERT_TRUE(stream.exchange(ostrane::Messages()));
    ASSERT_TRUE(stream.finish().ok());

    const std::vector<OstraneBatch> batches = service.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].count, 3u);
    EXPECT_GT(batches[0].bytes, 0u);
    EXPECT_TRUE(batches[0].messages.empty());
    // The first and last id are kept in both modes; only kIds also keeps the full list.
    EXPECT_EQ(batches[0].first_id, "m0");
    EXPECT_EQ(batches[0].last_id, "m2");
    if (mode == OstraneRecording::kIds) {
      EXPECT_THAT(batches[0].ids, ElementsAre("m0", "m1", "m2"));
    } else {
      EXPECT_TRUE(batches[0].ids.empty());
    }
    EXPECT_EQ(batches[1].count, 0u);
    EXPECT_EQ(batches[1].first_id, "");
    // The total is 3 from the first batch plus 0 from the empty one.
    EXPECT_EQ(service.message_count("bulk"), 3u);
  }
}

}  // namespace
}  // namespace vttest
