#include "call_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_helpers.h"

namespace {

using std::chrono::milliseconds;

TEST(CallWatchdogTest, CancelsACallThatOutlivesItsTimeout) {
  ostrane::CallWatchdog watchdog;
  std::atomic<int> cancels{0};
  watchdog.arm([&] { ++cancels; }, milliseconds(50));
  ASSERT_TRUE(vttest::wait_until([&] { return cancels == 1; }));
  EXPECT_TRUE(watchdog.disarm());
  EXPECT_EQ(cancels, 1);
}

TEST(CallWatchdogTest, CallDisarmedInTimeIsNeverCancelled) {
  ostrane::CallWatchdog watchdog;
  std::atomic<int> cancels{0};
  for (int i = 0; i < 100; ++i) {
    watchdog.arm([&] { ++cancels; }, milliseconds(60000));
    EXPECT_FALSE(watchdog.disarm());
  }
  EXPECT_EQ(cancels, 0);
}

TEST(CallWatchdogTest, HoldCancelsTheArmedCallAndEveryLaterOneAtOnce) {
  ostrane::CallWatchdog watchdog;
  std::atomic<int> cancels{0};
  watchdog.arm([&] { ++cancels; }, milliseconds(60000));
  watchdog.cancel_and_hold();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(watchdog.disarm());
  watchdog.arm([&] { ++cancels; }, milliseconds(60000));
  EXPECT_EQ(cancels, 2);
  EXPECT_TRUE(watchdog.disarm());

  watchdog.release_hold();
  watchdog.arm([&] { ++cancels; }, milliseconds(60000));
  EXPECT_FALSE(watchdog.disarm());
  EXPECT_EQ(cancels, 2);
}

TEST(CallWatchdogTest, DestroyingWithACallArmedReturnsPromptly) {
  vttest::must_finish(
      [] {
        ostrane::CallWatchdog watchdog;
        watchdog.arm([] {}, milliseconds(600000));
      },
      milliseconds(2000));
}

}  // namespace
