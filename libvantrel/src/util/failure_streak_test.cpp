/*
 * Drives a failure streak with explicit time points and checks which failures are due for a
 * report, what a finished run returns, and how durations and counts read as text. failed() and
 * succeeded() return an empty optional when there is nothing to report.
 */
#include <vantrel/util/failure_streak.h>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vtr::FailureStreak;

const FailureStreak::Clock::time_point kStart{};

TEST(FailureStreakTest, FirstFailureIsDueThenOneLinePerIntervalWithTheCount) {
  FailureStreak streak(seconds(60));
  const auto first = streak.failed(kStart);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->first);
  EXPECT_EQ(first->since_last, 1u);

  // A second each, as a subscription retried every second would fail.
  for (int s = 1; s < 60; ++s) EXPECT_FALSE(streak.failed(kStart + seconds(s))) << s;
  const auto later = streak.failed(kStart + seconds(60));
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->first);
  // The 59 silent failures at 1 to 59 s and this one; the total below also includes the first,
  // hence 61.
  EXPECT_EQ(later->since_last, 60u);
  EXPECT_EQ(later->failures, 61u);
  EXPECT_EQ(later->lasted, seconds(60));
}

TEST(FailureStreakTest, SuccessEndsTheRunWithItsCountAndLength) {
  FailureStreak streak(seconds(60));
  EXPECT_FALSE(streak.succeeded(kStart).has_value());  // no run

  streak.failed(kStart);
  streak.failed(kStart + seconds(1));
  const auto ended = streak.succeeded(kStart + seconds(3));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->failures, 2u);
  // Measured from the first failure to the success, not to the last failure, which would give 1 s.
  EXPECT_EQ(ended->lasted, seconds(3));
  EXPECT_FALSE(streak.succeeded(kStart + seconds(4)).has_value());

  // The next run reports its first failure at once.
  const auto next = streak.failed(kStart + seconds(5));
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->first);
  EXPECT_EQ(next->failures, 1u);
}

TEST(FailureStreakTest, ARunBegunBeforeItsFirstFailureCountsFromTheBeginning) {
  FailureStreak streak(seconds(60));
  streak.begin(kStart);
  streak.begin(kStart + seconds(5));  // already running: no new beginning
  const auto first = streak.failed(kStart + seconds(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->first);
  // Counted from the first begin(); had the second one restarted the run, this would be 5 s.
  EXPECT_EQ(first->lasted, seconds(10));

  const auto ended = streak.succeeded(kStart + seconds(12));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->lasted, seconds(12));
  EXPECT_EQ(ended->failures, 1u);

  // Begun and ended without a failure: an outage of no failed attempt.
  streak.begin(kStart + seconds(20));
  const auto quick = streak.succeeded(kStart + seconds(21));
  // An open run is reported even without failures, whereas a success with no run returns nothing.
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->failures, 0u);
}

TEST(FailureStreakTest, DurationsReadInTheirTwoLargestUnits) {
  struct Case {
    FailureStreak::Clock::duration duration;
    const char* text;
  };
  // Units are cut off, not rounded, and milliseconds show only below one second: 12999 ms reads
  // "12 s". A second unit of zero is left out, and the 59 s after 3 d 4 h are dropped. A negative
  // duration reads as zero.
  const Case cases[] = {
      {milliseconds(0), "0 ms"},
      {milliseconds(850), "850 ms"},
      {milliseconds(12999), "12 s"},
      {seconds(60), "1 min"},
      {seconds(184), "3 min 4 s"},
      {seconds(7500), "2 h 5 min"},
      {seconds(3 * 86400 + 4 * 3600 + 59), "3 d 4 h"},
      {milliseconds(-5), "0 ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(vtr::describe_duration(c.duration), c.text);
  EXPECT_EQ(vtr::count_of(1, "failed attempt"), "1 failed attempt");
  EXPECT_EQ(vtr::count_of(0, "failed attempt"), "0 failed attempts");
  EXPECT_EQ(vtr::count_of(12, "failed attempt"), "12 failed attempts");
}

}  // namespace
