/*
 * Checks the delays and the waiting window of the back-off policy. The parameterised suite calls
 * fail() repeatedly on a fresh policy and compares the returned delays with a table. The fixture
 * suite gives the policy a clock of its own, so the edges of a window are tested to the
 * millisecond without sleeping.
 */
#include <vantrel/util/backoff_policy.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Policy = vtr::BackoffPolicy;

std::vector<long> delays_of(Policy& policy, int failures) {
  std::vector<long> delays;
  for (int i = 0; i < failures; ++i) delays.push_back(policy.fail().count());
  return delays;
}

struct SequenceCase {
  const char* name;
  Policy::Limits limits;
  int failures;
  std::vector<long> expected;
};

class BackoffPolicySequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(BackoffPolicySequence, DelaysGrowByTheLimits) {
  Policy policy(GetParam().limits);
  EXPECT_EQ(policy.delay(), milliseconds(0));
  EXPECT_EQ(delays_of(policy, GetParam().failures), GetParam().expected);
}

// The second limit is compared with the current delay, not the next one: 256000 is below 511999
// and doubles to 512000, which then repeats. The third limit caps the result, so 64000 is followed
// by 120000, not 128000. Doubling two thirds of the maximum would overflow, so the maximum itself
// is expected.
INSTANTIATE_TEST_SUITE_P(
    Limits, BackoffPolicySequence,
    ::testing::Values(
        SequenceCase{"ReconnectDoublesPastTheLastDoublingOnce",
                     {milliseconds(1000), milliseconds(511999)},
                     11,
                     {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 512000, 512000}},
        SequenceCase{"CapHoldsTheDelayExactly",
                     {milliseconds(2000), milliseconds(120000), milliseconds(120000)},
                     8,
                     {2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000}},
        SequenceCase{"HugeLimitsNeverOverflow",
                     {milliseconds::max() / 3, milliseconds::max()},
                     4,
                     {(milliseconds::max() / 3).count(), (milliseconds::max() / 3 * 2).count(),
                      milliseconds::max().count(), milliseconds::max().count()}},
        SequenceCase{
            "NegativeFirstMeansNoDelay", {milliseconds(-5), milliseconds(100)}, 2, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

class BackoffPolicyWindow : public ::testing::Test {
 protected:
  // The policy's clock reads this member, so a test moves time by adding to it.
  Policy::Clock::time_point now{std::chrono::seconds(1000)};
  Policy policy{{milliseconds(1000), milliseconds(4000)}, [this] { return now; }};
};

TEST_F(BackoffPolicyWindow, EachFailureOpensAWindowFromItsOwnTime) {
  EXPECT_FALSE(policy.waiting());
  policy.fail();
  EXPECT_TRUE(policy.waiting());
  EXPECT_EQ(policy.ends_at(), now + milliseconds(1000));
  now += milliseconds(999);
  EXPECT_TRUE(policy.waiting());
  // At exactly ends_at() the window is already over.
  now += milliseconds(1);
  EXPECT_FALSE(policy.waiting());
  policy.fail();
  EXPECT_EQ(policy.ends_at(), now + milliseconds(2000));
}

TEST_F(BackoffPolicyWindow, ResetClosesTheWindowAndStartsOver) {
  policy.fail();
  policy.fail();
  policy.reset();
  EXPECT_FALSE(policy.waiting());
  EXPECT_EQ(policy.delay(), milliseconds(0));
  // A third failure in a row would have given 4000.
  EXPECT_EQ(policy.fail(), milliseconds(1000));
}

}  // namespace
