// Producers and one consumer on separate threads, with a small limit so that
// the writer switches files all the time while the consumer reads and pops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

namespace {

using queue_test::make_record;
using queue_test::size_for;
using queue_test::TempDir;

constexpr uint64_t kRecordsPerProducer = 5000;
constexpr size_t kMax = 16 * 1024;
constexpr auto kDeadline = std::chrono::minutes(2);

// Shared memory keeps the many synced writes cheap; the interleavings are
// what this test is about.
std::string scratch_base() {
  return queue_test::fs::is_directory("/dev/shm") ? "/dev/shm"
                                                  : queue_test::fs::temp_directory_path().string();
}

// Producer p pushes records whose sequence numbers are p, p + n, p + 2n, ...
void produce(DiskBackedQueue& queue, uint64_t producer, uint64_t producers,
             const std::atomic<bool>& give_up) {
  for (uint64_t i = 0; i < kRecordsPerProducer && !give_up; ++i) {
    const uint64_t seq = producer + i * producers;
    const std::string record = make_record(seq, size_for(seq, 16, 1500));
    while (queue.push(record.data(), record.size()) == 0 && !give_up) {
      std::this_thread::yield();  // full: wait for the consumer
    }
  }
}

// Stops and joins the producers on every way out of the test.
class Producers {
 public:
  Producers(DiskBackedQueue& queue, uint64_t count) {
    for (uint64_t p = 0; p < count; ++p) {
      threads_.emplace_back(produce, std::ref(queue), p, count, std::cref(give_up_));
    }
  }
  ~Producers() {
    give_up_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> give_up_{false};
  std::vector<std::thread> threads_;
};

class ProducerConsumerTest : public testing::TestWithParam<uint64_t> {};

TEST_P(ProducerConsumerTest, ConsumerSeesEveryRecordOnceInEachProducersOrder) {
  const uint64_t producers = GetParam();
  TempDir scratch(scratch_base());
  DiskBackedQueue queue(scratch.file("queue"), kMax);
  std::optional<Producers> running(std::in_place, queue, producers);

  std::vector<uint64_t> next_of(producers);
  for (uint64_t p = 0; p < producers; ++p) next_of[p] = p;
  const uint64_t total = kRecordsPerProducer * producers;
  uint64_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (received < total && std::chrono::steady_clock::now() < deadline) {
    const auto head = queue_test::peek_record(queue);
    if (head.length == 0) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_TRUE(head.seq) << "damaged record after " << received;
    const uint64_t producer = *head.seq % producers;
    ASSERT_EQ(*head.seq, next_of[producer]) << "record lost, repeated or reordered";
    next_of[producer] += producers;
    ASSERT_EQ(queue.pop(), head.length + 16);
    ++received;
  }
  running.reset();
  EXPECT_EQ(received, total);
  EXPECT_EQ(queue.get_size(), 0u);
  char* data = nullptr;
  EXPECT_EQ(queue.peek(&data), 0u);
}

INSTANTIATE_TEST_SUITE_P(Producers, ProducerConsumerTest, testing::Values(1, 2, 4),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           return std::to_string(info.param) + "Producers";
                         });

}  // namespace
