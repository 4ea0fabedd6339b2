// The registry as a scrape sees it: exact exposition text, escaping, value
// formats, histogram buckets, and series that come and go with their handles.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <vantrel/metrics/health_reasons.h>
#include <vantrel/metrics/metrics.h>

namespace {

using testing::HasSubstr;
using testing::Not;
using vtr::metrics::Family;
using vtr::metrics::Registry;
using vtr::metrics::Type;

// The three families are shared by the tests below. Every test makes its own Registry, so no value
// carries over from one test to the next.
const Family kRequests{"test_requests_total", "Requests served.", Type::kCounter};
const Family kTemperature{"test_temperature_celsius", "Temperature.", Type::kGauge};
// The numbers are the upper bounds of the buckets. The bucket for +Inf is not listed here;
// rendering adds it after the last bound.
const Family kLatency{"test_latency_seconds", "Latency.", Type::kHistogram, {0.1, 1, 10}};

// Block b is registered before block a, so the expected text proves that series are sorted and not
// listed as they were registered. The comparison covers the whole text, so a stray line or a
// missing line feed fails it too.
TEST(MetricsRendering, FamiliesAndSeriesAppearSortedWithHelpAndType) {
  Registry registry;
  auto b = registry.counter(kRequests, {{"block", "b"}});
  auto a = registry.counter(kRequests, {{"block", "a"}});
  auto temperature = registry.gauge(kTemperature);
  a.add(3);
  b.add();
  temperature.set(-2.5);
  EXPECT_EQ(registry.render(),
            "# HELP test_requests_total Requests served.\n"
            "# TYPE test_requests_total counter\n"
            "test_requests_total{block=\"a\"} 3\n"
            "test_requests_total{block=\"b\"} 1\n"
            "# HELP test_temperature_celsius Temperature.\n"
            "# TYPE test_temperature_celsius gauge\n"
            "test_temperature_celsius -2.5\n");
}

TEST(MetricsRendering, HistogramBucketsAreCumulativeAndABoundHoldsItsOwnValue) {
  Registry registry;
  auto latency = registry.histogram(kLatency, {{"block", "x"}});
  for (double value : {0.05, 0.1, 0.5, 10.0, 11.0}) latency.observe(value);
  EXPECT_EQ(registry.render(),
            "# HELP test_latency_seconds Latency.\n"
            "# TYPE test_latency_seconds histogram\n"
            "test_latency_seconds_count{block=\"x\"} 5\n"
            "test_latency_seconds_sum{block=\"x\"} 21.65\n"
            "test_latency_seconds_bucket{block=\"x\",le=\"0.1\"} 2\n"
            "test_latency_seconds_bucket{block=\"x\",le=\"1\"} 3\n"
            "test_latency_seconds_bucket{block=\"x\",le=\"10\"} 4\n"
            "test_latency_seconds_bucket{block=\"x\",le=\"+Inf\"} 5\n");
}

// NaN compares false with any bound, so no finite bucket may take it. It must still reach +Inf,
// because that bucket stands for the total number of observations.
TEST(MetricsRendering, NaNObservationCountsOnlyInTheInfiniteBucket) {
  Registry registry;
  auto latency = registry.histogram(kLatency);
  latency.observe(std::numeric_limits<double>::quiet_NaN());
  const std::string text = registry.render();
  EXPECT_THAT(text, HasSubstr("test_latency_seconds_bucket{le=\"10\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("test_latency_seconds_bucket{le=\"+Inf\"} 1\n"));
}

// The same labels in another order name the same series, so the add through the second handle
// shows on the series made by the first. The order of the first call stays in the text.
TEST(MetricsRendering, LabelsAreShownInTheOrderGivenFirst) {
  Registry registry;
  auto counter = registry.counter(kRequests, {{"type", "T"}, {"block", "b"}});
  auto same = registry.counter(kRequests, {{"block", "b"}, {"type", "T"}});
  same.add();
  EXPECT_THAT(registry.render(), HasSubstr("test_requests_total{type=\"T\",block=\"b\"} 1\n"));
}

// In memory the help is a, one backslash, b, a line feed and c. The text must hold two backslashes
// and then a backslash with the letter n, or the HELP line would break in two.
TEST(MetricsRendering, HelpEscapesBackslashAndLineFeed) {
  Registry registry;
  auto counter = registry.counter(Family{"test_x_total", "a\\b\nc", Type::kCounter});
  EXPECT_THAT(registry.render(), HasSubstr("# HELP test_x_total a\\\\b\\nc\n"));
}

// One label value and the form it must take between the quotes. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct EscapeCase {
  const char* name;
  std::string value;
  std::string shown;
};

class LabelValueEscaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(LabelValueEscaping, ShowsTheValueAsTheFormatRequires) {
  Registry registry;
  // The handle is not used again, but it must stay alive until the render, since the series goes
  // with it. Nothing is added, hence the 0 in the expected line.
  auto counter = registry.counter(kRequests, {{"site", GetParam().value}});
  EXPECT_THAT(registry.render(),
              HasSubstr("test_requests_total{site=\"" + GetParam().shown + "\"} 0\n"));
}

// Bytes that are not valid UTF-8 become U+FFFD, written EF BF BD, one for each bad byte: the cut
// sequence E2 82 gives two, the surrogate ED A0 80 three. The stray byte's literal is split
// because b is a hexadecimal digit and would otherwise be read as part of the escape before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabelValueEscaping,
    testing::Values(EscapeCase{"Plain", "site/ts-1", "site/ts-1"},
                    EscapeCase{"Backslash", "a\\b", "a\\\\b"},
                    EscapeCase{"Quote", "say \"hi\"", "say \\\"hi\\\""},
                    EscapeCase{"LineFeed", "a\nb", "a\\nb"},
                    EscapeCase{"Utf8Kept", "temp\xC2\xB0\xE2\x82\xAC\xF0\x9F\x98\x80",
                               "temp\xC2\xB0\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    EscapeCase{"StrayByte",
                               "a\xFF"
                               "b",
                               "a\xEF\xBF\xBD"
                               "b"},
                    EscapeCase{"CutSequence", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
                    EscapeCase{"Overlong", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    EscapeCase{"Surrogate", "\xED\xA0\x80",
                               "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// A gauge value and the exact text expected for it; the name again ends up in the test's name.
struct ValueCase {
  const char* name;
  double value;
  const char* text;
};

class SampleValueFormat : public testing::TestWithParam<ValueCase> {};

TEST_P(SampleValueFormat, ReadsBackAsTheSameValue) {
  Registry registry;
  auto gauge = registry.gauge(kTemperature);
  gauge.set(GetParam().value);
  // The line feed in front ties the match to a sample line, since the HELP and TYPE lines hold the
  // metric name as well. The one at the end stops a longer number from passing, as 1234 would for
  // an expected 123.
  EXPECT_THAT(registry.render(),
              HasSubstr(std::string("\ntest_temperature_celsius ") + GetParam().text + "\n"));
}

// 9007199254740992 is 2 to the power 53, up to which a double holds every whole number exactly, so
// it must appear with all its digits. 1e20 may use an exponent. The spellings of NaN and the
// infinities are those of the library's serializer.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleValueFormat,
    testing::Values(ValueCase{"Zero", 0.0, "0"}, ValueCase{"Whole", 1234.0, "1234"},
                    ValueCase{"Negative", -3.0, "-3"}, ValueCase{"Fraction", 0.001, "0.001"},
                    ValueCase{"LargestExact", 9007199254740992.0, "9007199254740992"},
                    ValueCase{"Huge", 1e20, "1e+20"},
                    ValueCase{"NaN", std::numeric_limits<double>::quiet_NaN(), "Nan"},
                    ValueCase{"PlusInf", std::numeric_limits<double>::infinity(), "+Inf"},
                    ValueCase{"MinusInf", -std::numeric_limits<double>::infinity(), "-Inf"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// The handles sit in unique_ptrs so that the test can end them one at a time. Both count into one
// cell, 1 + 1 = 2, and that total survives the first reset. With the second the family goes as
// well, so not even its HELP and TYPE lines remain.
TEST(MetricsRegistration, SeriesGoesWithItsLastHandle) {
  Registry registry;
  auto first = std::make_unique<vtr::metrics::CounterHandle>(registry.counter(kRequests));
  auto second = std::make_unique<vtr::metrics::CounterHandle>(registry.counter(kRequests));
  first->add();
  second->add();
  EXPECT_THAT(registry.render(), HasSubstr("test_requests_total 2\n"));
  first.reset();
  EXPECT_THAT(registry.render(), HasSubstr("test_requests_total 2\n"));
  second.reset();
  EXPECT_EQ(registry.render(), "");
}

// The inner block destroys the moved-from handle before the check. Its registration must have been
// emptied by the move, or its destructor would remove the series that the new handle still uses.
TEST(MetricsRegistration, MovedHandleKeepsItsSeries) {
  Registry registry;
  vtr::metrics::CounterHandle moved;
  {
    auto original = registry.counter(kRequests);
    original.add(5);
    moved = std::move(original);
  }
  EXPECT_TRUE(moved.exposed());
  EXPECT_THAT(registry.render(), HasSubstr("test_requests_total 5\n"));
}

// The reading changes from 1 to 4 after the registration, so a 4 in the text proves that the
// callback runs at the scrape. The later callback has the same labels and hides the earlier one;
// when its registration ends, the earlier one shows again.
TEST(MetricsRegistration, CallbackIsReadAtScrapeAndALaterOneShadowsTheEarlier) {
  Registry registry;
  double reading = 1;
  auto earlier = registry.callback(kTemperature, {}, [&] { return reading; });
  reading = 4;
  EXPECT_THAT(registry.render(), HasSubstr("test_temperature_celsius 4\n"));
  {
    auto later = registry.callback(kTemperature, {}, [] { return 9.0; });
    EXPECT_THAT(registry.render(), HasSubstr("test_temperature_celsius 9\n"));
  }
  EXPECT_THAT(registry.render(), HasSubstr("test_temperature_celsius 4\n"));
}

// One broken reader must not cost the scrape its other series: room a is left out altogether, not
// shown as 0, and room b is still there.
TEST(MetricsRegistration, ThrowingCallbackIsSkippedAndTheRestRendered) {
  Registry registry;
  auto failing = registry.callback(kTemperature, {{"room", "a"}},
                                   []() -> double { throw std::runtime_error("no sensor"); });
  auto working = registry.callback(kTemperature, {{"room", "b"}}, [] { return 20.0; });
  const std::string text = registry.render();
  EXPECT_THAT(text, Not(HasSubstr("room=\"a\"")));
  EXPECT_THAT(text, HasSubstr("test_temperature_celsius{room=\"b\"} 20\n"));
}

// A family and labels that the registry must turn down. The family's type decides whether the test
// asks for a counter or a histogram.
struct RefusedCase {
  const char* name;
  Family family;
  vtr::metrics::Labels labels;
};

class RefusedRegistration : public testing::TestWithParam<RefusedCase> {};

// Whatever cannot be exposed is not shown, and its handle still counts.
TEST_P(RefusedRegistration, IsNotShownAndItsHandleStillWorks) {
  Registry registry;
  // Takes the name test_taken as a gauge for the case that asks for it as a counter. The handle
  // has to live through the test, since the family would otherwise go and its name be free again.
  auto existing = registry.gauge(Family{"test_taken", "As a gauge.", Type::kGauge});
  const RefusedCase& refused = GetParam();
  if (refused.family.type == Type::kHistogram) {
    auto handle = registry.histogram(refused.family, refused.labels);
    handle.observe(1);
    EXPECT_FALSE(handle.exposed());
  } else {
    auto handle = registry.counter(refused.family, refused.labels);
    handle.add(7);
    // A refused handle counts on its own, so the calling code needs no check before it uses the
    // handle.
    EXPECT_EQ(handle.value(), 7u);
    EXPECT_FALSE(handle.exposed());
  }
  // 7 is the value of the refused counter and _bucket would come from the refused histogram, so
  // neither may appear. The gauge registered above is still rendered, which is why the text is not
  // compared with an empty one.
  EXPECT_THAT(registry.render(), Not(HasSubstr(" 7\n")));
  EXPECT_THAT(registry.render(), Not(HasSubstr("_bucket")));
}

// The taken family repeats the gauge's help word for word, so the type is the one difference that
// can cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRegistration,
    testing::Values(
        RefusedCase{"MetricNameWithDash", Family{"test-bad", "h", Type::kCounter}, {}},
        RefusedCase{"MetricNameStartingWithDigit", Family{"1test", "h", Type::kCounter}, {}},
        RefusedCase{"LabelNameWithDash", kRequests, {{"my-label", "x"}}},
        RefusedCase{"ReservedLabelName", kRequests, {{"__name__", "x"}}},
        RefusedCase{"LabelGivenTwice", kRequests, {{"a", "x"}, {"a", "y"}}},
        RefusedCase{"LeOnAHistogram", kLatency, {{"le", "1"}}},
        RefusedCase{
            "FamilyTakenByAnotherType", Family{"test_taken", "As a gauge.", Type::kCounter}, {}},
        RefusedCase{
            "BucketsNotAscending", Family{"test_h_seconds", "h", Type::kHistogram, {1, 0.5}}, {}}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The handles are temporaries that end with their statements. A callback yields a single number
// and cannot fill buckets, so it is refused for a histogram.
TEST(MetricsRegistration, CounterCallsAreRefusedForAHistogramFamilyAndTheReverse) {
  Registry registry;
  EXPECT_FALSE(registry.counter(kLatency).exposed());
  EXPECT_FALSE(registry.histogram(kRequests).exposed());
  EXPECT_FALSE(registry.callback(kLatency, {}, [] { return 1.0; }).active());
  EXPECT_EQ(registry.render(), "");
}

// Reasons are joined with "; " in the order their readers were added. A reader that returns an
// empty text or throws leaves no gap and no extra separator, and readers of another block are not
// mixed in. Resetting a registration takes its reader out, and an unknown block gives an empty
// text.
TEST(HealthReasonsBoard, JoinsTheBlocksReadersInOrderAndForgetsRemovedOnes) {
  vtr::metrics::HealthReasons board;
  auto queue = board.add("ts", [] { return std::string("disk queue full"); });
  auto quiet = board.add("ts", [] { return std::string(); });
  auto throwing = board.add("ts", []() -> std::string { throw std::runtime_error("x"); });
  auto backoff = board.add("ts", [] { return std::string("back-off in force, 3 s left"); });
  auto other = board.add("other", [] { return std::string("not mine"); });
  EXPECT_EQ(board.reason_for("ts"), "disk queue full; back-off in force, 3 s left");
  queue.reset();
  EXPECT_EQ(board.reason_for("ts"), "back-off in force, 3 s left");
  EXPECT_EQ(board.reason_for("nobody"), "");
}

}  // namespace
