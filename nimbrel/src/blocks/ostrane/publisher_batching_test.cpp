// The publisher's batching and its stop, with no service to publish to: every
// batch stays on disk, where the test reads it back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrane_publisher.h"
#include "publisher_test_support.h"

namespace {

using ostrane_test::CapturedLog;
using ostrane_test::json;
using std::chrono::milliseconds;

class PublisherBatchingTest : public ::testing::Test {
 protected:
  vttest::TempDir dir;
  CapturedLog log{dir};
  // Nothing listens there: every publish fails and the batches stay queued.
  std::string target = "grpcs://127.0.0.1:" + std::to_string(vttest::pick_free_tcp_port());

  PublisherBatchingTest() { vttest::write_file(dir.file("token"), "secret-token\n"); }

  json config(const std::vector<std::string>& topics = {"alpha"}) {
    return ostrane_test::publisher_config(target, dir.file("queues"), dir.file("token"), topics);
  }
  std::unique_ptr<OstranePublisher> start(const json& config) {
    return std::make_unique<OstranePublisher>(config, log.handle());
  }
  void stop(std::unique_ptr<OstranePublisher>& publisher) {
    vttest::must_finish([&] { publisher.reset(); }, milliseconds(5000));
  }
  std::string queue(const std::string& topic) { return dir.file("queues/" + topic); }
};

// Size-limit flushes on the caller's thread and cadence flushes on the batch
// queuer race each other; the disk must still hold the messages in order.
TEST_F(PublisherBatchingTest, BatchesReachTheDiskInTheOrderOfTheirMessages) {
  auto publisher = start(config({"alpha", "beta"}));
  std::vector<std::string> sent;
  for (int i = 0; i < 3000; ++i) {
    // Big enough to fill a batch every few hundred messages.
    std::string payload = std::to_string(i) + ":" + std::string(2000 + (i % 7) * 300, 'p');
    publisher->handle_data(payload, "alpha", "key", "topic");
    publisher->handle_data("b" + std::to_string(i), "beta", "key", "topic");
    sent.push_back(std::move(payload));
    if (i % 500 == 0) std::this_thread::sleep_for(milliseconds(120));  // let the cadence fire
  }
  stop(publisher);

  const auto batches = ostrane_test::take_queued_batches(queue("alpha"));
  std::vector<std::string> stored;
  for (const auto& batch : batches) {
    EXPECT_GT(batch.msg_size(), 0) << "an empty batch was queued";
    // Payload-only test before each message: at most the last message's
    // framing over the limit.
    EXPECT_LE(batch.ByteSizeLong(), ostrane::kMaxOstraneRequestSize + 200);
    for (const auto& message : batch.msg()) stored.push_back(message.body());
  }
  EXPECT_GT(batches.size(), 5u);
  EXPECT_EQ(stored, sent);
  EXPECT_EQ(ostrane_test::take_queued_bodies(queue("beta")).size(), 3000u);
}

// A stop puts what the open batches hold on disk, even long before the next
// cadence.
TEST_F(PublisherBatchingTest, StopQueuesTheOpenBatches) {
  json slow = config();
  slow["batch_cadence"] = 3600000;
  auto publisher = start(slow);
  ASSERT_TRUE(log.wait_for("Starting Batch Queuer thread..."));
  // The queuer's first cycle runs at start; wait until it is asleep.
  std::this_thread::sleep_for(milliseconds(50));
  publisher->handle_data("one", "alpha", "key", "topic");
  publisher->handle_data("two", "alpha", "key", "topic");
  stop(publisher);
  EXPECT_EQ(ostrane_test::take_queued_bodies(queue("alpha")),
            (std::vector<std::string>{"one", "two"}));
}

TEST_F(PublisherBatchingTest, PayloadThatCannotFitAnEmptyBatchIsDroppedWithAnErrorLine) {
  auto publisher = start(config());
  publisher->handle_data("before", "alpha", "key", "topic");
  publisher->handle_data(std::string(ostrane::kMaxOstraneRequestSize + 1, 'x'), "alpha", "key",
                         "topic");
  publisher->handle_data(std::string(ostrane::kMaxOstraneRequestSize, 'y'), "alpha", "key",
                         "topic");
  publisher->handle_data("after", "alpha", "key", "topic");
  stop(publisher);

  EXPECT_EQ(log.count("Message of 1048577 bytes for Ostrane topic \"alpha\" is larger than the "
                      "batch limit of 1048576 bytes. It is dropped"),
            1u)
      << log.text();
  const auto bodies = ostrane_test::take_queued_bodies(queue("alpha"));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "before");
  EXPECT_EQ(bodies[1].size(), ostrane::kMaxOstraneRequestSize);
  EXPECT_EQ(bodies[2], "after");
}

TEST_F(PublisherBatchingTest, MessagesForATopicNotPublishedToAreIgnoredWithOneWarning) {
  auto publisher = start(config());
  for (int i = 0; i < 1000; ++i) publisher->handle_data("lost", "gamma", "key", "topic");
  publisher->handle_data("kept", "alpha", "key", "topic");
  stop(publisher);
  // The first is warned at once; the others wait for the next report.
  EXPECT_EQ(log.count("[warning] Ostrane topic \"gamma\" not included in list of topics to publish "
                      "to. Ignoring message"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("Ignoring message"), 1u);
  EXPECT_EQ(ostrane_test::take_queued_bodies(queue("alpha")), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(vttest::path_exists(queue("gamma")));
}

TEST_F(PublisherBatchingTest, DiskBudgetIsSharedByTheFirstTenTopics) {
  std::vector<std::string> topics;
  for (int i = 0; i < 12; ++i) topics.push_back("t" + std::to_string(100 + i));
  json many = config(topics);
  many["cache_size"] = 1000000;
  auto publisher = start(many);
  stop(publisher);
  EXPECT_EQ(log.count("More than 10 Ostrane topics specified in \"topic_map\" field. Some will be "
                      "ignored"),
            1u);
  EXPECT_EQ(log.count("2 Ostrane topics ignored: \"t110\", \"t111\""), 1u) << log.text();
  EXPECT_TRUE(vttest::path_exists(queue("t109")));
  EXPECT_FALSE(vttest::path_exists(queue("t110")));
}

TEST_F(PublisherBatchingTest, ThousandsOfIgnoredTopicsAreNamedInOneLine) {
  std::vector<std::string> topics;
  for (int i = 0; i < 5000; ++i) topics.push_back("t" + std::to_string(1000 + i));
  auto publisher = start(config(topics));
  stop(publisher);
  EXPECT_EQ(log.count("4990 Ostrane topics ignored: \"t1010\", \"t1011\", \"t1012\", \"t1013\", "
                      "\"t1014\" and 4985 more"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("ignored"), 2u);  // and the more-than-10 warning
}

TEST_F(PublisherBatchingTest, OneIgnoredTopicKeepsItsOwnLine) {
  std::vector<std::string> topics;
  for (int i = 0; i < 11; ++i) topics.push_back("t" + std::to_string(100 + i));
  auto publisher = start(config(topics));
  stop(publisher);
  EXPECT_EQ(log.count("Ostrane topic \"t110\" ignored"), 1u) << log.text();
}

TEST_F(PublisherBatchingTest, FullQueueDropsTheBatchAndMakesThePublisherUnhealthy) {
  json tiny = config();
  tiny["cache_size"] = 2 * 600;  // one topic: a queue of 600 bytes
  auto publisher = start(tiny);
  EXPECT_TRUE(publisher->healthy());
  publisher->handle_data(std::string(1000, 'x'), "alpha", "key", "topic");
  ASSERT_TRUE(
      log.wait_for("Disk backed queue for Ostrane topic \"alpha\" is full. A batch with 1 "
                   "messages will be lost"))
      << log.text();
  EXPECT_TRUE(vttest::wait_until([&] { return !publisher->healthy(); }));
  // A cycle with nothing to hand over makes it healthy again, as far as the
  // batches go; the queue thread has nothing to fail on.
  EXPECT_TRUE(vttest::wait_until([&] { return publisher->healthy(); }));
  stop(publisher);
}

// With records on disk and no service, the queue thread backs off ever
// longer; a stop in the middle of a back-off returns at once.
TEST_F(PublisherBatchingTest, StopDuringTheAllTopicsBackOffIsPrompt) {
  auto publisher = start(config());
  publisher->handle_data("waiting", "alpha", "key", "topic");
  ASSERT_TRUE(log.wait_for("Retrying with backoff", 2)) << log.text();
  const auto started = std::chrono::steady_clock::now();
  stop(publisher);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1500));
  EXPECT_EQ(ostrane_test::take_queued_bodies(queue("alpha")),
            (std::vector<std::string>{"waiting"}));
}

// A socket on loopback that listens and never accepts: a connection completes
// in the kernel's backlog, and a TLS handshake over it waits for an answer
// that never comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("silent listener: no socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string target() const { return "grpcs://127.0.0.1:" + std::to_string(port_); }
  // True once a connection waits to be accepted.
  bool connected() const {
    pollfd pending = {fd_, POLLIN, 0};
    return poll(&pending, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The queue thread opens a stream while the TLS handshake hangs, with the
// acknowledgement time-out far away: only the stop ends that wait, at once,
// and the batch stays on disk for the next run.
TEST_F(PublisherBatchingTest, StopWhileAStreamWaitsForItsConnectionIsPromptAndKeepsTheBatch) {
  SilentListener silent;
  json settings = config();
  settings["transport_addr"] = silent.target();
  settings["ack_timeout"] = 600000;
  auto publisher = start(settings);
  publisher->handle_data("held", "alpha", "key", "topic");
  ASSERT_TRUE(log.wait_for("Creating stream for Ostrane topic: \"alpha\"")) << log.text();
  ASSERT_TRUE(vttest::wait_until([&] { return silent.connected(); })) << log.text();
  const auto started = std::chrono::steady_clock::now();
  stop(publisher);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1500));
  EXPECT_EQ(ostrane_test::take_queued_bodies(queue("alpha")), (std::vector<std::string>{"held"}));
}

struct TokenCase {
  const char* name;
  const char* content;  // null: no file
  const char* line;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenFileTest : public PublisherBatchingTest,
                      public ::testing::WithParamInterface<TokenCase> {};

// A token that cannot be used opens no stream; the error names the file and
// never the token, and the retries are paced.
TEST_P(TokenFileTest, UnusableTokenOpensNoStream) {
  const TokenCase& c = GetParam();
  const std::string token_file = dir.file("token-" + std::string(c.name));
  if (c.content != nullptr) vttest::write_file(token_file, c.content);
  json settings = config();
  settings["token_file"] = token_file;
  auto publisher = start(settings);
  publisher->handle_data("x", "alpha", "key", "topic");
  const std::string expected = std::string(c.line) + " \"" + token_file + "\"";
  ASSERT_TRUE(log.wait_for(expected)) << log.text();
  ASSERT_TRUE(log.wait_for("No token. Cannot create stream for Ostrane topic \"alpha\""));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_LE(log.count(expected), 3u) << log.text();
  stop(publisher);
  EXPECT_EQ(log.count("Creating stream"), log.count("No token")) << log.text();
  EXPECT_EQ(log.count("bad\x01token"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenFileTest,
    ::testing::Values(TokenCase{"missing", nullptr, "Access token file"},
                      TokenCase{"blank", "  \n\t\n", "Access token not in file"},
                      TokenCase{"control", "  bad\x01token rest\n", "Access token in file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
