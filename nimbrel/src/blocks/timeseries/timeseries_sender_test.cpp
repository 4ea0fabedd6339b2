// The batching sender against a scripted client: batching, the disk queue,
// retry classes and the per-tag fallback, back-off, health, stop and flush.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <functional>
#include "testing/scripted_client.h"
#include "testing/zeb_test_support.h"
#include "timeseries_sender_disk.h"
#include "timeseries_sender_fast.h"
#include "util/DiskBackedQueue/disk_backed_queue.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using tstest::ScriptedClient;

// A one-tag message with one datapoint.
std::string tag_message(const std::string& name, long long timestamp, int value = 1) {
  return json{{"messageId", 1}, {"body", {{{"name", name}, {"datapoints", {{timestamp, value}}}}}}}
      .dump();
}

// Every (name, timestamp) in the uploads, over every tag and datapoint.
std::vector<std::string> datapoints_of(const std::vector<std::string>& uploads) {
  std::vector<std::string> found;
  for (const std::string& upload : uploads) {
    const json batch = json::parse(upload);
    for (const json& tag : batch["body"]) {
      for (const json& datapoint : tag["datapoints"]) {
        found.push_back(tag["name"].get<std::string>() + "@" + datapoint[0].dump());
      }
    }
  }
  return found;
}

// Exposes the classification of statuses and the disk queue's fill.
template <typename Sender>
class Inspectable : public Sender {
 public:
  using Sender::Sender;
  using TimeSeriesSenderAbstract::process_zeb_result;
  size_t queued_bytes() { return this->disk_queue_->get_size(); }
};
using DiskSender = Inspectable<TimeSeriesSenderDisk>;
using FastSender = Inspectable<TimeSeriesSenderFast>;

class SenderTest : public testing::Test {
 protected:
  SenderTest() : log_(vtlog::get_log_safe(capture_.name())) {}
  ~SenderTest() override { shut_down(); }

  json store_forward(long long max_store_size = 1000000, long long interval_ms = 1000) const {
    return {{"max_store_size", max_store_size},
            {"max_store_size_units", "B"},
            {"max_batch_interval", interval_ms}};
  }

  template <typename Sender = DiskSender>
  Sender& start(json sf = json(), ScriptedClient* client = nullptr) {
    if (sf.is_null()) sf = store_forward();
    quit_ = false;
    auto sender = std::make_unique<Sender>("ts", client != nullptr ? client : &client_, quit_, log_,
                                           level_, "timeseriessender", true, dir_.file("sf"), sf);
    sender->start();
    Sender& ref = *sender;
    queued_ = [&ref] { return ref.queued_bytes(); };
    sender_ = std::move(sender);
    return ref;
  }

  // The block's stop: quit flag, threads, (client freed), flush, delete.
  void shut_down() {
    if (!sender_) return;
    quit_ = true;
    vttest::must_finish([&] {
      sender_->stop();
      sender_->flush_to_disk();
      sender_.reset();
    });
    queued_ = nullptr;
  }

  void receive(const std::string& payload) {
    sender_->sub_callback(nullptr, "topic", tstest::make_record(payload));
  }

  // Bytes in the disk queue, through the running sender's own queue.
  size_t queued_bytes() { return queued_(); }

  zebtest::LogCapture capture_;
  vtlog::LogHandle log_;
  int level_ = vtlog::kLevelDebug;
  std::atomic<bool> quit_{false};
  vttest::TempDir dir_;
  ScriptedClient client_;
  std::unique_ptr<TimeSeriesSenderAbstract> sender_;
  std::function<size_t()> queued_;
};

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
  ASSERT_TRUE(vttest::wait_until([&] { return sender_->healthy(); }));
}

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
  start(store_forward(4000000, 3600000));
  ASSERT_TRUE(vttest::wait_until([&] { return datapoints_of(client_.sets()).size() == 70; }));
  const auto uploads = client_.sets();
  ASSERT_EQ(uploads.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_LE(uploads[i].size(), 307200u);
    EXPECT_GT(uploads[i].size(), 307200u - 10100u);
  }
  EXPECT_EQ(datapoints_of(uploads), sent);
}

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
  receive(std::string(512001, ' '));
  EXPECT_TRUE(capture_.contains("Data is too big to send to Time Series. Throwing out"));
  receive(tag_message("good", 7));
  ASSERT_TRUE(client_.wait_for_sets(1)) << capture_.text();
  EXPECT_EQ(datapoints_of(client_.sets()), std::vector<std::string>{"good@7"});
  EXPECT_TRUE(sender_->healthy());
}

TEST_F(SenderTest, NullAndEmptyRecordsAreHandled) {
  start();
  sender_->sub_callback(nullptr, nullptr, nullptr);
  sender_->sub_callback(nullptr, nullptr, new zeb::_Msg{nullptr, nullptr, nullptr, 0});
  EXPECT_TRUE(sender_->healthy());
}

struct ClassCase {
  int status;
  int send_class;
};

void PrintTo(const ClassCase& c, std::ostream* out) { *out << "status " << c.status; }

class RetryClassTest : public SenderTest, public testing::WithParamInterface<ClassCase> {};

TEST_P(RetryClassTest, OnlyRejectionsSkipTheRetry) {
  auto& sender = start();
  EXPECT_EQ(sender.process_zeb_result(GetParam().status), GetParam().send_class);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RetryClassTest,
                         testing::Values(ClassCase{200, 8}, ClassCase{400, 10}, ClassCase{413, 10},
                                         ClassCase{401, 9}, ClassCase{-4, 9}, ClassCase{-5, 9},
                                         ClassCase{-6, 9}, ClassCase{-18, 9}, ClassCase{-1, 9},
                                         ClassCase{-2, 9}, ClassCase{-3, 9}, ClassCase{-9, 9},
                                         ClassCase{-10, 9}, ClassCase{-11, 9}, ClassCase{-12, 9},
                                         ClassCase{-13, 9}, ClassCase{-14, 9}, ClassCase{-15, 9},
                                         ClassCase{-17, 9}, ClassCase{404, 9}, ClassCase{501, 9},
                                         ClassCase{503, 9}, ClassCase{0, 9}, ClassCase{12345, 9}));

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
  EXPECT_EQ(uploads[2], R"({"body":[{"attributes":{"k":"v"},"datapoints":[[2,2]],"name":"b"}],)"
                        R"("messageId":"nimbrel-individual"})");
  EXPECT_EQ(uploads[3],
            R"({"body":[{"datapoints":[[3,3]],"name":"c"}],"messageId":"nimbrel-individual"})");
  ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; }));
  EXPECT_EQ(client_.set_count(), 4u);
  EXPECT_TRUE(sender_->healthy());
}

TEST_F(SenderTest, FailedUploadIsRetriedAfterABackOffAndLowersHealth) {
  client_.script({-4, ScriptedClient::kThrow});
  start();
  receive(tag_message("a", 1));
  ASSERT_TRUE(client_.wait_for_sets(1));
  EXPECT_TRUE(vttest::wait_until([&] { return !sender_->healthy(); }));
  ASSERT_TRUE(client_.wait_for_sets(3)) << capture_.text();
  const auto uploads = client_.sets();
  EXPECT_EQ(uploads[0], uploads[1]);
  EXPECT_EQ(uploads[0], uploads[2]);
  EXPECT_TRUE(vttest::wait_until([&] { return sender_->healthy(); }));
}

TEST_F(SenderTest, StopCutsABackOffShortAndTheBatchIsSentAfterTheNextStart) {
  client_.set_default_status(-5);
  start();
  receive(tag_message("kept", 1));
  ASSERT_TRUE(client_.wait_for_sets(2)) << capture_.text();  // now backing off 2 s
  const auto before = std::chrono::steady_clock::now();
  shut_down();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));

  ScriptedClient later;
  start(json(), &later);  // nothing new arrives: the backlog is sent at start
  ASSERT_TRUE(later.wait_for_sets(1)) << capture_.text();
  EXPECT_EQ(datapoints_of(later.sets()), std::vector<std::string>{"kept@1"});
  ASSERT_TRUE(vttest::wait_until([&] { return queued_bytes() == 0; }));
}

TEST_F(SenderTest, OrderlyStopKeepsTheOpenBatchOnDisk) {
  start(store_forward(1000000, 3600000));
  receive(tag_message("open", 5));
  shut_down();
  EXPECT_EQ(client_.set_count(), 0u);
  start(store_forward(1000000, 3600000));
  ASSERT_TRUE(client_.wait_for_sets(1));
  EXPECT_EQ(datapoints_of(client_.sets()), std::vector<std::string>{"open@5"});
}

TEST_F(SenderTest, FullDiskQueueRefusesTheNewestBatchAndKeepsTheOldest) {
  client_.set_default_status(-4);
  // A queue of 200 bytes takes two of these batches (92 and 93 bytes as records).
  start(store_forward(400, 1000));
  receive(tag_message("first", 1));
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
  EXPECT_EQ(datapoints_of(later.sets()), (std::vector<std::string>{"first@1", "second@2"}));
}

// ---- the policy "store_on_failure" ----------------------------------------

TEST(QueueingSenderPoolTest, ThreadCountFollowsTheMachine) {
  EXPECT_EQ(QueueingSenderPool::thread_count_for(8), 5u);
  EXPECT_EQ(QueueingSenderPool::thread_count_for(5), 2u);
  EXPECT_EQ(QueueingSenderPool::thread_count_for(4), 1u);
  EXPECT_EQ(QueueingSenderPool::thread_count_for(2), 1u);
  EXPECT_EQ(QueueingSenderPool::thread_count_for(0), 1u);
}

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
  EXPECT_EQ(failed, std::vector<std::string>{"b0"});
  EXPECT_EQ(pool.take_queued(), (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5"}));
}

TEST(QueueingSenderPoolTest, StopWhileThreadsWaitReturnsPromptly) {
  zebtest::LogCapture capture;
  const vtlog::LogHandle log = vtlog::get_log_safe(capture.name());
  std::atomic<bool> quit{false};
  QueueingSenderPool pool(
      quit, log, 4, 5, [](const std::string&) { return true; }, [](const std::string&) {});
  quit = true;
  vttest::must_finish([&] { pool.stop(); }, std::chrono::milliseconds(2000));
}

TEST_F(SenderTest, FastSenderUploadsTimedOutBatchesDirectly) {
  start<FastSender>();
  receive(tag_message("a", 1));
  ASSERT_TRUE(client_.wait_for_sets(1)) << capture_.text();
  EXPECT_EQ(datapoints_of(client_.sets()), std::vector<std::string>{"a@1"});
  EXPECT_EQ(queued_bytes(), 0u);
  EXPECT_TRUE(sender_->healthy());
}

TEST_F(SenderTest, FastSenderSendsFullBatchesFromThePool) {
  start<FastSender>(store_forward(432, 3600000));
  for (int i = 0; i < 9; ++i) receive(tag_message("tag" + std::to_string(i), i));
  ASSERT_TRUE(client_.wait_for_sets(2)) << capture_.text();
  EXPECT_THAT(capture_.text(), HasSubstr("Queueing Sender: Data added to memory queue 0"));
  EXPECT_EQ(queued_bytes(), 0u);
}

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
  start(store_forward(1000000, 3600000));
  ASSERT_TRUE(client_.wait_for_sets(1));
  EXPECT_EQ(datapoints_of(client_.sets()), std::vector<std::string>{"open@9"});
}

}  // namespace
