#include <vantrel/util/bounded_blocking_queue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

std::vector<int> drain(bounded_blocking_queue<int>& queue, size_t count) {
  std::vector<int> out;
  for (size_t i = 0; i < count; ++i) {
    int value = -1;
    EXPECT_TRUE(queue.wait_and_pop(value));
    out.push_back(value);
  }
  return out;
}

TEST(BoundedQueue, KeepsFirstInFirstOutOrder) {
  bounded_blocking_queue<int> queue(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.push(i));
  EXPECT_EQ(queue.get_item_count(), 4u);
  EXPECT_EQ(drain(queue, 4), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(queue.has_data());
}

TEST(BoundedQueue, TryPushFailsWhenFullAndChangesNothing) {
  bounded_blocking_queue<int> queue(32);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(queue.try_push(i));
  EXPECT_FALSE(queue.try_push(99));
  EXPECT_EQ(queue.get_item_count(), 32u);
  const auto items = drain(queue, 32);
  EXPECT_EQ(items.back(), 31);
}

TEST(BoundedQueue, CapacityZeroHoldsOneItem) {
  bounded_blocking_queue<int> queue(0);
  EXPECT_EQ(queue.get_capacity(), 1u);
  EXPECT_TRUE(queue.try_push(1));
  EXPECT_FALSE(queue.try_push(2));
}

TEST(BoundedQueue, ProducerBlockedOnFullQueueResumesWhenAnItemIsTaken) {
  bounded_blocking_queue<int> queue(32);
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 33; ++i) queue.push(i);
  });
  ASSERT_TRUE(vttest::wait_until([&] { return queue.get_item_count() == 32; }));
  // The 33rd push cannot complete while the queue stays full.
  EXPECT_EQ(producer.wait_for(20ms), std::future_status::timeout);
  int first = -1;
  ASSERT_TRUE(queue.wait_and_pop(first));
  EXPECT_EQ(first, 0);
  ASSERT_EQ(producer.wait_for(kDeadline), std::future_status::ready);
  const auto rest = drain(queue, 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(rest[i], i + 1);
}

TEST(BoundedQueue, TwoBlockedProducersEachGetOneFreedSlot) {
  bounded_blocking_queue<int> queue(2);
  queue.push(0);
  queue.push(1);
  auto first = std::async(std::launch::async, [&] { return queue.push(100); });
  auto second = std::async(std::launch::async, [&] { return queue.push(200); });
  EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);

  std::vector<int> taken = drain(queue, 1);
  ASSERT_TRUE(vttest::wait_until([&] { return queue.get_item_count() == 2; }));
  auto more = drain(queue, 3);
  taken.insert(taken.end(), more.begin(), more.end());
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 100, 200}));
}

TEST(BoundedQueue, CloseWakesBlockedProducersWithFailure) {
  bounded_blocking_queue<std::string> queue(1);
  queue.push("kept");
  std::vector<std::future<bool>> producers;
  for (int i = 0; i < 3; ++i) {
    producers.push_back(std::async(std::launch::async, [&queue] { return queue.push("late"); }));
  }
  EXPECT_EQ(producers[0].wait_for(20ms), std::future_status::timeout);
  queue.close();
  for (auto& producer : producers) {
    ASSERT_EQ(producer.wait_for(kDeadline), std::future_status::ready);
    EXPECT_FALSE(producer.get());
  }
  EXPECT_FALSE(queue.try_push("after close"));
  // What was queued before the close is still handed out, then nothing.
  std::string value;
  EXPECT_TRUE(queue.wait_and_pop(value));
  EXPECT_EQ(value, "kept");
  EXPECT_FALSE(queue.wait_and_pop(value));
}

TEST(BoundedQueue, CloseWakesWaitingConsumer) {
  bounded_blocking_queue<int> queue(4);
  auto consumer = std::async(std::launch::async, [&] {
    int value = 0;
    return queue.wait_and_pop(value);
  });
  EXPECT_EQ(consumer.wait_for(20ms), std::future_status::timeout);
  queue.close();
  ASSERT_EQ(consumer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(consumer.get());
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  bounded_blocking_queue<int> queue(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i) queue.push(p * kPerProducer + i);
    });
  }
  std::vector<int> last_seen(kProducers, -1);
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    int value = 0;
    ASSERT_TRUE(queue.wait_and_pop(value));
    const int producer = value / kPerProducer;
    const int index = value % kPerProducer;
    EXPECT_EQ(index, last_seen[producer] + 1) << "out of order from producer " << producer;
    last_seen[producer] = index;
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(queue.has_data());
}

}  // namespace
