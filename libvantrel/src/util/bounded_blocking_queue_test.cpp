#include <vantrel/util/bounded_blocking_queue.h>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.h"

namespace {

// True while the thread `tid` of this process sleeps (state S in its stat).
bool thread_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

// One call into the queue on a thread of its own, watched from the test.
// Nothing else in the call can sleep: once the thread is inside the call and
// asleep, it waits in the queue for room or for data. A call that never
// returns (a lost wake-up) is ended by `unblock` (closing the queue) when the
// caller goes, and a join that still hangs aborts the test program.
class QueueCall {
 public:
  QueueCall(std::function<bool()> call, std::function<void()> unblock)
      : unblock_(std::move(unblock)), thread_([this, call = std::move(call)] {
          tid_ = gettid();
          entered_ = true;
          result_ = call();
          returned_ = true;
        }) {}
  ~QueueCall() {
    if (!returned_) unblock_();
    vttest::must_finish([this] { thread_.join(); });
  }
  QueueCall(const QueueCall&) = delete;
  QueueCall& operator=(const QueueCall&) = delete;

  // Waits until the call sleeps in the queue (true) or has returned (false).
  bool blocks() const {
    vttest::wait_until([this] { return returned_ || (entered_ && thread_asleep(tid_)); },
                       vttest::kDefaultTimeout, std::chrono::milliseconds(1));
    return !returned_;
  }
  // Waits until the call has returned; false at the deadline.
  bool returns() const {
    return vttest::wait_until([this] { return returned_.load(); });
  }
  bool result() const { return result_; }

 private:
  std::function<void()> unblock_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> entered_{false};
  std::atomic<bool> returned_{false};
  std::atomic<bool> result_{false};
  std::thread thread_;
};

template <typename T>
std::function<void()> closer(bounded_blocking_queue<T>& queue) {
  return [&queue] { queue.close(); };
}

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
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(queue.push(i));
  QueueCall producer([&] { return queue.push(32); }, closer(queue));
  // The 33rd push waits for room; it must not overwrite the oldest item.
  ASSERT_TRUE(producer.blocks());
  int first = -1;
  ASSERT_TRUE(queue.wait_and_pop(first));
  EXPECT_EQ(first, 0);
  ASSERT_TRUE(producer.returns());
  EXPECT_TRUE(producer.result());
  const auto rest = drain(queue, 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(rest[i], i + 1);
}

TEST(BoundedQueue, TwoBlockedProducersEachGetOneFreedSlot) {
  bounded_blocking_queue<int> queue(2);
  queue.push(0);
  queue.push(1);
  QueueCall first([&] { return queue.push(100); }, closer(queue));
  QueueCall second([&] { return queue.push(200); }, closer(queue));
  ASSERT_TRUE(first.blocks());
  ASSERT_TRUE(second.blocks());

  // Each freed slot wakes one of them.
  std::vector<int> taken = drain(queue, 1);
  ASSERT_TRUE(vttest::wait_until([&] { return queue.get_item_count() == 2; }));
  taken.push_back(drain(queue, 1).front());
  ASSERT_TRUE(first.returns());
  ASSERT_TRUE(second.returns());
  EXPECT_TRUE(first.result());
  EXPECT_TRUE(second.result());
  const auto more = drain(queue, 2);
  taken.insert(taken.end(), more.begin(), more.end());
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 100, 200}));
}

TEST(BoundedQueue, CloseWakesBlockedProducersWithFailure) {
  bounded_blocking_queue<std::string> queue(1);
  queue.push("kept");
  std::vector<std::unique_ptr<QueueCall>> producers;
  for (int i = 0; i < 3; ++i) {
    producers.push_back(
        std::make_unique<QueueCall>([&queue] { return queue.push("late"); }, closer(queue)));
  }
  for (auto& producer : producers) ASSERT_TRUE(producer->blocks());
  queue.close();
  for (auto& producer : producers) {
    ASSERT_TRUE(producer->returns());
    EXPECT_FALSE(producer->result());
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
  QueueCall consumer(
      [&] {
        int value = 0;
        return queue.wait_and_pop(value);
      },
      closer(queue));
  ASSERT_TRUE(consumer.blocks());
  queue.close();
  ASSERT_TRUE(consumer.returns());
  EXPECT_FALSE(consumer.result());
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  bounded_blocking_queue<int> queue(8);
  // A lost wake-up leaves a producer or the consumer waiting for good:
  // must_finish then ends the test program instead of letting it hang.
  vttest::must_finish([&] {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&queue, p] {
        for (int i = 0; i < kPerProducer; ++i) queue.push(p * kPerProducer + i);
      });
    }
    std::vector<int> last_seen(kProducers, -1);
    for (int n = 0; n < kProducers * kPerProducer; ++n) {
      int value = 0;
      if (!queue.wait_and_pop(value)) break;
      const int producer = value / kPerProducer;
      const int index = value % kPerProducer;
      EXPECT_EQ(index, last_seen[producer] + 1) << "out of order from producer " << producer;
      last_seen[producer] = index;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(last_seen, std::vector<int>(kProducers, kPerProducer - 1));
  });
  EXPECT_FALSE(queue.has_data());
}

}  // namespace
