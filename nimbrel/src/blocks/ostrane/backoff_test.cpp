/*
 * Checks the back-off's windows: when they open and close, how they grow, and what a reset does.
 * The fixture's tests run on a clock that moves only through advance(), so they can probe a
 * window's edge to the millisecond without sleeping; the last test uses the real steady clock.
 */
#include "backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A back-off on a clock that the test moves.
class BackoffTest : public ::testing::Test {
 protected:
  Backoff::Clock::time_point now = Backoff::Clock::time_point(seconds(1000000));
  // The lambda reads `now` at each call, so advance() takes effect at once.
  Backoff backoff{120, [this] { return now; }};

  void advance(Backoff::Clock::duration by) { now += by; }
};

TEST_F(BackoffTest, NewBackoffIsOff) { EXPECT_FALSE(backoff.is_on()); }

TEST_F(BackoffTest, FirstFailureOpensTwoSecondWindowFromNow) {
  advance(seconds(30));
  backoff.update();
  EXPECT_TRUE(backoff.is_on());
  advance(milliseconds(1999));
  EXPECT_TRUE(backoff.is_on());
  // At exactly 2000 ms the window is already closed.
  advance(milliseconds(1));
  EXPECT_FALSE(backoff.is_on());
}

TEST_F(BackoffTest, WindowsDoubleUpToTheCapAndEachStartsAtItsFailure) {
  std::vector<time_t> windows;
  for (int i = 0; i < 9; ++i) {
    backoff.update();
    windows.push_back(backoff.current());
    EXPECT_EQ(backoff.ends_at(), now + seconds(backoff.current()));
    advance(seconds(backoff.current()));
    EXPECT_FALSE(backoff.is_on());
  }
  // The seventh doubling would give 128, which the cap cuts to 120.
  EXPECT_EQ(windows, (std::vector<time_t>{2, 4, 8, 16, 32, 64, 120, 120, 120}));
}

// Once at the cap, every failure still opens a window: the topic is never
// retried without a pause.
TEST_F(BackoffTest, FailureAtTheCapOpensAFreshWindow) {
  // The clock stands still here; the seventh failure already reaches the cap.
  for (int i = 0; i < 10; ++i) backoff.update();
  advance(seconds(500));
  ASSERT_FALSE(backoff.is_on());
  backoff.update();
  EXPECT_TRUE(backoff.is_on());
  advance(seconds(119));
  EXPECT_TRUE(backoff.is_on());
  advance(seconds(1));
  EXPECT_FALSE(backoff.is_on());
}

TEST_F(BackoffTest, ResetClosesTheWindowAndStartsOverAtTwo) {
  for (int i = 0; i < 5; ++i) backoff.update();
  ASSERT_TRUE(backoff.is_on());
  backoff.reset();
  EXPECT_FALSE(backoff.is_on());
  backoff.update();
  EXPECT_EQ(backoff.current(), 2);
  EXPECT_EQ(backoff.ends_at(), now + seconds(2));
}

TEST(BackoffSteadyClockTest, RealClockWindowIsOpenRightAfterAFailure) {
  Backoff backoff(120);
  backoff.update();
  EXPECT_TRUE(backoff.is_on());
  // Compares with 1 s rather than 2 because real time passes between the two clock readings.
  EXPECT_GT(backoff.ends_at(), Backoff::Clock::now() + seconds(1));
}

}  // namespace
