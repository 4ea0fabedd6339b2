// FLATJSONSPLITTER: input item -> exact bytes on each output, malformed
// items included, and its configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using testing::HasSubstr;
using testing::IsEmpty;
using vtr::json;

// The names the table below relies on: "t1" goes to output "a", "t2" and "t3" go to "b", and any
// other attribute, such as "t4", goes nowhere.
const json kRoutes = json::parse(R"({"a": ["t1"], "b": ["t2", "t3"]})");

// One input item with everything it may cause: the exact texts on both outputs and the warning. An
// empty list means that the output must stay silent.
struct RouteCase {
  const char* name;
  std::string item;
  std::vector<std::string> to_a;
  std::vector<std::string> to_b;
  const char* warning;  // expected in the block's one warning line; null: no warning
};
// Cut to 200 characters because the most deeply nested item is more than 200000 characters long
// and would swamp the test output.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.item.substr(0, 200); }

// A depth of 2 gives "[[]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Expected texts list members in name order, whatever order the item used. In the first row "t1"
// goes to "a" and "t2" to "b", each copy with the timestamp, while "t4" has no route and vanishes.
// An attribute whose value is null still counts as present and is sent. The two nesting rows lie
// on either side of the depth limit: 900 levels pass, 100000 are refused.
const RouteCase kRouteCases[] = {
    {"EachOutputGetsItsAttributes",
     R"({"timestamp": 5, "data": {"t1": 1, "t2": 2, "t4": 4}})",
     {R"({"data":{"t1":1},"timestamp":5})"},
     {R"({"data":{"t2":2},"timestamp":5})"},
     nullptr},
    {"SeveralAttributesInNameOrder",
     R"({"data": {"t3": "c", "t2": "b", "t1": "a"}})",
     {R"({"data":{"t1":"a"}})"},
     {R"({"data":{"t2":"b","t3":"c"}})"},
     nullptr},
    {"OtherMembersPassUnchanged",
     R"({"site": {"z": [1, 2.5, null], "a": true}, "data": {"t1": {"val": 1.5, "unit": "C"}}})",
     {R"({"data":{"t1":{"unit":"C","val":1.5}},"site":{"a":true,"z":[1,2.5,null]}})"},
     {},
     nullptr},
    {"NoneOfAnOutputsAttributesSendsNothingThere",
     R"({"data": {"t2": null}})",
     {},
     {R"({"data":{"t2":null}})"},
     nullptr},
    {"NamesAreCaseSensitive", R"({"data": {"T1": 1, "T2": 2}})", {}, {}, nullptr},
    {"EmptyDataSendsNothing", R"({"data": {}})", {}, {}, nullptr},
    {"UnicodeIsKept",
     "{\"data\": {\"t1\": \"\xC2\xB0"
     "C \\u00e9\"}}",
     {"{\"data\":{\"t1\":\"\xC2\xB0"
      "C \xC3\xA9\"}}"},
     {},
     nullptr},
    {"LargeIntegersBecomeFloats",
     R"({"data": {"t1": 123456789012345678901234567890}})",
     {R"({"data":{"t1":1.2345678901234568e+29}})"},
     {},
     nullptr},
    {"DeepButAcceptedNesting",
     "{\"data\": {\"t1\": " + nested_arrays(900) + "}}",
     {"{\"data\":{\"t1\":" + nested_arrays(900) + "}}"},
     {},
     nullptr},
    // Unusable items: nothing is sent, one warning.
    {"NotJson", "not json", {}, {}, "Dropping input, not valid JSON: not json"},
    {"EmptyText", "", {}, {}, "Dropping input, not valid JSON"},
    {"TruncatedJson", R"({"data": {"t1": 1)", {}, {}, "Dropping input, not valid JSON"},
    {"TopLevelArray", "[1, 2]", {}, {}, "Dropping input, not a JSON object: [1, 2]"},
    {"TopLevelNumber", "17", {}, {}, "Dropping input, not a JSON object: 17"},
    {"TopLevelText", R"("text")", {}, {}, "Dropping input, not a JSON object"},
    {"TopLevelBoolean", "true", {}, {}, "Dropping input, not a JSON object"},
    {"TopLevelNull", "null", {}, {}, "Dropping input, not a JSON object"},
    {"NoData", R"({"value": 1})", {}, {}, "Dropping input without a \"data\" object"},
    {"NullData", R"({"data": null})", {}, {}, "Dropping input without a \"data\" object"},
    {"DataArray", R"({"data": [1, 2]})", {}, {}, "Dropping input without a \"data\" object"},
    {"DataEmptyArray", R"({"data": []})", {}, {}, "Dropping input without a \"data\" object"},
    {"DataNumber", R"({"data": 5})", {}, {}, "Dropping input without a \"data\" object"},
    {"DataText", R"({"data": "t1"})", {}, {}, "Dropping input without a \"data\" object"},
    {"DataBoolean", R"({"data": true})", {}, {}, "Dropping input without a \"data\" object"},
    {"InvalidUtf8", "{\"data\": {\"t1\": \"\xFF\xFE\"}}", {}, {}, "Dropping input, not valid JSON"},
    {"LoneSurrogateEscape",
     R"({"data": {"t1": "\ud800"}})",
     {},
     {},
     "Dropping input, not valid JSON"},
    {"NumberBeyondDoubleRange",
     R"({"data": {"t1": 1e400}})",
     {},
     {},
     "Dropping input, not valid JSON"},
    {"NegativeNumberBeyondDoubleRange",
     R"({"data": {"t2": -1e400}})",
     {},
     {},
     "Dropping input, not valid JSON"},
    {"NestedTooDeeply",
     "{\"data\": {\"t1\": " + nested_arrays(100000) + "}}",
     {},
     {},
     "Dropping input, nested too deeply"},
};

class FlatJsonSplitterTest : public testing::Test {
 protected:
  blocktest::PluginUnderTest plugin{"vt_flat_json_splitter"};
  StringSource feed{"feed"};
  // Members of the fixture, so they outlive the splitter that each test holds as a local variable.
  StringSink a{"a-sink", 32};
  StringSink b{"b-sink", 32};

  // Sets "ports" last, so a value for it in `extra` is replaced. The block's name, "picker", is
  // also the logger name that the warnings are checked for. The block is wired but not started;
  // the caller either calls handle_data itself or starts it.
  vtr::block_ptr_t make_routed(json extra = json::object()) {
    extra["ports"] = kRoutes;
    auto splitter = plugin.make("picker", std::move(extra));
    blocktest::connect_or_throw(feed, blocktest::sink_of(*splitter));
    blocktest::connect_or_throw(blocktest::source_of(*splitter, "a"), a);
    blocktest::connect_or_throw(blocktest::source_of(*splitter, "b"), b);
    return splitter;
  }
};

class FlatJsonSplitterRouteTest : public FlatJsonSplitterTest,
                                  public testing::WithParamInterface<RouteCase> {};

TEST_P(FlatJsonSplitterRouteTest, SendsExactlyTheExpectedBytes) {
  const RouteCase& c = GetParam();
  StdoutCapture capture;
  auto splitter = make_routed(json{{"log_level", "warn"}});
  // Construction has already printed one "Adding port" line per output, two with these routes.
  // Their number is remembered so they can be cut off before the warnings are checked.
  const size_t announcements = capture.lines().size();

  feed.push(c.item);
  bool threw = false;
  try {
    splitter->handle_data(nullptr);
  } catch (...) {
    // Only noted here and checked after the capture has finished, so that a failure report does
    // not end up among the captured lines.
    threw = true;
  }
  auto lines = capture.finish();

  EXPECT_FALSE(threw);
  EXPECT_THAT(drain(a), ElementsAreArray(c.to_a));
  EXPECT_THAT(drain(b), ElementsAreArray(c.to_b));
  // What remains was written while the item was handled.
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(announcements));
  if (c.warning == nullptr) {
    EXPECT_THAT(lines, IsEmpty());
  } else {
    // Has to be an ASSERT: with no line at all, reading lines[0] below would be out of bounds.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("[picker] [warning] "));
    EXPECT_THAT(lines[0], HasSubstr(c.warning));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FlatJsonSplitterRouteTest, testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The block keeps going after every unusable item, on its own thread.
TEST_F(FlatJsonSplitterTest, RunningBlockGoesOnAfterUnusableItems) {
  auto splitter = make_routed();
  blocktest::StopTogether stop{splitter.get()};
  splitter->start();
  // Pushes just the rows that expect a warning, since the usable ones would send copies of their
  // own.
  for (const auto& c : kRouteCases) {
    if (c.warning != nullptr) feed.push(c.item);
  }
  feed.push(R"({"data": {"t1": "still here"}})");
  // Items are handled in the order they arrive, so once the last one has come through, all the
  // unusable ones before it have been dealt with. Finding exactly one text on "a" and none on "b"
  // then shows that none of them was passed on.
  ASSERT_TRUE(vttest::wait_until([&] { return a.data_available(); }));
  EXPECT_THAT(drain(a), ElementsAre(R"({"data":{"t1":"still here"}})"));
  EXPECT_FALSE(b.data_available());
}

// The sink on "z" has a single place and is not emptied until the end. Item 1 fills it, item 2
// finds it full and is missed there, while "a" receives both. A push that waited for room would
// hang this test, because the same thread does the draining afterwards.
TEST_F(FlatJsonSplitterTest, AFullOutputMissesTheItemWithoutHoldingUpTheOthers) {
  StringSink full("full", 1);
  auto splitter = plugin.make("picker", json{{"ports", {{"a", {"t1"}}, {"z", {"t1"}}}}});
  blocktest::connect_or_throw(feed, blocktest::sink_of(*splitter));
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "a"), a);
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "z"), full);
  for (const char* item : {R"({"data":{"t1":1}})", R"({"data":{"t1":2}})"}) {
    feed.push(item);
    splitter->handle_data(nullptr);
  }
  EXPECT_THAT(drain(a), ElementsAre(R"({"data":{"t1":1}})", R"({"data":{"t1":2}})"));
  EXPECT_THAT(drain(full), ElementsAre(R"({"data":{"t1":1}})"));
}

// The settings name zeta first, yet the outputs appear sorted. "zeta" has an empty attribute list
// and must still be created and announced.
TEST_F(FlatJsonSplitterTest, AnnouncesEveryOutputOnStandardOutputInNameOrder) {
  StdoutCapture capture;
  auto splitter = plugin.make(
      "picker", json::parse(R"({"ports": {"zeta": [], "alpha": ["x"], "mid": ["y", "z"]}})"));
  EXPECT_THAT(capture.finish(),
              ElementsAre("Adding port: alpha", "Adding port: mid", "Adding port: zeta"));
  for (const char* name : {"alpha", "mid", "zeta"}) {
    EXPECT_NO_THROW(blocktest::source_of(*splitter, name)) << name;
  }
}

// The one remaining port is the input. Items must still be taken from it although there is nowhere
// to send them, or the queue would fill up.
TEST_F(FlatJsonSplitterTest, NoPortsMeansEveryItemIsTakenAndDropped) {
  auto splitter = plugin.make("picker", json{{"ports", json::object()}});
  blocktest::connect_or_throw(feed, blocktest::sink_of(*splitter));
  EXPECT_EQ(splitter->get_ports().size(), 1u);
  feed.push(R"({"data": {"t1": 1}})");
  splitter->handle_data(nullptr);
  EXPECT_FALSE(blocktest::sink_of(*splitter).data_available());
}

// The block deletes the output ports it made only after its thread has
// ended: destroying it while it still works through a full input must not
// touch a deleted port (the sanitizer builds catch that).
TEST_F(FlatJsonSplitterTest, DestroyingARunningBlockStopsItsThreadBeforeDeletingPorts) {
  // Where the thread is when the block gets destroyed varies from run to run, so the test repeats
  // it.
  for (int round = 0; round < 20; ++round) {
    // With 64 places here and 32 in `a`, neither sink can fill up from 32 items, so no copy is
    // missed and the two counts below can be compared.
    StringSink all("all", 64);
    auto splitter = plugin.make("picker", json{{"ports", {{"a", {"t1"}}, {"b", {"t1"}}}}});
    blocktest::connect_or_throw(feed, blocktest::sink_of(*splitter));
    blocktest::connect_or_throw(blocktest::source_of(*splitter, "a"), a);
    blocktest::connect_or_throw(blocktest::source_of(*splitter, "b"), all);
    // 64 KiB of text per item makes each one slow to parse and copy, so the block is likely to be
    // still at work when it is destroyed.
    const std::string item = R"({"data": {"t1": ")" + std::string(64 * 1024, 'x') + R"("}})";
    // Exactly fills the input's 32 places before the thread starts; one more push would find no
    // room and nobody taking items out.
    for (int i = 0; i < 32; ++i) feed.push(item);
    splitter->start();
    // The first copy on `a` shows that the thread is running and has begun on the queue.
    ASSERT_TRUE(vttest::wait_until([&] { return a.data_available(); }, vttest::kDefaultTimeout,
                                   blocktest::kPollWhileAtWork));
    splitter.reset();
    // `feed` outlives the block it was wired to and is connected to a new one in the next round.
    feed.disconnect();
    // The destructor joins the thread, which finishes the item in hand, so both outputs got the
    // same number of copies; stopping between the two would leave one more on `a`. Draining also
    // empties `a`, so the next round's wait cannot be met by old copies.
    EXPECT_EQ(drain(a).size(), drain(all).size());
  }
}

// Each row must fail while the block is being made, with exactly this text. The rows with a valid
// "a" next to a bad second entry show that one good route does not save the rest.
TEST_F(FlatJsonSplitterTest, ConfigurationErrors) {
  const struct {
    const char* config;
    const char* error;
  } cases[] = {
      {"{}", "Unable to find: ports"},
      {R"({"log_level": "info"})", "Unable to find: ports"},
      {R"({"ports": ["a"]})", "ports must be of type object"},
      {R"({"ports": {"a": "t1"}})", "Error data mapping object must contain an array"},
      {R"({"ports": {"a": ["t1"], "b": {"t2": 1}}})",
       "Error data mapping object must contain an array"},
      {R"({"ports": {"a": ["t1", 2]}})", "type must be string, but is number"},
      {R"({"ports": {"a": [null]}})", "type must be string, but is null"},
      // An output named like the input would drop out of the port table.
      {R"({"ports": {"a": ["t1"], "input": ["t2"]}})", "Port already exists"},
  };
  // Adds the settings to a failure message, as all rows share this one check.
  for (const auto& c : cases) {
    EXPECT_EQ(plugin.construction_error("picker", json::parse(c.config)), c.error) << c.config;
  }
}

}  // namespace
