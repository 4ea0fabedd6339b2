// Group commit: pushes that wait together share one fdatasync, and a sync
// that fails refuses every record it was to make durable.
//
// Runs with the slow-sync shim preloaded (test-support/slow_sync_shim.c),
// which counts the syncs, can make each one take a while so that pushes
// meet, and can make them fail.

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

namespace {

using queue_test::make_record;
using queue_test::parse_record;
using queue_test::TempDir;
using Refusal = DiskBackedQueue::PushRefusal;
using testing::Each;
using testing::ElementsAre;

// The shim's controls, looked up in the process.
struct SyncShim {
  unsigned long (*calls)() = nullptr;
  void (*set_delay_ms)(long) = nullptr;
  void (*fail_with)(int) = nullptr;

  SyncShim() {
    calls = reinterpret_cast<unsigned long (*)()>(::dlsym(RTLD_DEFAULT, "vt_sync_calls"));
    set_delay_ms = reinterpret_cast<void (*)(long)>(::dlsym(RTLD_DEFAULT, "vt_sync_set_delay_ms"));
    fail_with = reinterpret_cast<void (*)(int)>(::dlsym(RTLD_DEFAULT, "vt_sync_fail_with"));
  }
  bool loaded() const {
    return calls != nullptr && set_delay_ms != nullptr && fail_with != nullptr;
  }
};

std::string scratch_base() {
  return queue_test::fs::is_directory("/dev/shm") ? "/dev/shm"
                                                  : queue_test::fs::temp_directory_path().string();
}

class GroupCommitTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shim.loaded()) << "run with LD_PRELOAD=libvt_slow_sync_shim.so";
  }
  void TearDown() override {
    shim.set_delay_ms(0);
    shim.fail_with(0);
  }

  SyncShim shim;
  TempDir scratch{scratch_base()};
};

TEST_F(GroupCommitTest, PushAllSyncsOnceForAllItsRecords) {
  DiskBackedQueue queue(scratch.file("queue"), 1 << 20);
  std::vector<std::string> records;
  for (uint64_t seq = 0; seq < 100; ++seq) records.push_back(make_record(seq, 100 + seq));
  std::vector<DiskBackedQueue::Record> batch;
  for (const auto& r : records) batch.push_back({r.data(), r.size()});

  const unsigned long before = shim.calls();
  EXPECT_THAT(queue.push_all(batch), Each(Refusal::kNone));
  EXPECT_EQ(shim.calls() - before, 1u);
  EXPECT_EQ(queue.get_record_count(), 100u);

  uint64_t next = 0;
  for (const auto& r : queue_test::drain(queue)) {
    EXPECT_EQ(parse_record(r.data(), r.size()), next);
    ++next;
  }
  EXPECT_EQ(next, 100u);
}

// Each record is taken or refused as its own push would be.
TEST_F(GroupCommitTest, PushAllGivesEachRecordItsOwnResult) {
  DiskBackedQueue queue(scratch.file("queue"), 200);
  const std::string fits(84, 'a');
  const std::string too_big(185, 'b');
  const std::string fits_too(50, 'c');
  const std::string over_total(60, 'd');  // 100 + 66 + 76 > 200
  const std::vector<DiskBackedQueue::Record> batch = {{fits.data(), fits.size()},
                                                      {nullptr, 3},
                                                      {too_big.data(), too_big.size()},
                                                      {fits_too.data(), fits_too.size()},
                                                      {over_total.data(), over_total.size()}};
  EXPECT_THAT(queue.push_all(batch),
              ElementsAre(Refusal::kNone, Refusal::kEmpty, Refusal::kOverLimit, Refusal::kNone,
                          Refusal::kOverLimit));
  EXPECT_EQ(queue.last_refusal(), Refusal::kOverLimit);
  EXPECT_EQ(queue.get_size(), 100u + 66u);
  EXPECT_THAT(queue_test::drain(queue), ElementsAre(fits, fits_too));
  EXPECT_TRUE(queue.push_all({}).empty());
}

// Eight threads push at once while every sync takes 20 ms: their pushes
// meet and share syncs, and each thread's records stay in its order.
TEST_F(GroupCommitTest, ConcurrentPushesShareSyncs) {
  constexpr uint64_t kThreads = 8;
  constexpr uint64_t kPushesEach = 25;
  DiskBackedQueue queue(scratch.file("queue"), 1 << 22);
  shim.set_delay_ms(20);
  const unsigned long before = shim.calls();
  std::vector<std::thread> pushers;
  for (uint64_t t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&queue, t] {
      for (uint64_t i = 0; i < kPushesEach; ++i) {
        const std::string record = make_record(t + i * kThreads, 200);
        EXPECT_EQ(queue.push(record.data(), record.size()), record.size() + 16);
      }
    });
  }
  for (auto& pusher : pushers) pusher.join();
  const unsigned long syncs = shim.calls() - before;
  shim.set_delay_ms(0);

  // One sync per push would be 200.
  EXPECT_LE(syncs, kThreads * kPushesEach / 2);
  std::vector<uint64_t> next(kThreads);
  for (uint64_t t = 0; t < kThreads; ++t) next[t] = t;
  for (const auto& r : queue_test::drain(queue)) {
    const auto seq = parse_record(r.data(), r.size());
    ASSERT_TRUE(seq);
    ASSERT_EQ(*seq, next[*seq % kThreads]) << "lost, repeated or reordered";
    next[*seq % kThreads] += kThreads;
  }
  for (uint64_t t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], t + kPushesEach * kThreads);
}

// A sync that fails leaves the records it was to make durable unknown: all
// of them are refused and cut off, and later pushes are taken again.
TEST_F(GroupCommitTest, FailedSyncRefusesTheWholeGroupAndLeavesNothingBehind) {
  const std::string dir = scratch.file("queue");
  {
    DiskBackedQueue queue(dir, 1 << 20);
    ASSERT_NE(queue_test::push_string(queue, "before"), 0u);
    shim.fail_with(EIO);
    const std::string a = "lost-a";
    const std::string b = "lost-b";
    EXPECT_THAT(queue.push_all({{a.data(), a.size()}, {b.data(), b.size()}}),
                ElementsAre(Refusal::kWriteFailed, Refusal::kWriteFailed));
    shim.fail_with(ENOSPC);
    EXPECT_EQ(queue_test::push_string(queue, "lost-c"), 0u);
    EXPECT_EQ(queue.last_refusal(), Refusal::kOutOfSpace);
    shim.fail_with(0);
    EXPECT_EQ(queue.get_size(), 6u + 16u);
    EXPECT_EQ(queue_test::file_size(dir + "/0"), 6u + 16u);
    ASSERT_NE(queue_test::push_string(queue, "after"), 0u);
  }
  DiskBackedQueue queue(dir, 1 << 20);
  EXPECT_THAT(queue_test::drain(queue), ElementsAre("before", "after"));
}

}  // namespace
