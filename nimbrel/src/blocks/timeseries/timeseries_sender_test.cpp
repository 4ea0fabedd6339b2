// The batching sender against a scripted client: batching, the disk queue,
// retry classes and the per-tag fallback, back-off, health, stop and flush.

#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/metrics/metrics.h>

#include "testing/scripted_client.h"
#include "testing/zeb_test_support.h"
#include "timeseries_sender_disk.h"
#include "timeseries_sender_fast.h"
#include "util/ConnBackoff/conn_backoff.h"
#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using tstest::ScriptedClient;

// A one-tag message with one datapoint.
std::string tag_message(const std::string& name, long long timestamp, int value = 1) {
  // The JSON library turns a brace list of pairs that all start with a string into an object and
  // other lists into an array. So `body` is an array of one tag and `datapoints` an array of one
  // [timestamp, value] pair.
  return json{{"messageId", 1}, {"body", {{{"name", name}, {"datapoints", {{timestamp, value}}}}}}}
      .dump();
}

// Every (name, timestamp) in the uploads, over every tag and datapoint.
std::vector<std::string> datapoints_of(const std::vector<std::string>& uploads) {
  // Keeps the order of the uploads, then of the tags and datapoints in each. A batch uploaded
  // twice is listed twice, so comparing the whole list also catches repeats.
  std::vector<std::string> found;
  for (const std::string& upload : uploads) {
    const json batch = json::parse(upload);
    for (const json& tag : batch["body"]) {
      for (const json& datapoint : tag["datapoints"]) {
        // A tag "a" with the datapoint [1,5] gives "a@1": the value is left out.
        found.push_back(tag["name"].get<std::string>() + "@" + datapoint[0].dump());
      }
    }
  }
  return found;
}

// A tag of about 10 KB, so that some 30 fill a batch.
std::string padded_tag_message(const std::string& name, long long timestamp) {
  // In a batch such a tag takes about 10060 bytes. Thirty make some 302000 bytes and fit the limit
  // of 307200; the 31st would bring it to about 312000 and so closes the batch.
  json message = json::parse(tag_message(name, timestamp));
  message["body"][0]["attributes"] = {{"pad", std::string(10000, 'p')}};
  return message.dump();
}

// Back-offs of a fixed length once a send failed: far longer than any test,
// or short enough that retries come at once.
template <int32_t kMs>
class FixedBackoff : public ConnBackoff {
 public:
  // Replaces the growing delay by a constant: ten minutes for LongBackoff, so that a retry seen in
  // a test must have been forced, and a tenth of a second for ShortBackoff.
  void update_backoff() override { backoff_ms = kMs; }
};
using LongBackoff = FixedBackoff<600000>;
using ShortBackoff = FixedBackoff<100>;

// Exposes the disk queue, its fill and the timer's share of health.
template <typename Sender>
class Inspectable : public Sender {
 public:
  using Sender::Sender;
  using TimeSeriesSenderAbstract::push_batch_to_disk_queue;
  // The base depends on a template parameter, so its members are found only through `this->`.
  size_t queued_bytes() { return this->disk_queue_->get_size(); }
  bool timer_healthy() const { return this->timer_healthy_; }
  // Call between make() and start(): the forwarder made by start() takes the back-off that is in
  // use then.
  void use_backoff(std::unique_ptr<ConnBackoff> backoff) { this->backoff_ = std::move(backoff); }
};
using DiskSender = Inspectable<TimeSeriesSenderDisk>;
using FastSender = Inspectable<TimeSeriesSenderFast>;

// Runs one sender at a time against a scripted client, in a store directory that lasts for the
// whole test. A shut_down() followed by a second start() therefore acts as a restart of the block,
// with the backlog of the first run still on disk.
class SenderTest : public testing::Test {
 protected:
  // The log handle is looked up by the capture's name, which works because capture_ is declared
  // before log_ and so is built first.
  SenderTest() : log_(vtlog::get_log_safe(capture_.name())) {}
  // Ends a sender that the test left running while the members it refers to still exist.
  ~SenderTest() override { shut_down(); }

  // The disk queue gets half of max_store_size: 400 gives a queue of 200 bytes, 2000000 one of
  // 1000000. The interval defaults to one second; tests that must not see the timer pass an hour.
  json store_forward(long long max_store_size = 1000000, long long interval_ms = 1000) const {
    return {{"max_store_size", max_store_size},
            {"max_store_size_units", "B"},
            {"max_batch_interval", interval_ms}};
  }

  template <typename Sender = DiskSender>
  Sender& start(json sf = json(), ScriptedClient* client = nullptr) {
    // A test that has to change the sender or the client before any thread runs calls make() and
    // starts the sender itself.
    Sender& sender = make<Sender>(std::move(sf), client);
    sender.start();
    return sender;
  }

  // Constructed, threads not started.
  template <typename Sender = DiskSender>
  Sender& make(json sf = json(), ScriptedClient* client = nullptr) {
    // A default-constructed json is null and stands for the default settings.
    if (sf.is_null()) sf = store_forward();
    quit_ = false;
    // A restarted block has a client of its own, not yet interrupted.
    if (client == nullptr) client = &client_;
    // Undoes the interrupt() of an earlier shut_down(), so that one client can serve both runs and
    // keep the uploads of both in its list.
    client->resume();
    tsblock::SenderSettings settings =
        tsblock::read_sender_settings("ts", sf, dir_.file("sf"), true, log_);
    // Without this the sender would count in its own metrics, and counted() would not see its
    // messages.
    settings.metrics = &metrics_;
    auto sender = std::make_unique<Sender>("ts", client, quit_, log_, level_, std::move(settings));
    Sender& ref = *sender;
    // The concrete type is lost once sender_ holds the base pointer, so its queued_bytes() is kept
    // as a function. The capture refers to the sender object, not to the local name, and stays
    // valid until shut_down() deletes the sender.
    queued_ = [&ref] { return ref.queued_bytes(); };
    sender_ = std::move(sender);
    return ref;
  }

  // What the block does as its quit flag is set.
  void quit(ScriptedClient& client) {
    // The flag comes first, so that an upload ended by the client's interrupt finds the sender
    // quitting already. The threads still run afterwards; stop() or shut_down() has to follow.
    quit_ = true;
    client.interrupt();
    sender_->interrupt();
  }

  // The block's stop: quit flag, threads, (client freed), flush, delete.
  void shut_down() {
    // Makes a second call harmless, such as the destructor's after a test that shut the sender
    // down itself.
    if (!sender_) return;
    quit_ = true;
    client_.interrupt();
    vttest::must_finish([&] {
      // The flush follows the stop because only then has no sender thread a batch in hand that
      // could still fail and need the queue.
      sender_->stop();
      sender_->flush_to_disk();
      sender_.reset();
    });
    // The function refers to the deleted sender, so queued_bytes() must not be called until the
    // next make().
    queued_ = nullptr;
  }

  // The message is handled on the calling thread. Drops, counters and a batch closed because it is
  // full can be checked on return; what the timer or the disk-queue thread does has to be waited
  // for.
  void receive(const std::string& payload) {
    sender_->sub_callback(nullptr, "topic", tstest::make_record(payload));
  }

  // Bytes in the disk queue, through the running sender's own queue.
  size_t queued_bytes() { return queued_(); }

  // The value of the block's series `name`, with `more_labels` after its
  // own, as the registry shows it; nullopt when it is not shown.
  std::optional<double> counted(const std::string& name, const std::string& more_labels = "") {
    const std::string text = registry_.render();
    // The leading line break ties the match to the start of a line and the closing brace to the
    // complete label set. A rejection counter is thus found only when its reason label is given
    // too.
    const std::string series =
        "\n" + name + "{block=\"ts\",type=\"TIMESERIES\"" + more_labels + "} ";
    const size_t at = text.find(series);
    // Nullopt differs from zero, so a check for 0 also proves that the series is shown.
    if (at == std::string::npos) return std::nullopt;
    return std::stod(text.substr(at + series.size()));
  }

  // Members are built in this order and destroyed in reverse. What the sender holds by reference
  // (log, level, quit flag, client, counters) stands before sender_ and outlives it.
  zebtest::LogCapture capture_;
  vtlog::LogHandle log_;
  int level_ = vtlog::kLevelDebug;
  std::atomic<bool> quit_{false};
  vttest::TempDir dir_;
  ScriptedClient client_;
  // The block's counters, in a registry of the test's own; they outlive
  // every sender of the test.
  vtr::metrics::Registry registry_;
  vtr::metrics::BlockMetrics metrics_{vtr::metrics::block_labels("ts", "TIMESERIES"), registry_};
  std::unique_ptr<TimeSeriesSenderAbstract> sender_;
  std::function<size_t()> queued_;
};

// Both messages for "a" end up in one tag with the datapoints [1,1] and [3,1], placed where "a"
// first appeared. The messageId of the messages gives way to the batch's own.
TEST_F(SenderTest, TimerClosesTheBatchWithMergedTagsIntoOneUpload) {
  start();
  receive(tag_message("a", 1));
  receive(tag_message("b", 2));
  receive(tag_message("a", 3));
  ASSERT_TRUE(client_.wait_for_sets(1)) << capture_.text();
  const auto uploads = client_.sets();
  EXPECT_EQ(
      uploads[0],
      R"({"body":[{"datapoints":[[1,1],[3,1]],"name":"a"},{"datapoints":[[2,1]],"name":"b"}],)"
      R"("messageId":"nimbrel-batch"})");
  EXPECT_EQ(client_.refs()[0], "timeseriessender");
  // The client records the upload before the sender has seen its status, so health is polled
  // rather than read once.
  ASSERT_TRUE(vttest::wait_until([&] { return sender_->healthy(); }));
}

// A service that takes the upload just as the block's stop begins.
class TakesItAsTheStopBegins : public tstest::ScriptedClient {
 public:
  // Takes the very flag the sender reads, not a copy of it.
  explicit TakesItAsTheStopBegins(std::atomic<bool>& quit) : quit_(quit) {}
  zeb::Status set(const char* node_ref, char* data, std::size_t len) override {
    // The upload is recorded before the flag is set. The sender then gets a success while it is
    // already quitting, which is the overlap under test.
    const zeb::Status status = ScriptedClient::set(node_ref, data, len);
    quit_ = true;
    return status;
  }

 private:
  std::atomic<bool>& quit_;
};

// The service has it: it leaves the queue, and a restart does not send it again.
TEST_F(SenderTest, UploadTakenAsTheStopBeginsLeavesTheQueue) {
  // Building the client does not touch the flag; make() clears it, and the first upload sets it
  // again.
  TakesItAsTheStopBegins client(quit_);
  start(store_forward(1000000, 100), &client);
  receive(tag_message("a", 1));
  ASSERT_TRUE(client.wait_for_sets(1)) << capture_.text();
  // Were the success ignored because of the quit, the record would stay in the queue and go out a
  // second time after a restart.
  EXPECT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; })) << capture_.text();
}

// With the timer an hour away, batches close only because they are full. The 70 tags make two
// batches of 30, closed by the 31st and the 61st message, and an open one of 10.
TEST_F(SenderTest, BatchClosesBeforeAMessageWouldPassTheLimit) {
  start(store_forward(4000000, 3600000));
  ASSERT_EQ(sender_->get_max_batch_size(), 307200u);
  // Tags of about 10 KB: some 30 to a batch.
  std::vector<std::string> sent;
  for (int i = 0; i < 70; ++i) {
    json message = json::parse(tag_message("tag" + std::to_string(i), i));
    message["body"][0]["attributes"] = {{"pad", std::string(10000, 'p')}};
    receive(message.dump());
    sent.push_back("tag" + std::to_string(i) + "@" + std::to_string(i));
  }
  // Two full batches go to the disk queue as they close; the third stays
  // open until the stop puts it there too.
  ASSERT_TRUE(client_.wait_for_sets(2)) << capture_.text();
  shut_down();
  // The same client is used again, so its list holds the two uploads of the first run and the one
  // of the second.
  start(store_forward(4000000, 3600000));
  ASSERT_TRUE(vttest::wait_until([&] { return datapoints_of(client_.sets()).size() == 70; }));
  const auto uploads = client_.sets();
  ASSERT_EQ(uploads.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_LE(uploads[i].size(), 307200u);
    // One more tag of about 10060 bytes would not have fitted: a batch closes no earlier than it
    // must.
    EXPECT_GT(uploads[i].size(), 307200u - 10100u);
  }
  // The exact comparison proves that no tag was lost, repeated or moved, across two closings and a
  // restart.
  EXPECT_EQ(datapoints_of(uploads), sent);
}

// The tag with a name of 250 characters would not fit even an empty batch, so closing the open one
// for it would gain nothing. The tag "small" stays in the batch and goes out with the timer.
TEST_F(SenderTest, MessageThatFitsNoBatchIsDroppedAndTheOpenBatchKept) {
  start(store_forward(432, 1000));
  receive(tag_message("small", 1));
  receive(tag_message(std::string(250, 'x'), 2));
  EXPECT_TRUE(capture_.contains("Data is too big to batch. Throwing out")) << capture_.text();
  ASSERT_TRUE(client_.wait_for_sets(1));
  EXPECT_EQ(datapoints_of(client_.sets()), std::vector<std::string>{"small@1"});
}

TEST_F(SenderTest, BadMessagesAreDroppedAndTheSenderStaysHealthy) {
  start();
  // Balanced brackets, so it is the depth of 200 and not the syntax that makes this text unusable.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const std::vector<std::string> bad = {
      "not json",
      "",
      deep,
      R"({"body":[{"name":"t","datapoints":[[1,2]]}]})",  // no messageId
      R"({"messageId":1,"body":[{"name":"t","datapoints":[[-1,2]]}]})",
      R"({"messageId":1,"body":[{"name":"t","datapoints":{"a":[1,2]}}]})",
      R"({"messageId":1,"body":[{"name":"t","datapoints":[],"attributes":[1]}]})",
      R"({"messageId":1,"body":{"name":"t"}})",
      "{\"messageId\":1,\"body\":[{\"name\":\"\xff\",\"datapoints\":[]}]}",
  };
  for (const std::string& payload : bad) receive(payload);
  // Spaces alone are no JSON either, yet the line speaks of the size: the length is judged before
  // the text is parsed.
  receive(std::string(512001, ' '));
  EXPECT_TRUE(capture_.contains("Data is too big to send to Time Series. Throwing out"));
  receive(tag_message("good", 7));
  ASSERT_TRUE(client_.wait_for_sets(1)) << capture_.text();
  // Exact equality shows that none of the bad messages left a part of itself in the open batch.
  EXPECT_EQ(datapoints_of(client_.sets()), std::vector<std::string>{"good@7"});
  // Bad input is the publisher's doing and does not count against the sender's health.
  EXPECT_TRUE(sender_->healthy());
}

// Covers a callback without a record and a record whose pointers are all null with length 0.
// Neither may crash the sender or lower its health.
TEST_F(SenderTest, NullAndEmptyRecordsAreHandled) {
  start();
  sender_->sub_callback(nullptr, nullptr, nullptr);
  sender_->sub_callback(nullptr, nullptr, new zeb::_Msg{nullptr, nullptr, nullptr, 0});
  EXPECT_TRUE(sender_->healthy());
}

// ---- the block's counters ---------------------------------------------------

TEST_F(SenderTest, EachMessageIsCountedAsAcceptedOrRejectedByReason) {
  // A batch limit of 432 bytes: "big-tag" fits no batch.
  make(store_forward(432, 3600000));
  // This is well-formed JSON, so its depth counts as invalid_timeseries and not as not_json.
  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  const struct {
    std::string payload;
    const char* outcome;  // "accepted", or the rejection's reason label
  } cases[] = {
      {tag_message("a", 1), "accepted"},
      {tag_message("b", 2), "accepted"},
      // A shape the one-pass reader leaves to the full path.
      {R"({"messageId":1,"body":[{"name":"c","datapoints":[[3,1]],"attributes":{"k":1.5}}]})",
       "accepted"},
      {"not json", "not_json"},
      {"", "not_json"},
      {"{\"messageId\":\"\xff\"}", "not_json"},
      {too_deep, "invalid_timeseries"},
      {R"({"messageId":1,"body":{"name":"t"}})", "invalid_timeseries"},
      {R"({"body":[{"name":"t","datapoints":[[1,2]]}]})", "invalid_timeseries"},
      {std::string(512001, ' '), "too_big"},
      {tag_message(std::string(250, 'x'), 4), "too_big"},
  };
  // A missing key starts at 0. The cases below add up to 3 accepted, 3 not_json, 3
  // invalid_timeseries and 2 too_big.
  std::map<std::string, double> expected;
  for (const auto& c : cases) {
    receive(c.payload);
    ++expected[c.outcome];
  }
  // All 11 messages count as received, the dropped ones too, so received equals accepted plus
  // rejected.
  EXPECT_EQ(counted("vantrel_messages_received_total"), std::size(cases));
  EXPECT_EQ(counted("vantrel_messages_accepted_total"), expected["accepted"]);
  for (const char* reason : {"not_json", "invalid_timeseries", "too_big"}) {
    EXPECT_EQ(counted("vantrel_messages_rejected_total", std::string(",reason=\"") + reason + "\""),
              expected[reason])
        << reason;
  }
  // Nothing closed a batch yet.
  EXPECT_EQ(counted("vantrel_batches_closed_total"), 0);
}

// The sender is not started, so the test's own calls of timer_callback() are the only ticks and
// the counts are exact.
TEST_F(SenderTest, BatchesClosedAreCountedWhenFullAndByTheTimerButNotOnAnEmptyTick) {
  // Tags of about 10 KB: the 31st closes the first batch.
  DiskSender& sender = make(store_forward(4000000, 3600000));
  // Messages 1 to 30 fill the first batch and message 31 closes it; the other ten stay in the open
  // batch for the first tick.
  for (int i = 0; i < 40; ++i) receive(padded_tag_message("tag" + std::to_string(i), i));
  EXPECT_EQ(counted("vantrel_batches_closed_total"), 1);
  sender.timer_callback();
  EXPECT_EQ(counted("vantrel_batches_closed_total"), 2);
  sender.timer_callback();
  // The second tick finds an empty batch, which is not a closed one.
  EXPECT_EQ(counted("vantrel_batches_closed_total"), 2);
  EXPECT_EQ(counted("vantrel_messages_accepted_total"), 40);
}

// Leaves settings.metrics unset, so the sender counts in its own metrics. The fixture's series are
// registered all the same, which is why 0 is expected and not nullopt.
TEST_F(SenderTest, CountersOfADefaultSenderGoNowhere) {
  tsblock::SenderSettings settings =
      tsblock::read_sender_settings("ts", store_forward(), dir_.file("own"), true, log_);
  TimeSeriesSenderDisk sender("ts", &client_, quit_, log_, level_, std::move(settings));
  sender.sub_callback(nullptr, "topic", tstest::make_record(tag_message("a", 1)));
  EXPECT_EQ(counted("vantrel_messages_received_total"), 0);
  sender.stop();
}

// ---- payloads that are not time-series data --------------------------------

struct InvalidCase {
  // Becomes part of the test's name, so it may hold only letters and digits and must be unique in
  // the list.
  const char* name;
  // A std::string keeps a NUL byte that a C string would end at.
  std::string payload;
  // The text the warning shows in brackets after "Throwing out".
  const char* reason;
};

// GoogleTest calls this to show the parameter; without it a failure would print the struct as raw
// bytes.
void PrintTo(const InvalidCase& c, std::ostream* out) { *out << c.name; }

class InvalidPayloadTest : public SenderTest, public testing::WithParamInterface<InvalidCase> {
 protected:
  // The operator's view: debug lines are off.
  InvalidPayloadTest() {
    // The level is set in two places: the sender reads level_ through a reference, and the logger
    // filters by its own. Both are set before make() builds the sender.
    level_ = vtlog::kLevelInfo;
    spdlog::get(capture_.name())->set_level(spdlog::level::info);
  }
};

// Sends the same bad payload twice in quick succession: the first is told at once, the second
// waits for the next report.
TEST_P(InvalidPayloadTest, DropIsWarnedAtInfoAndRepeatsWait) {
  make();
  receive(GetParam().payload);
  receive(GetParam().payload);
  const std::string warning =
      std::string("Data is not valid Time Series format. Throwing out (") + GetParam().reason + ")";
  EXPECT_EQ(capture_.count(warning), 1u) << capture_.text();
  // The repeat is counted for the next report, not logged.
  const auto lines = capture_.messages();
  // Searches for the words shared by the drop lines, so a repeat logged with another reason or
  // wording would be caught as well.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Throwing out") != std::string::npos;
                          }),
            1)
      << capture_.text();
  EXPECT_TRUE(sender_->healthy());
}

// The number 1e400 follows the JSON grammar but overflows a double, which the parser reports as an
// error; it therefore shares the reason of broken text. The depth case uses 100 levels, half of
// those used above.
INSTANTIATE_TEST_SUITE_P(
    Payloads, InvalidPayloadTest,
    testing::Values(InvalidCase{"Empty", "", "not valid JSON"},
                    InvalidCase{"Nul", std::string(1, '\0'), "not valid JSON"},
                    InvalidCase{"InvalidUtf8", "{\"messageId\":\"\xff\"}", "not valid JSON"},
                    InvalidCase{"NumberOutOfRange", "1e400", "not valid JSON"},
                    InvalidCase{"Text", "not json", "not valid JSON"},
                    InvalidCase{"TooDeep", std::string(100, '[') + std::string(100, ']'),
                                "nested too deeply"},
                    InvalidCase{"NotTimeSeries", R"({"messageId":1,"body":{"name":"t"}})",
                                "not in the Time Series format"}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return info.param.name; });

// ---- statuses ---------------------------------------------------------------

struct ClassCase {
  int status;
  int send_class;
};

void PrintTo(const ClassCase& c, std::ostream* out) { *out << "status " << c.status; }

// Needs no sender or log, since classify_status() is static and depends on the status alone.
class StatusClassTest : public testing::TestWithParam<ClassCase> {};

TEST_P(StatusClassTest, TransientFailuresAreRetriedAndOthersNever) {
  EXPECT_EQ(TimeSeriesSenderAbstract::classify_status(GetParam().status).send_class,
            GetParam().send_class);
}

// Short names for the three send classes keep the tables below readable.
constexpr int kSuccess = TimeSeriesSenderAbstract::kSendSuccess;
constexpr int kRetry = TimeSeriesSenderAbstract::kSendFailureRetry;
constexpr int kNoRetry = TimeSeriesSenderAbstract::kSendFailureNoRetry;

INSTANTIATE_TEST_SUITE_P(Success, StatusClassTest, testing::Values(ClassCase{200, kSuccess}));
// A 401 stands here because the token may have expired and be renewed, so the same text can pass
// later.
INSTANTIATE_TEST_SUITE_P(Transient, StatusClassTest,
                         testing::Values(ClassCase{401, kRetry}, ClassCase{-4, kRetry},
                                         ClassCase{-5, kRetry}, ClassCase{-6, kRetry},
                                         ClassCase{-10, kRetry}, ClassCase{-11, kRetry},
                                         ClassCase{-12, kRetry}, ClassCase{-13, kRetry},
                                         ClassCase{-14, kRetry}, ClassCase{-18, kRetry}));
// Of the HTTP errors listed, 401 alone is retried; even 503 is not. Statuses without a meaning of
// their own, such as 0 and 12345, also land here, so an unknown code cannot block the queue with
// endless retries.
INSTANTIATE_TEST_SUITE_P(NeverSucceeds, StatusClassTest,
                         testing::Values(ClassCase{400, kNoRetry}, ClassCase{413, kNoRetry},
                                         ClassCase{-1, kNoRetry}, ClassCase{-2, kNoRetry},
                                         ClassCase{-3, kNoRetry}, ClassCase{-7, kNoRetry},
                                         ClassCase{-8, kNoRetry}, ClassCase{-9, kNoRetry},
                                         ClassCase{-15, kNoRetry}, ClassCase{-16, kNoRetry},
                                         ClassCase{-17, kNoRetry}, ClassCase{404, kNoRetry},
                                         ClassCase{501, kNoRetry}, ClassCase{503, kNoRetry},
                                         ClassCase{0, kNoRetry}, ClassCase{12345, kNoRetry}));

class NeverSucceedsTest : public SenderTest, public testing::WithParamInterface<int> {};

// Each upload is refused for good: first the batch, then tag "a", then tag "b". That makes three
// uploads, after which the record must leave the queue although nothing was accepted.
TEST_P(NeverSucceedsTest, BatchGoesThroughTheTagsAndIsDroppedWithoutBlockingTheQueue) {
  client_.set_default_status(GetParam());
  start();
  const json two = {
      {"messageId", "m"},
      {"body",
       {{{"name", "a"}, {"datapoints", {{1, 1}}}}, {{"name", "b"}, {"datapoints", {{2, 2}}}}}}};
  receive(two.dump());
  // The queue is also empty before the batch reaches it, so the upload count is needed to tell
  // "done" from "not begun".
  ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0 && client_.set_count() >= 3; }))
      << capture_.text();
  const auto uploads = client_.sets();
  EXPECT_EQ(uploads[1],
            R"({"body":[{"datapoints":[[1,1]],"name":"a"}],"messageId":"nimbrel-individual"})");
  EXPECT_EQ(uploads[2],
            R"({"body":[{"datapoints":[[2,2]],"name":"b"}],"messageId":"nimbrel-individual"})");
  EXPECT_TRUE(capture_.contains("Throwing out 2 of 2 Time Series tags that can never be sent"));

  // A batch sent after the refused one shows that the disk-queue thread is free again. It is the
  // fourth upload, at index 3.
  client_.set_default_status(200);
  receive(tag_message("next", 3));
  ASSERT_TRUE(client_.wait_for_sets(4)) << capture_.text();
  EXPECT_EQ(datapoints_of({client_.sets()[3]}), std::vector<std::string>{"next@3"});
  // A refusal for good concerns the data and not the connection, so health stays up.
  EXPECT_TRUE(sender_->healthy());
}

// A sample of the statuses that are not retried, both HTTP codes and the client's negative ones;
// the full list is checked by StatusClassTest.
INSTANTIATE_TEST_SUITE_P(Statuses, NeverSucceedsTest, testing::Values(400, -1, -3, -9, -17));

// Only the first upload is refused. One batch and three single tags make four uploads.
TEST_F(SenderTest, RejectedBatchIsSentOneTagAtATimeAndThenPopped) {
  client_.script({413});
  start();
  const json three = {{"messageId", "m"},
                      {"body",
                       {{{"name", "a"}, {"datapoints", {{1, 1}}}},
                        {{"name", "b"}, {"datapoints", {{2, 2}}}, {"attributes", {{"k", "v"}}}},
                        {{"name", "c"}, {"datapoints", {{3, 3}}}}}}};
  receive(three.dump());
  ASSERT_TRUE(client_.wait_for_sets(4)) << capture_.text();
  const auto uploads = client_.sets();
  EXPECT_EQ(uploads[1],
            R"({"body":[{"datapoints":[[1,1]],"name":"a"}],"messageId":"nimbrel-individual"})");
  // The single tag carries its attributes along, not just its datapoints.
  EXPECT_EQ(uploads[2], R"({"body":[{"attributes":{"k":"v"},"datapoints":[[2,2]],"name":"b"}],)"
                        R"("messageId":"nimbrel-individual"})");
  EXPECT_EQ(uploads[3],
            R"({"body":[{"datapoints":[[3,3]],"name":"c"}],"messageId":"nimbrel-individual"})");
  ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; }));
  // Checked once the queue is empty, so the count is final: the batch is not sent again after its
  // tags.
  EXPECT_EQ(client_.set_count(), 4u);
  EXPECT_TRUE(sender_->healthy());
}

// The first upload returns -4, the second throws and the third works. An exception from the client
// must count as a failure that may pass, not end the disk-queue thread.
TEST_F(SenderTest, FailedUploadIsRetriedAfterABackOffAndLowersHealth) {
  client_.script({-4, ScriptedClient::kThrow});
  start();
  receive(tag_message("a", 1));
  ASSERT_TRUE(client_.wait_for_sets(1));
  EXPECT_TRUE(vttest::wait_until([&] { return !sender_->healthy(); }));
  ASSERT_TRUE(client_.wait_for_sets(3)) << capture_.text();
  const auto uploads = client_.sets();
  // A retry sends the whole batch with unchanged text; the split into tags is kept for refusals.
  EXPECT_EQ(uploads[0], uploads[1]);
  EXPECT_EQ(uploads[0], uploads[2]);
  EXPECT_TRUE(vttest::wait_until([&] { return sender_->healthy(); }));
}

// A service away fails every retry: the first failure in full, the next
// ones at debug until a minute has passed, and the recovery at info with the
// first accepted upload.
TEST_F(SenderTest, RepeatedUploadFailuresAreToldOnceAndTheRecoveryAtInfo) {
  // Five failures, then the default success, which makes six uploads.
  client_.script({-4, -4, -4, -4, -4});
  DiskSender& sender = make();
  // At 100 ms a retry, all five failures fall within the same minute, so only the first may be
  // told in full. The back-off must be in place before start().
  sender.use_backoff(std::make_unique<ShortBackoff>());
  sender.start();
  receive(tag_message("a", 1));
  ASSERT_TRUE(client_.wait_for_sets(6)) << capture_.text();
  const std::string recovered =
      "Uploads to the Time Series service succeed again, after 5 failed "
      "uploads in ";
  ASSERT_TRUE(vttest::wait_until([&] {
    // Level 2 is spdlog's info and level 4, used below, its error.
    for (const std::string& line : capture_.messages_at_least(2)) {
      // A test for a prefix, because the line ends with a duration that differs from run to run.
      if (line.rfind(recovered, 0) == 0) return true;
    }
    return false;
  })) << capture_.text();

  // An exact comparison: these four lines of the first failure are the only errors of the run.
  EXPECT_EQ(capture_.messages_at_least(4),
            (std::vector<std::string>{"Couldn't send data. Retrying with backoff.",
                                      TimeSeriesSenderAbstract::kBadConnectionMessage,
                                      "\tZEB Error: Connection failed", "\tZEB Code:  -4"}))
      << capture_.text();
  // The capture includes debug lines, so the other four failures are still on record there.
  EXPECT_EQ(capture_.count("\tZEB Code:  -4"), 5u) << capture_.text();
  EXPECT_TRUE(capture_.contains("First upload accepted by the Time Series service: " +
                                std::to_string(client_.sets().back().size()) + " bytes"))
      << capture_.text();
}

TEST_F(SenderTest, StopCutsABackOffShortAndTheBatchIsSentAfterTheNextStart) {
  client_.set_default_status(-5);
  start();
  receive(tag_message("kept", 1));
  ASSERT_TRUE(client_.wait_for_sets(2)) << capture_.text();  // now backing off 2 s
  const auto before = std::chrono::steady_clock::now();
  shut_down();
  // The thread is waiting out a back-off of 2 s, so a stop that sat through it could not stay
  // under 1.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));

  ScriptedClient later;
  // A new client, so its list holds nothing but what the second run sends.
  start(json(), &later);  // nothing new arrives: the backlog is sent at start
  ASSERT_TRUE(later.wait_for_sets(1)) << capture_.text();
  EXPECT_EQ(datapoints_of(later.sets()), std::vector<std::string>{"kept@1"});
  ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; }));
}

// The message sits in memory alone when the stop comes, as the batch is neither full nor timed
// out. It survives only if the flush writes it to the disk queue.
TEST_F(SenderTest, OrderlyStopKeepsTheOpenBatchOnDisk) {
  start(store_forward(1000000, 3600000));
  receive(tag_message("open", 5));
  shut_down();
  EXPECT_EQ(client_.set_count(), 0u);
  start(store_forward(1000000, 3600000));
  ASSERT_TRUE(client_.wait_for_sets(1));
  EXPECT_EQ(datapoints_of(client_.sets()), std::vector<std::string>{"open@5"});
}

// The records take 92 and 93 bytes, 185 in all. A third of 92 would make 277, past the queue's
// 200.
TEST_F(SenderTest, FullDiskQueueRefusesTheNewestBatchAndKeepsTheOldest) {
  client_.set_default_status(-4);
  // A queue of 200 bytes takes two of these batches (92 and 93 bytes as records).
  start(store_forward(400, 1000));
  receive(tag_message("first", 1));
  // Waiting for the first upload keeps "first" in a batch of its own; otherwise the next message
  // could merge with it into one record.
  ASSERT_TRUE(client_.wait_for_sets(1));
  receive(tag_message("second", 2));
  ASSERT_TRUE(vttest::wait_until(
      [&] { return capture_.count("Data added to batch") == 2 && queued_bytes() == 185; }));
  receive(tag_message("third", 3));
  ASSERT_TRUE(vttest::wait_until([&] {
    return capture_.contains("Disk queue is full, unable to push data. Throwing out new data");
  })) << capture_.text();
  EXPECT_FALSE(sender_->healthy());
  shut_down();

  ScriptedClient later;
  start(store_forward(400, 1000), &later);
  ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; }));
  // The third batch is gone for good, while the two older ones arrive in order.
  EXPECT_EQ(datapoints_of(later.sets()), (std::vector<std::string>{"first@1", "second@2"}));
}

// A queue of 200 bytes that the first two batches fill while the service is
// down (92 and 93 bytes as records); a third batch is refused.
class FullQueueTest : public SenderTest {
 protected:
  // Despite the name it only fills the queue: the refusal comes with the third batch, which each
  // test sends itself.
  void fill_and_refuse() {
    client_.set_default_status(-4);
    receive(tag_message("first", 1));
    ASSERT_TRUE(client_.wait_for_sets(1));
    receive(tag_message("second", 2));
    ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 185; }));
  }
  // The line appears only after the batch was held back, the oldest record was tried once more and
  // that try failed too.
  void refuse_third() {
    receive(tag_message("third", 3));
    ASSERT_TRUE(vttest::wait_until([&] {
      return capture_.contains("Disk queue is full, unable to push data. Throwing out new data");
    })) << capture_.text();
  }
};

// No message follows the refusal, so no successful push can raise health again. The timer's empty
// ticks have to notice that the refused batch would now fit.
TEST_F(FullQueueTest, IdleSenderIsHealthyAgainOnceTheQueueHasRoom) {
  DiskSender& sender = make(store_forward(400, 1000));
  sender.use_backoff(std::make_unique<ShortBackoff>());
  sender.start();
  fill_and_refuse();
  refuse_third();
  // Lowered as the refusing push returns, just after its log line.
  ASSERT_TRUE(vttest::wait_until([&] { return !sender.timer_healthy(); }));
  // Still full: a tick with nothing to hand over keeps the timer unhealthy.
  sender.timer_callback();
  EXPECT_FALSE(sender.timer_healthy());

  // The 100 ms back-off lets the queue drain by itself as soon as the service answers.
  client_.set_default_status(200);
  ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; }));
  EXPECT_TRUE(vttest::wait_until([&] { return sender_->healthy(); }));
}

// The refused push is what cuts the ten-minute back-off short. The thread sends "first", its 92
// bytes become free, and the held batch takes their place behind "second".
TEST_F(FullQueueTest, RefusedBatchWaitsForATryOfTheOldestAndIsStoredOnceTheServiceIsBack) {
  DiskSender& sender = make(store_forward(400, 1000));
  sender.use_backoff(std::make_unique<LongBackoff>());
  sender.start();
  fill_and_refuse();
  client_.set_default_status(200);  // back, but the next retry is far off
  receive(tag_message("third", 3));
  ASSERT_TRUE(vttest::wait_until([&] {
    const auto delivered = datapoints_of(client_.sets());
    return !delivered.empty() && delivered.back() == "third@3";
  })) << capture_.text();
  receive(tag_message("fourth", 4));
  ASSERT_TRUE(vttest::wait_until([&] {
    const auto delivered = datapoints_of(client_.sets());
    return !delivered.empty() && delivered.back() == "fourth@4";
  })) << capture_.text();
  // The failed first attempt, then the queue in order, the refused batch
  // included.
  const auto delivered = datapoints_of(client_.sets());
  // The list begins with at least one failed upload of "first", so only the last four entries are
  // compared.
  EXPECT_EQ(std::vector<std::string>(delivered.end() - 4, delivered.end()),
            (std::vector<std::string>{"first@1", "second@2", "third@3", "fourth@4"}));
  EXPECT_FALSE(capture_.contains("Throwing out new data")) << capture_.text();
  EXPECT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; }));
}

// The service stays down, so the forced try gives no room back and the held batch is dropped.
TEST_F(FullQueueTest, RefusedBatchIsDroppedAfterOneFailedTryOfTheOldest) {
  DiskSender& sender = make(store_forward(400, 1000));
  sender.use_backoff(std::make_unique<LongBackoff>());
  sender.start();
  fill_and_refuse();
  // Taken before the third batch, so that the difference counts the forced try alone.
  const size_t tries_before = client_.set_count();
  refuse_third();
  // One try, cut out of the long back-off; the oldest stays queued.
  EXPECT_EQ(client_.set_count(), tries_before + 1);
  // Both older records are still there: 92 + 93 bytes.
  EXPECT_EQ(queued_bytes(), 185u);
  EXPECT_FALSE(sender.healthy());
}

// A refused write under the queue's own limit is the device's doing. The
// file size limit stands in for a full disk; it is set in a child process.
TEST(SenderOutOfSpaceTest, RefusedWriteIsReportedAsOutOfSpaceWithTheQueueFill) {
  vttest::TempDir dir;
  // The limit holds for the whole process and, once lowered, cannot be raised again without
  // privileges, hence the child. It returns a text: what went wrong, or an empty one for success.
  const std::string report = queue_test::run_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB take a few of the 10 KB batches and lie far below the queue's own limit of 1000000
    // bytes, so the file size limit is met first.
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    zebtest::LogCapture capture;
    const vtlog::LogHandle log = vtlog::get_log_safe(capture.name());
    const int level = vtlog::kLevelInfo;
    std::atomic<bool> quit{false};
    ScriptedClient client;
    DiskSender sender("ts", &client, quit, log, level,
                      tsblock::read_sender_settings(
                          "ts", {{"max_store_size", 2000000}, {"max_store_size_units", "B"}},
                          dir.file("sf"), true, log));
    const std::string batch = padded_tag_message("t", 1);
    int pushed = 0;
    // Ends with the first refusal; the count keeps the loop from running on if no write is ever
    // refused.
    while (sender.push_batch_to_disk_queue(batch)) {
      if (++pushed > 100) return "the file size limit never refused a write";
    }
    // The refused batch waits for a try of the oldest; the stop's flush
    // pushes it once more, and that refusal drops it.
    sender.flush_to_disk();
    // The fill is read from the queue, as the number of records that fit depends on their size on
    // disk. The limit shown is half of the 2000000 set above.
    const std::string expected =
        "Device is out of space, unable to push data. Throwing out new "
        "data. Disk queue holds " +
        std::to_string(sender.queued_bytes()) + " bytes of its 1000000 byte limit";
    if (!capture.contains(expected)) return "no out-of-space line in:\n" + capture.text();
    if (capture.contains("Disk queue is full, unable to push data. Throwing out new data")) {
      return "reported as a full queue";
    }
    return "";
  });
  EXPECT_EQ(report, "");
}

// ---- the policy "store_on_failure" ----------------------------------------

TEST(QueueingSenderPoolTest, ThreadCountFollowsTheMachine) {
  // Three threads fewer than the machine has, but at least one. A 0 is what the standard library
  // reports when the number is unknown, and must not wrap around in the unsigned subtraction.
  EXPECT_EQ(QueueingSenderPool::thread_count_for(8), 5u);
  EXPECT_EQ(QueueingSenderPool::thread_count_for(5), 2u);
  EXPECT_EQ(QueueingSenderPool::thread_count_for(4), 1u);
  EXPECT_EQ(QueueingSenderPool::thread_count_for(2), 1u);
  EXPECT_EQ(QueueingSenderPool::thread_count_for(0), 1u);
}

// One thread and one queue of five places make the outcome exact: b0 is in the thread's hands, b1
// to b5 fill the queue and b6 finds no place.
TEST(QueueingSenderPoolTest, FullQueuesRefuseAndStopLeavesTheQueuedBatches) {
  zebtest::LogCapture capture;
  const vtlog::LogHandle log = vtlog::get_log_safe(capture.name());
  std::atomic<bool> quit{false};
  std::atomic<bool> release{false};
  std::atomic<int> sending{0};
  std::vector<std::string> failed;
  QueueingSenderPool pool(
      quit, log, 1, 5,
      [&](const std::string&) {
        // Tells the test that the thread has taken the batch out of the queue; from then on all
        // five places are free.
        ++sending;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
      },
      [&](const std::string& batch) { failed.push_back(batch); });
  ASSERT_TRUE(pool.enq_data_to_send("b0"));
  ASSERT_TRUE(vttest::wait_until([&] { return sending == 1; }));
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(pool.enq_data_to_send("b" + std::to_string(i)));
  EXPECT_FALSE(pool.enq_data_to_send("b6"));
  quit = true;
  EXPECT_FALSE(pool.enq_data_to_send("b7"));
  release = true;
  vttest::must_finish([&] { pool.stop(); });
  // Read without a lock, which is fine once stop() has ended the thread. Only the batch whose send
  // failed reaches the failure callback.
  EXPECT_EQ(failed, std::vector<std::string>{"b0"});
  // The queued batches are not tried during the stop. They stay, in order, for flush_to_disk() to
  // collect.
  EXPECT_EQ(pool.take_queued(), (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5"}));
}

// All four threads are idle, waiting for work that never comes; the stop has to wake them.
TEST(QueueingSenderPoolTest, StopWhileThreadsWaitReturnsPromptly) {
  zebtest::LogCapture capture;
  const vtlog::LogHandle log = vtlog::get_log_safe(capture.name());
  std::atomic<bool> quit{false};
  QueueingSenderPool pool(
      quit, log, 4, 5, [](const std::string&) { return true; }, [](const std::string&) {});
  quit = true;
  vttest::must_finish([&] { pool.stop(); }, std::chrono::milliseconds(2000));
}

// A batch that is uploaded at once does not touch the disk queue, so the queue is empty without
// any wait.
TEST_F(SenderTest, FastSenderUploadsTimedOutBatchesDirectly) {
  start<FastSender>();
  receive(tag_message("a", 1));
  ASSERT_TRUE(client_.wait_for_sets(1)) << capture_.text();
  EXPECT_EQ(datapoints_of(client_.sets()), std::vector<std::string>{"a@1"});
  EXPECT_EQ(queued_bytes(), 0u);
  EXPECT_TRUE(sender_->healthy());
}

// The timer is an hour away, so the uploads come from batches closed as full. Two closings among
// nine messages mean that a batch holds at most four of these tags.
TEST_F(SenderTest, FastSenderSendsFullBatchesFromThePool) {
  start<FastSender>(store_forward(432, 3600000));
  for (int i = 0; i < 9; ++i) receive(tag_message("tag" + std::to_string(i), i));
  ASSERT_TRUE(client_.wait_for_sets(2)) << capture_.text();
  EXPECT_THAT(capture_.text(), HasSubstr("Queueing Sender: Data added to memory queue 0"));
  EXPECT_EQ(queued_bytes(), 0u);
}

// The timer's own upload gets the 401. The batch then goes to the disk queue, whose thread sends
// the same text again with success.
TEST_F(SenderTest, FastSenderPutsAFailedTimerBatchInTheDiskQueueForRetry) {
  client_.script({401});
  start<FastSender>();
  receive(tag_message("a", 1));
  ASSERT_TRUE(client_.wait_for_sets(2)) << capture_.text();
  EXPECT_EQ(client_.sets()[0], client_.sets()[1]);
  EXPECT_TRUE(capture_.contains("Pushing failed batch to disk-backed failure queue"));
  ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; }));
  EXPECT_TRUE(vttest::wait_until([&] { return sender_->healthy(); }));
}

TEST_F(SenderTest, FastSenderStopKeepsTheOpenBatch) {
  start<FastSender>(store_forward(1000000, 3600000));
  receive(tag_message("open", 9));
  shut_down();
  EXPECT_EQ(client_.set_count(), 0u);
  // The second run uses the other policy: both share one store directory, so either can send what
  // the other left.
  start(store_forward(1000000, 3600000));
  ASSERT_TRUE(client_.wait_for_sets(1));
  EXPECT_EQ(datapoints_of(client_.sets()), std::vector<std::string>{"open@9"});
}

// ---- stop with uploads in progress ---------------------------------------------

enum class Policy { kStoreAlways, kStoreOnFailure };

void PrintTo(Policy policy, std::ostream* out) {
  *out << (policy == Policy::kStoreAlways ? "store_always" : "store_on_failure");
}

class StopTest : public SenderTest, public testing::WithParamInterface<Policy> {
 protected:
  // Receives `count` messages, tags name0, name1 ...
  void receive_tags(const std::string& name, int count) {
    // The index starts at 0 on each call, so the name must differ between calls to keep the
    // expected entries distinct.
    for (int i = 0; i < count; ++i) {
      receive(padded_tag_message(name + std::to_string(i), i));
      expected_.push_back(name + std::to_string(i) + "@" + std::to_string(i));
    }
  }
  std::vector<std::string> expected_;
};

// A service that never answers: every upload hangs until the quit. Batches
// in flight (pool and timer), queued in memory, open and on disk all end up
// on disk, and the stop does not wait for anything.
TEST_P(StopTest, StopReturnsPromptlyAndKeepsEveryBatchOnDisk) {
  const bool fast = GetParam() == Policy::kStoreOnFailure;
  // The queue's half of 8000000 bytes takes all eight batches of about 300000 bytes and more, so
  // none is refused for lack of room.
  const json sf = store_forward(8000000, 3600000);
  // timer_callback() belongs to the two concrete senders and not to their base, so the call is
  // wrapped while the type is still known.
  std::function<void()> timer_tick;
  if (fast) {
    FastSender& sender = make<FastSender>(sf);
    timer_tick = [&sender] { sender.timer_callback(); };
  } else {
    DiskSender& sender = make<DiskSender>(sf);
    timer_tick = [&sender] { sender.timer_callback(); };
  }
  // Set before the start, so that not even the first upload gets through.
  client_.hold_sets();
  sender_->start();
  // Seven full batches. With the disk queue its thread holds the first.
  // With the pool, the first pool thread holds the first, its queue takes
  // the next five and the seventh goes to a second pool thread (or, with
  // one pool thread, to the disk queue, whose thread holds it).
  receive_tags("first", 31);
  // The 31st message closes the first batch. Waiting until its upload hangs fixes which thread has
  // it before more batches follow.
  ASSERT_TRUE(vttest::wait_until([&] { return client_.held_count() == 1; }));
  // With the 31 before, 211 messages: seven batches of 30 and one tag in the open batch, which the
  // tick below takes.
  receive_tags("full", 6 * 30);
  const size_t held = fast ? 2 : 1;
  ASSERT_TRUE(vttest::wait_until([&] { return client_.held_count() == held; }))
      << client_.held_count();
  // A tick: the timer takes the open batch (and, with the pool, hangs
  // uploading it).
  std::thread tick(timer_tick);
  if (fast) {
    // The timer's upload is the third to hang, after those of two other threads. With the disk
    // queue the tick uploads nothing, so there is nothing to wait for.
    ASSERT_TRUE(vttest::wait_until([&] { return client_.held_count() == held + 1; }));
  }
  receive_tags("open", 3);

  quit(client_);
  vttest::must_finish(
      [&] {
        sender_->stop();
        // The tick may hang in an upload as well, so it is joined under the same time limit.
        tick.join();
      },
      std::chrono::seconds(5));
  // The threads have ended already; this call adds the flush to disk and deletes the sender.
  shut_down();

  ScriptedClient later;
  start(store_forward(8000000, 3600000), &later);
  ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; }, std::chrono::seconds(60)));
  std::vector<std::string> delivered = datapoints_of(later.sets());
  // Batches reach the disk from several threads, so their order is open. The sorted lists must
  // still match entry by entry, which rules out a lost tag as well as one sent twice.
  std::sort(delivered.begin(), delivered.end());
  std::sort(expected_.begin(), expected_.end());
  EXPECT_EQ(delivered, expected_);
}

INSTANTIATE_TEST_SUITE_P(Policies, StopTest,
                         testing::Values(Policy::kStoreAlways, Policy::kStoreOnFailure));

}  // namespace
