/*
 * Checks the delay sequence by reading the delay after each update, and the sleeping by timing
 * real calls. The interruption tests run a 512 s sleep on a second thread and end it from the test
 * thread, so a lost wakeup shows as a timeout.
 */
#include "util/ConnBackoff/conn_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Shows the current delay.
class ObservedBackoff : public ConnBackoff {
 public:
  int32_t delay() const { return backoff_ms; }
};

milliseconds time_of(const std::function<void()>& body) {
  const auto start = steady_clock::now();
  body();
  // Truncates to whole milliseconds; a full 1 s sleep still measures at least 1000, as the start
  // is taken before the deadline is set.
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(ConnBackoffTest, DelayDoublesFromOneSecondUpTo512Seconds) {
  ObservedBackoff backoff;
  EXPECT_EQ(backoff.delay(), 0);
  std::vector<int32_t> delays;
  for (int i = 0; i < 12; ++i) {
    backoff.update_backoff();
    delays.push_back(backoff.delay());
  }
  // Ten updates reach the ceiling, 1000 * 2^9 = 512000, and two more show that it holds.
  const std::vector<int32_t> expected = {1000,  2000,   4000,   8000,   16000,  32000,
                                         64000, 128000, 256000, 512000, 512000, 512000};
  EXPECT_EQ(delays, expected);
}

TEST(ConnBackoffTest, ResetStartsTheSequenceAgain) {
  ObservedBackoff backoff;
  for (int i = 0; i < 7; ++i) backoff.update_backoff();
  backoff.reset_backoff();
  EXPECT_EQ(backoff.delay(), 0);
  backoff.update_backoff();
  EXPECT_EQ(backoff.delay(), 1000);
}

TEST(ConnBackoffTest, NewBackoffDoesNotSleep) {
  ConnBackoff backoff;
  // Half the first delay of 1000 ms, which leaves room for a slow machine.
  EXPECT_LT(time_of([&] { backoff.do_backoff(); }), milliseconds(500));
}

TEST(ConnBackoffTest, FirstUpdateAndDoSleepsOneSecond) {
  ConnBackoff backoff;
  EXPECT_GE(time_of([&] { backoff.update_and_do_backoff(); }), milliseconds(1000));
}

// Goes through the virtual operations: a derived back-off sees the calls.
TEST(ConnBackoffTest, UpdateAndDoCallsTheOverriddenOperations) {
  // Neither override calls the base, so nothing sleeps here.
  struct Counting : ConnBackoff {
    void update_backoff() override { ++updates; }
    void do_backoff() override { ++sleeps; }
    int updates = 0;
    int sleeps = 0;
  } backoff;
  backoff.update_and_do_backoff();
  EXPECT_EQ(backoff.updates, 1);
  EXPECT_EQ(backoff.sleeps, 1);
}

TEST(ConnBackoffTest, InterruptEndsASleepInProgressAndLaterOnes) {
  ConnBackoff backoff;
  for (int i = 0; i < 10; ++i) backoff.update_backoff();  // 512 s
  auto sleeping = std::async(std::launch::async, [&] { backoff.do_backoff(); });
  // Whether the interrupt comes before or during the sleep, it must end it.
  backoff.interrupt_backoff();
  // On a timeout the future's destructor still waits for the sleep to end, so a failure here can
  // take minutes to finish.
  ASSERT_EQ(sleeping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Without the lasting interrupt this would sleep another 512 s.
  EXPECT_LT(time_of([&] { backoff.update_and_do_backoff(); }), milliseconds(5000));
}

TEST(ConnBackoffTest, CutShortEndsOneSleepOnly) {
  ObservedBackoff backoff;
  for (int i = 0; i < 10; ++i) backoff.update_backoff();  // 512 s
  auto sleeping = std::async(std::launch::async, [&] { backoff.do_backoff(); });
  // Before or during the sleep, the cut ends it.
  backoff.cut_short();
  ASSERT_EQ(sleeping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The next sleep is a whole one again.
  backoff.reset_backoff();
  // Brings the delay down to 1000 ms, so the uncut sleep is short enough to time.
  backoff.update_backoff();
  EXPECT_GE(time_of([&] { backoff.do_backoff(); }), milliseconds(1000));
}

}  // namespace
