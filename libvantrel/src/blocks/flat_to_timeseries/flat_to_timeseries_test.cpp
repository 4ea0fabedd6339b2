// FLATTOTIMESERIES: input item -> exact time-series bytes and lines written,
// malformed items included; attributes; a prompt stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "block_test_rig.h"

namespace {

using blocktest::drain;
using blocktest::StdoutCapture;
using blocktest::StringSink;
using blocktest::StringSource;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using vtr::json;
using LineMatcher = testing::Matcher<const std::string&>;

// A warning line of the block's logger.
LineMatcher warning(const std::string& text) {
  // EndsWith leaves the start of the log line open, so only the logger name, the level and the
  // text are fixed.
  return testing::EndsWith("[converter] [warning] " + text);
}
LineMatcher exactly(const std::string& text) { return testing::Eq(text); }

// A missing timestamp is reported twice, first through the logger and then straight to standard
// output, so rows list these two matchers in that order.
const LineMatcher kNoTimestampWarning = warning("Unable to find timestamp");
const LineMatcher kNoTimestampLine = exactly("Unable to find timestamp");

// In expected outputs, NOW stands for the current time in milliseconds.
constexpr const char* kNow = "NOW";

// One row: the item pushed in, the messages expected out and every line expected on standard
// output, in order. Empty outputs mean the item must be dropped, and
// RunningBlockGoesOnAfterUnusableItems selects its items by exactly that.
struct ConvertCase {
  const char* name;
  std::string item;
  std::vector<std::string> outputs;
  std::vector<LineMatcher> lines;
};
// gtest finds this overload when it prints a parameter. The cut at 200 characters matters for
// NestedTooDeeply, whose item is more than 100000 characters long.
void PrintTo(const ConvertCase& c, std::ostream* out) { *out << c.item.substr(0, 200); }

// Both stamp and measure are raw JSON text, so a string measure must bring its own quotes. The
// keys stand in alphabetical order because nlohmann::json keeps object members sorted, and the
// comparison is byte for byte.
std::string one_tag(const std::string& stamp, const std::string& measure,
                    const std::string& name = "a") {
  return R"({"body":[{"attributes":{"source":"ZEB"},"datapoints":[[)" + stamp + "," + measure +
         R"(,3]],"name":")" + name + R"("}],"messageId":"weft-line"})";
}
// Expected when no member of "data" yields a tag: the message is still sent, with nothing in its
// body.
const std::string kEmptyBody = R"({"body":[],"messageId":"weft-line"})";

// kEmptyBody and the two timestamp matchers are copied while this array is initialised, so they
// must stay defined above it. Timestamps are tested on both sides of the limit:
// 9223372036854775807 goes through unchanged, while 9223372036854775808 counts as missing and gets
// the current time. A warning that contains a dumped object spans several captured lines, hence
// the three matchers of MemberWithoutValIsSkippedWithAWarning.
const ConvertCase kConvertCases[] = {
    {"TagsInNameOrder",
     R"({"timestamp": 1000, "data": {"b": {"val": 2}, "a": {"val": "x"}}})",
     {R"({"body":[{"attributes":{"source":"ZEB"},"datapoints":[[1000,"x",3]],"name":"a"},)"
      R"({"attributes":{"source":"ZEB"},"datapoints":[[1000,2,3]],"name":"b"}],)"
      R"("messageId":"weft-line"})"},
     {}},
    {"FloatMeasure",
     R"({"timestamp": 1, "data": {"a": {"val": 21.5}}})",
     {one_tag("1", "21.5")},
     {}},
    {"NullMeasure",
     R"({"timestamp": 1, "data": {"a": {"val": null}}})",
     {one_tag("1", "null")},
     {}},
    {"BooleanMeasure",
     R"({"timestamp": 1, "data": {"a": {"val": false}}})",
     {one_tag("1", "false")},
     {}},
    {"ObjectMeasureAsItCame",
     R"({"timestamp": 1, "data": {"a": {"val": {"y": 1, "x": [2]}}}})",
     {one_tag("1", R"({"x":[2],"y":1})")},
     {}},
    {"OtherMembersOfTheAttributeAreIgnored",
     R"({"timestamp": 7, "data": {"a": {"unit": "C", "val": 3}}, "site": "s"})",
     {one_tag("7", "3")},
     {}},
    {"FloatTimestampIsTruncated",
     R"({"timestamp": 1000.9, "data": {"a": {"val": 1}}})",
     {one_tag("1000", "1")},
     {}},
    {"NegativeFloatTimestampIsTruncated",
     R"({"timestamp": -1.5, "data": {"a": {"val": 1}}})",
     {one_tag("-1", "1")},
     {}},
    {"LargestTimestamp",
     R"({"timestamp": 9223372036854775807, "data": {"a": {"val": 1}}})",
     {one_tag("9223372036854775807", "1")},
     {}},
    {"SmallestTimestamp",
     R"({"timestamp": -9223372036854775808, "data": {"a": {"val": 1}}})",
     {one_tag("-9223372036854775808", "1")},
     {}},
    {"MissingTimestampIsNow",
     R"({"data": {"a": {"val": 1}}})",
     {one_tag(kNow, "1")},
     {kNoTimestampWarning, kNoTimestampLine}},
    {"UnsignedTimestampBeyondRangeIsMissing",
     R"({"timestamp": 9223372036854775808, "data": {"a": {"val": 1}}})",
     {one_tag(kNow, "1")},
     {kNoTimestampWarning, kNoTimestampLine}},
    {"LargestUnsignedTimestampIsMissing",
     R"({"timestamp": 18446744073709551615, "data": {"a": {"val": 1}}})",
     {one_tag(kNow, "1")},
     {kNoTimestampWarning, kNoTimestampLine}},
    {"FloatTimestampBeyondRangeIsMissing",
     R"({"timestamp": 1e19, "data": {"a": {"val": 1}}})",
     {one_tag(kNow, "1")},
     {kNoTimestampWarning, kNoTimestampLine}},
    {"NegativeFloatTimestampBeyondRangeIsMissing",
     R"({"timestamp": -1e300, "data": {"a": {"val": 1}}})",
     {one_tag(kNow, "1")},
     {kNoTimestampWarning, kNoTimestampLine}},
    {"MembersThatAreNotObjectsAreSkippedSilently",
     R"({"timestamp": 1, "data": {"a": 5, "b": "x", "c": [1], "d": null}})",
     {kEmptyBody},
     {}},
    {"MemberWithoutValIsSkippedWithAWarning",
     R"({"timestamp": 1, "data": {"a": 5, "b": {"x": 1}, "c": {"val": 2}}})",
     {one_tag("1", "2", "c")},
     {warning("WARN: Unable to parse member of flat json object, val is not present {"),
      exactly(R"(    "x": 1)"), exactly("}")}},
    {"EmptyDataGivesAnEmptyBody", R"({"timestamp": 1, "data": {}})", {kEmptyBody}, {}},
    // Unusable items: nothing is sent, one warning.
    {"NotJson", "not json", {}, {warning("Dropping input, not valid JSON: not json")}},
    {"TopLevelNumber", "17", {}, {warning("Dropping input, not a JSON object: 17")}},
    {"TopLevelArray", "[1, 2]", {}, {warning("Dropping input, not a JSON object: [1, 2]")}},
    {"NoData",
     R"({"value": 1})",
     {},
     {warning(R"(Dropping input without a "data" object: {"value": 1})")}},
    {"NullData",
     R"({"data": null})",
     {},
     {warning(R"(Dropping input without a "data" object: {"data": null})")}},
    {"DataArray",
     R"({"data": [1, 2]})",
     {},
     {warning(R"(Dropping input without a "data" object: {"data": [1, 2]})")}},
    {"DataNumber",
     R"({"timestamp": 1, "data": 5})",
     {},
     {warning(R"(Dropping input without a "data" object: {"timestamp": 1, "data": 5})")}},
    {"TextTimestamp",
     R"({"timestamp": "1000", "data": {"a": {"val": 1}}})",
     {},
     {warning(R"(Dropping input, "timestamp" is not a number: {"timestamp": "1000", )"
              R"("data": {"a": {"val": 1}}})")}},
    {"BooleanTimestamp",
     R"({"timestamp": true, "data": {"a": {"val": 1}}})",
     {},
     {testing::HasSubstr(R"([warning] Dropping input, "timestamp" is not a number)")}},
    {"NullTimestamp",
     R"({"timestamp": null, "data": {"a": {"val": 1}}})",
     {},
     {testing::HasSubstr(R"([warning] Dropping input, "timestamp" is not a number)")}},
    {"InvalidUtf8",
     "{\"data\": {\"a\": {\"val\": \"\xC3\x28\"}}}",
     {},
     {testing::HasSubstr("[warning] Dropping input, not valid JSON")}},
    {"NumberBeyondDoubleRange",
     R"({"timestamp": 1e400, "data": {"a": {"val": 1}}})",
     {},
     {testing::HasSubstr("[warning] Dropping input, not valid JSON")}},
    {"NestedTooDeeply",
     R"({"data": {"a": {"val": )" + std::string(50000, '[') + std::string(50000, ']') + "}}}",
     {},
     {testing::HasSubstr("[warning] Dropping input, nested too deeply")}},
};

// The output with the timestamp of every datapoint replaced by NOW, once each
// has been checked to lie within [before, after].
std::string with_now_checked(const std::string& output, long long before, long long after) {
  // The JSON is parsed only to find the stamps; the replacement works on the original text, so the
  // remaining bytes are still compared as the block wrote them.
  const json message = json::parse(output);
  std::string result = output;
  for (const auto& tag : message.at("body")) {
    const long long stamp = tag.at("datapoints").at(0).at(0).get<long long>();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. A stamp outside the window is recorded as a failure and still replaced.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // With a stamp of 5000, "[[5000,1,3]]" becomes "[[NOW,1,3]]". Tags sharing one stamp are
    // handled one per pass, since a replaced place no longer matches the search text.
    const std::string text = "[[" + std::to_string(stamp) + ",";
    const auto at = result.find(text);
    if (at != std::string::npos) result.replace(at, text.size(), std::string("[[") + kNow + ",");
  }
  return result;
}

// Must use the same clock and unit as the block's now_milliseconds, or the bounds taken around a
// conversion would mean nothing.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Test locals are destroyed before fixture members, so a converter made in a test is gone before
// the ports it was connected to and the plug-in it came from.
class FlatToTimeseriesTest : public testing::Test {
 protected:
  blocktest::PluginUnderTest plugin{"vt_flat_to_timeseries"};
  StringSource feed{"feed"};
  // One item gives at most one message and convert empties this sink after each, so a conversion
  // on the test thread finds room here.
  StringSink out{"out", 32};

  vtr::block_ptr_t make(json config = json::object()) {
    auto converter = plugin.make("converter", std::move(config));
    // Lets one test make several converters in turn, as the attributes test does: the feed lets go
    // of the earlier sink before it is connected to the new one.
    feed.disconnect();
    blocktest::connect_or_throw(feed, blocktest::sink_of(*converter));
    blocktest::connect_or_throw(blocktest::source_of(*converter), out);
    return converter;
  }
  // Hands the block one item on this thread; what it sent, and whether
  // anything was thrown (to be checked outside an StdoutCapture).
  std::vector<std::string> convert(qel::Block& converter, const std::string& item,
                                   bool* threw = nullptr) {
    // The push has to come first: handle_data takes its item from the input port on this same
    // thread, and nothing else would supply one.
    feed.push(item);
    try {
      converter.handle_data(nullptr);
    } catch (...) {
      // Callers that pass no pointer notice an exception only through the output that is missing.
      if (threw != nullptr) *threw = true;
    }
    return drain(out);
  }
};

class FlatToTimeseriesConvertTest : public FlatToTimeseriesTest,
                                    public testing::WithParamInterface<ConvertCase> {};

TEST_P(FlatToTimeseriesConvertTest, SendsExactlyTheExpectedBytes) {
  const ConvertCase& c = GetParam();
  // Begins before the converter is made, so anything printed during construction counts too and
  // would have to appear in the row.
  StdoutCapture capture;
  auto converter = make(json{{"log_level", "warn"}});

  // The two clock readings enclose the conversion, which gives the window for a stamp the block
  // takes itself.
  const long long before = now_ms();
  bool threw = false;
  auto outputs = convert(*converter, c.item, &threw);
  const long long after = now_ms();
  // The capture ends before the first expectation, so that gtest's own failure text is not
  // swallowed by it.
  const auto lines = capture.finish();

  EXPECT_FALSE(threw);

  // Runs to the shorter of the two lists and leaves a difference in count to ElementsAreArray.
  // Only rows that mention NOW are rewritten; a fixed stamp such as 1000 is compared as sent.
  for (size_t i = 0; i < outputs.size() && i < c.outputs.size(); ++i) {
    if (c.outputs[i].find(kNow) != std::string::npos) {
      outputs[i] = with_now_checked(outputs[i], before, after);
    }
  }
  EXPECT_THAT(outputs, ElementsAreArray(c.outputs));
  EXPECT_THAT(lines, ElementsAreArray(c.lines));
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FlatToTimeseriesConvertTest, testing::ValuesIn(kConvertCases),
                         [](const auto& info) { return std::string(info.param.name); });

// make() passes an empty configuration, and just the bare line is expected, without a logger line
// before it. This pins the direct write to standard output as independent of the logger.
TEST_F(FlatToTimeseriesTest, MissingTimestampIsPrintedEvenWithTheLoggerOff) {
  StdoutCapture capture;
  auto converter = make();
  convert(*converter, R"({"data": {"a": {"val": 1}}})");
  EXPECT_THAT(capture.finish(), ElementsAre("Unable to find timestamp"));
}

// Two tags per message show that the attributes are copied into each one and not moved into the
// first. The cases also fix that an empty object does not bring back the default and that a value
// other than an object is written as it is.
TEST_F(FlatToTimeseriesTest, EveryTagCarriesTheConfiguredAttributes) {
  const struct {
    json attributes;
    std::string written;
  } cases[] = {
      {json{{"site", "s1"}}, R"({"site":"s1"})"},
      {json{{"z", 1}, {"a", {{"nested", true}}}}, R"({"a":{"nested":true},"z":1})"},
      {json::object(), "{}"},
      {json("plain"), R"("plain")"},
  };
  for (const auto& c : cases) {
    auto converter = make(json{{"attributes", c.attributes}});
    EXPECT_THAT(
        convert(*converter, R"({"timestamp": 2, "data": {"x": {"val": 1}, "y": {"val": 2}}})"),
        ElementsAre(R"({"body":[{"attributes":)" + c.written +
                    R"(,"datapoints":[[2,1,3]],"name":"x"},{"attributes":)" + c.written +
                    R"(,"datapoints":[[2,2,3]],"name":"y"}],"messageId":"weft-line"})"))
        << c.attributes.dump();
  }
}

TEST_F(FlatToTimeseriesTest, RunningBlockGoesOnAfterUnusableItems) {
  auto converter = make();
  // Declared after the converter and so destroyed before it, which keeps the pointer it holds
  // valid even when the ASSERT below returns early.
  blocktest::StopTogether stop{converter.get()};
  converter->start();
  // Reuses the table rows that must produce nothing, so a new row for an unusable item is covered
  // here as well.
  for (const auto& c : kConvertCases) {
    if (c.outputs.empty()) feed.push(c.item);
  }
  feed.push(R"({"timestamp": 3, "data": {"a": {"val": "still here"}}})");
  // Dropped items send nothing, so the first message to arrive has to come from the good item
  // pushed last.
  ASSERT_TRUE(vttest::wait_until([&] { return out.data_available(); }));
  EXPECT_THAT(drain(out), ElementsAre(one_tag("3", R"("still here")")));
}

TEST_F(FlatToTimeseriesTest, StopWakesASendBlockedOnAFullOutput) {
  blocktest::Recorder stalled("stalled", 1, /*hold=*/true);
  // make() is not used because it would connect the output to out; this test needs the stalled
  // receiver there.
  auto converter = plugin.make("converter", json::object());
  blocktest::connect_or_throw(feed, blocktest::sink_of(*converter));
  blocktest::connect_or_throw(blocktest::source_of(*converter), stalled.input);
  blocktest::StopTogether stop{converter.get(), &stalled};
  stalled.start();
  converter->start();
  const std::string item = R"({"timestamp": 1, "data": {"a": {"val": 1}}})";
  // Two items are needed: the first fills the receiver, and the second is the one whose send has
  // to wait.
  feed.push(item);
  feed.push(item);
  // The second message waits in the converter's send once its input is empty.
  ASSERT_TRUE(vttest::wait_until([&] {
    return stalled.input.get_item_count() == 1 && !blocktest::sink_of(*converter).data_available();
  }));

  // If the stop did not wake the waiting push, the converter's thread could not end; must_finish
  // turns that into the condition under test.
  vttest::must_finish([&] { stop.stop(); });
}

}  // namespace
