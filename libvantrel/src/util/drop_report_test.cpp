/*
 * Hands the drop report made-up time points, so its interval is tested without waiting, and checks
 * how a due report is worded.
 */
#include <vantrel/util/drop_report.h>

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using vtr::DropReport;

TEST(DropReportTest, WarnsAtOnceThenSumsDropsUntilTheIntervalHasPassed) {
  DropReport report(seconds(10));
  const DropReport::Clock::time_point start{};
  const auto first = report.record("not JSON", start + seconds(100));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->dropped, 1u);
  EXPECT_EQ(first->last_reason, "not JSON");

  // Both drops fall within 10 s of the report at 100 s, so they are only counted. The one at 110 s
  // then reports three: these two and itself.
  EXPECT_FALSE(report.record("empty", start + seconds(101)).has_value());
  EXPECT_FALSE(report.record("too deep", start + seconds(109)).has_value());

  const auto second = report.record("invalid UTF-8", start + seconds(110));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->dropped, 3u);
  EXPECT_EQ(second->last_reason, "invalid UTF-8");

  // The interval now runs from the report at 110 s.
  EXPECT_FALSE(report.record("x", start + seconds(119)).has_value());
}

TEST(DropReportTest, SummaryShowsTheCountOnlyWhenMoreThanOneWasDropped) {
  EXPECT_EQ((DropReport::Due{1, ""}).summary(), "");
  EXPECT_EQ((DropReport::Due{1, "not JSON"}).summary(), " (not JSON)");
  EXPECT_EQ((DropReport::Due{7, ""}).summary(), " (7 since the last report)");
  EXPECT_EQ((DropReport::Due{7, "not JSON"}).summary(),
            " (7 since the last report; last: not JSON)");
}

}  // namespace
