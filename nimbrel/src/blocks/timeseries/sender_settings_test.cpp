// The sender's settings from "store_forward": disk budget, batch limit and
// batching interval.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/zeb_test_support.h"
#include "timeseries_config.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;

// `cache_size` is half of the configured bytes, and `batch_size` follows from that half rather
// than from the configured number: 400000 gives 200000, then 200000 - 16 = 199984.
struct CacheSizeCase {
  const char* config;
  size_t cache_size;
  size_t batch_size;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type. A failing case then shows its JSON instead of the bytes of the struct.
void PrintTo(const CacheSizeCase& c, std::ostream* out) { *out << c.config; }

class CacheSizeTest : public testing::TestWithParam<CacheSizeCase> {};

TEST_P(CacheSizeTest, HalfTheBudgetAndABatchThatFitsOneRecord) {
  const CacheSizeCase& c = GetParam();
  const size_t cache = tsblock::get_max_cache_size("ts", json::parse(c.config));
  EXPECT_EQ(cache, c.cache_size);
  EXPECT_EQ(tsblock::get_max_batch_size(cache), c.batch_size);
}

// 1000000 halves to 500000, whose 499984 is cut to the 307200 cap. 2 leaves a 1-byte queue, too
// small for the 16-byte header, hence 0 and not a wrapped subtraction. 34 is the smallest budget
// that leaves a batch: 17 - 16 = 1. The fraction of 1000.9 is dropped: 1000 / 2 = 500.
INSTANTIATE_TEST_SUITE_P(
    Budgets, CacheSizeTest,
    testing::Values(CacheSizeCase{R"({"max_store_size": 1000000})", 500000, 307200},
                    CacheSizeCase{R"({"max_store_size": 400000, "max_store_size_units": "B"})",
                                  200000, 199984},
                    CacheSizeCase{R"({"max_store_size": 2, "max_store_size_units": "b"})", 1, 0},
                    CacheSizeCase{R"({"max_store_size": 34})", 17, 1},
                    // 8 GiB: a 4 GiB queue, no wrap through 32 bits.
                    CacheSizeCase{R"({"max_store_size": 8589934592})", 4294967296, 307200},
                    CacheSizeCase{R"({"max_store_size": 1000.9})", 500, 484}));

struct BadBudgetCase {
  const char* config;
  const char* error;
};

void PrintTo(const BadBudgetCase& c, std::ostream* out) { *out << c.config; }

class BadBudgetTest : public testing::TestWithParam<BadBudgetCase> {};

// FAIL() records the failure and returns from the test body, so an accepted budget does not reach
// the catch block and pass for a refusal.
TEST_P(BadBudgetTest, IsRefusedWithItsText) {
  try {
    tsblock::get_max_cache_size("blk", json::parse(GetParam().config));
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
  }
}

// A size of 1 is refused because its half is 0, and -4 must be refused rather than wrap to a huge
// unsigned size. The units message quotes the lower-cased value, so "KB" is expected as "kb".
INSTANTIATE_TEST_SUITE_P(
    Budgets, BadBudgetTest,
    testing::Values(
        BadBudgetCase{R"({})", "max_store_size must be a positive value"},
        BadBudgetCase{R"({"max_store_size": 1})", "max_store_size must be a positive value"},
        BadBudgetCase{R"({"max_store_size": -4})", "max_store_size must be a positive value"},
        BadBudgetCase{R"({"max_store_size": "100"})", "max_store_size: type must be number"},
        BadBudgetCase{R"({"max_store_size": 100, "max_store_size_units": "KB"})",
                      "Actual value in \"blk\" block: \"kb\""},
        BadBudgetCase{R"({"max_store_size": 100, "max_store_size_units": 1})",
                      "max_store_size_units: type must be string"}));

// BadBudgetTest catches std::exception and compares texts, so the exception type for wrong units
// is pinned here. The parameterized cases register under the "Budgets/" prefix, which lets this
// plain TEST share their suite name.
TEST(CacheSizeTest, WrongUnitsAreARuntimeError) {
  EXPECT_THROW(tsblock::get_max_cache_size(
                   "b", json{{"max_store_size", 100}, {"max_store_size_units", "MB"}}),
               std::runtime_error);
}

struct IntervalCase {
  const char* config;
  long long seconds;
  const char* log_line;  // expected among the lines, or ""
};

void PrintTo(const IntervalCase& c, std::ostream* out) { *out << c.config; }

class IntervalTest : public testing::TestWithParam<IntervalCase> {};

// An empty `log_line` skips the log check; it does not assert that nothing was logged.
TEST_P(IntervalTest, WholeSecondsAtLeastOne) {
  zebtest::LogCapture capture;
  const auto interval = tsblock::get_batch_interval(json::parse(GetParam().config),
                                                    vtlog::get_log_safe(capture.name()));
  EXPECT_EQ(interval.count(), GetParam().seconds);
  if (*GetParam().log_line != '\0') {
    EXPECT_TRUE(capture.contains(GetParam().log_line)) << capture.text();
  }
}

// 2500 ms is cut to 2 s, not rounded, and 999 ms would be cut to 0, so it is raised to 1 s with a
// warning. The string "3000" counts as non-numeric. 1e300 expects a cap of 366 days (31622400 s),
// because such a value fits no integer count of seconds.
INSTANTIATE_TEST_SUITE_P(
    Intervals, IntervalTest,
    testing::Values(
        IntervalCase{R"({"max_batch_interval": 2500})", 2, ""},
        IntervalCase{R"({"max_batch_interval": 999})", 1,
                     "'max_batch_interval' field is less than 1000. Defaulting to 1000 ms"},
        IntervalCase{R"({})", 1, "'max_batch_interval' field defaulting to 1000"},
        IntervalCase{R"({"max_batch_interval": -5000})", 1,
                     "'max_batch_interval' field must be a non-negative number of milliseconds. "
                     "Defaulting to 1000"},
        IntervalCase{R"({"max_batch_interval": "3000"})", 1,
                     "'max_batch_interval' field must be a non-negative number of milliseconds. "
                     "Defaulting to 1000"},
        IntervalCase{R"({"max_batch_interval": 1e300})", 366LL * 24 * 3600, ""}));

}  // namespace
