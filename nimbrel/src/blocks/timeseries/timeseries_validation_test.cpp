// Which messages the time-series format accepts, with validation on and off,
// and what it logs about the ones it refuses.
#include <gtest/gtest.h>

#include <string>

#include "testing/reference_merge.h"
#include "timeseries_helpers.h"
#include "timeseries_test_log.h"

namespace {

using nlohmann::json;

// One row of the table. The same message is judged twice, first with validation on and then off,
// and `logged` is looked for as a substring, so a row may give just the telling part of a line.
struct MessageCase {
  const char* label;
  std::string text;
  bool valid_when_validating;
  bool valid_without_validation;
  // A line the validating test logs for this message; empty: not checked.
  std::string logged = "";
};

// Pastes `tag` in unquoted, as raw JSON text, so a row can put any value into the body: "null"
// gives {"messageId":"m","body":[null]}. The envelope itself is valid, which leaves the verdict to
// the tag.
std::string with_tag(const std::string& tag) { return R"({"messageId":"m","body":[)" + tag + "]}"; }

// Takes one datapoint or several separated by commas: "[1,2],[3]" gives a tag with two, the second
// of them too short. The name and the envelope are valid, so only the datapoints decide.
std::string with_datapoint(const std::string& datapoint) {
  return with_tag(R"({"name":"t","datapoints":[)" + datapoint + "]}");
}

// The name is `length` times the letter n and the datapoint is valid, so only the length can get
// the message refused: 256 passes, 257 does not, and 0 passes.
std::string named(std::size_t length) {
  return with_tag(R"({"name":")" + std::string(length, 'n') + R"(","datapoints":[[1,2]]})");
}

// With validation off, the rows refused are just those without a 'body' array at the top level;
// any fault inside the body then passes. Expected log texts that quote an object have its keys in
// sorted order, as nlohmann::json dumps them: the row "number name" writes "name" first but
// expects "datapoints" first. Labels become test names, so they must stay distinct once everything
// except letters and digits is replaced by '_'.
const MessageCase kMessages[] = {
    // envelope
    {"empty body", R"({"messageId":1,"body":[]})", true, true},
    {"one tag", with_datapoint("[1,2]"), true, true},
    {"integer message id", R"({"messageId":-3,"body":[]})", true, true},
    {"message id 1.5", R"({"messageId":1.5,"body":[]})", false, true,
     "Invalid 'messageId' field (must be string or integer): 1.5"},
    {"message id true", R"({"messageId":true,"body":[]})", false, true,
     "Invalid 'messageId' field (must be string or integer): true"},
    {"message id null", R"({"messageId":null,"body":[]})", false, true},
    {"no message id", R"({"body":[]})", false, true, "No 'messageId' field in data"},
    {"no body", R"({"messageId":"m"})", false, false, "Data does not have a 'body' field"},
    {"body is an object", R"({"messageId":"m","body":{}})", false, false},
    {"body is null", R"({"messageId":"m","body":null})", false, false},
    {"message is an array", R"([{"body":[]}])", false, false, "Data does not have a 'body' field"},
    {"message is a number", "7", false, false},
    // tags
    {"null tag", with_tag("null"), false, true, "NULL element in 'body' array"},
    {"number tag", with_tag("5"), false, true, "Element in 'body' array is not an object: 5"},
    {"array tag", with_tag("[]"), false, true},
    {"second tag bad", with_tag(R"({"name":"a","datapoints":[]},{"name":"b"})"), false, true},
    {"no name", with_tag(R"({"datapoints":[]})"), false, true,
     R"(No 'name' field in object in 'body' array: {"datapoints":[]})"},
    {"number name", with_tag(R"({"name":5,"datapoints":[]})"), false, true,
     R"(Invalid 'name' field in object in 'body' array. Must be string: {"datapoints":[],"name":5})"},
    {"null name", with_tag(R"({"name":null,"datapoints":[]})"), false, true},
    {"name of 256 bytes", named(256), true, true},
    {"name of 257 bytes", named(257), false, true,
     "Invalid 'name' field in object in 'body' array. Cannot be more than 256 characters"},
    {"empty name", named(0), true, true},
    {"no datapoints", with_tag(R"({"name":"t"})"), false, true,
     R"(No 'datapoints' field in object in 'body' array: {"name":"t"})"},
    {"null datapoints", with_tag(R"({"name":"t","datapoints":null})"), true, true},
    {"empty datapoints", with_tag(R"({"name":"t","datapoints":[]})"), true, true},
    {"object datapoints", with_tag(R"({"name":"t","datapoints":{"a":[1,2]}})"), false, true,
     "Invalid 'datapoints' field in object in 'body' array. Must be array or null"},
    {"number datapoints", with_tag(R"({"name":"t","datapoints":5})"), false, true},
    {"flat datapoints", with_tag(R"({"name":"t","datapoints":[1,2]})"), false, true,
     "Invalid datapoint in 'datapoints' field of object in 'body' array"},
    {"attributes", with_tag(R"({"name":"t","datapoints":[],"attributes":{"site":"a","n":1}})"),
     true, true},
    {"empty attributes", with_tag(R"({"name":"t","datapoints":[],"attributes":{}})"), true, true},
    {"null attribute", with_tag(R"({"name":"t","datapoints":[],"attributes":{"site":null}})"),
     false, true},
    {"nested null attribute",
     with_tag(R"({"name":"t","datapoints":[],"attributes":{"site":{"x":null}}})"), true, true},
    {"null attributes", with_tag(R"({"name":"t","datapoints":[],"attributes":null})"), false, true,
     "Invalid 'attributes' field in object in 'body' array. Must be object"},
    {"array attributes", with_tag(R"({"name":"t","datapoints":[],"attributes":["a"]})"), false,
     true},
    {"text attributes", with_tag(R"({"name":"t","datapoints":[],"attributes":"a"})"), false, true},
    // datapoints
    {"timestamp 0, null measure", with_datapoint("[0,null]"), true, true},
    {"text measure", with_datapoint(R"([1,"on"])"), true, true},
    {"boolean measure", with_datapoint("[1,false]"), true, true},
    {"float measure", with_datapoint("[1,2.5e-3]"), true, true},
    {"qualities 0 and 3", with_datapoint("[1,2,0],[1,2,3]"), true, true},
    {"largest timestamp", with_datapoint("[9223372036854775807,1]"), true, true},
    {"timestamp past int64", with_datapoint("[9223372036854775808,1]"), false, true},
    {"timestamp 2^64-1", with_datapoint("[18446744073709551615,1]"), false, true},
    {"negative timestamp", with_datapoint("[-1,5]"), false, true,
     "Invalid timestamp in datapoint. Must be a positive integer: [-1,5]"},
    {"float timestamp", with_datapoint("[1.5,5]"), false, true},
    {"text timestamp", with_datapoint(R"(["1",5])"), false, true},
    {"one element", with_datapoint("[5]"), false, true,
     "Datapoint array is an invalid length. Must be either 2 or 3 elements long: [5]"},
    {"four elements", with_datapoint("[1,2,3,4]"), false, true},
    {"empty datapoint", with_datapoint("[]"), false, true},
    {"array measure", with_datapoint("[1,[2]]"), false, true,
     "Invalid measure in datapoint. Cannot be an array or object: [1,[2]]"},
    {"object measure", with_datapoint(R"([1,{"v":2}])"), false, true},
    {"quality 4", with_datapoint("[1,2,4]"), false, true,
     "Invalid quality in datapoint. Must be an integer from 0 to 3: [1,2,4]"},
    {"quality -1", with_datapoint("[1,2,-1]"), false, true},
    {"text quality", with_datapoint(R"([1,2,"3"])"), false, true},
    {"float quality", with_datapoint("[1,2,1.0]"), false, true},
    {"datapoint not an array", with_datapoint("5"), false, true, "Datapoint is not array: 5"},
    {"object datapoint", with_datapoint(R"({"t":1})"), false, true},
    {"second datapoint bad", with_datapoint("[1,2],[3]"), false, true},
};

// Holds no state: each row gets its own log and helpers inside the test body, so no row sees
// another's log lines.
class MessageValidation : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageValidation, IsJudgedAsTheFormatSays) {
  const MessageCase& c = GetParam();
  // Each row must be well-formed JSON, since parse throws otherwise. Integers above the int64
  // range stay integers here: 9223372036854775808 is kept as an unsigned 64-bit value, so that row
  // tests the range of a timestamp and not its type.
  const json message = json::parse(c.text);
  // Declared before the helpers that use its handle, so it is destroyed after them.
  TestLog log;
  TimeSeriesHelpers helpers(log.handle(), true);
  EXPECT_EQ(helpers.is_valid_ts_data(message), c.valid_when_validating);
  // Checked before validation is switched off, so the line found comes from the validating call.
  // On failure the whole log is printed.
  if (!c.logged.empty()) {
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }

  // The same object is switched over, which also shows that the setting takes effect after
  // construction.
  helpers.set_validate(false);
  EXPECT_EQ(helpers.is_valid_ts_data(message), c.valid_without_validation);
}

INSTANTIATE_TEST_SUITE_P(Table, MessageValidation, testing::ValuesIn(kMessages),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                           std::string name;
                           // GoogleTest refuses parameter names with spaces or punctuation and
                           // names used twice. "message id 1.5" becomes "message_id_1_5"; a second
                           // label "message id 1_5" would collide with it.
                           for (const char ch : std::string(info.param.label)) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can hold.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(MessageValidationLog, CutsLongValuesShort) {
  // A refused datapoint is logged as compact JSON, but never built past what
  // a log line can hold.
  TestLog log;
  TimeSeriesHelpers helpers(log.handle(), true);
  // Four elements make the datapoint invalid by its length alone; the long string sits in the
  // fourth, so the start of the logged value is still short and predictable.
  const json message = json::parse(with_datapoint("[1,2,3,\"" + std::string(100000, 'x') + "\"]"));
  EXPECT_FALSE(helpers.is_valid_ts_data(message));
  const std::string text = log.text();
  // The start of the value must survive the cut, so that the line still shows which datapoint was
  // refused.
  EXPECT_NE(text.find("Must be either 2 or 3 elements long: [1,2,3,\"xxx"), std::string::npos);
  // The bound covers the whole log, prefixes included, and is far below the 100000 characters of
  // the string.
  EXPECT_LT(text.size(), 5000u);
}

// Calls each check directly, without the checks that would come before it for a whole message. An
// exception from any of them fails the test.
TEST(SingleTests, AcceptAnyValueWithoutThrowing) {
  TestLog log;
  const TimeSeriesHelpers helpers(log.handle(), true);
  // The values are null, a number, a text, an empty array, an empty object, and an object that has
  // the fields but with the wrong kind of value in each.
  for (const json& value : {json(), json(1), json("t"), json::array(), json::object(),
                            json::parse(R"({"name":[],"datapoints":"x","attributes":5})")}) {
    EXPECT_FALSE(helpers.has_valid_ts_name(value)) << value;
    EXPECT_FALSE(helpers.has_valid_ts_datapoints(value)) << value;
    EXPECT_FALSE(helpers.is_valid_ts_datapoint(value)) << value;
    EXPECT_FALSE(helpers.is_valid_ts_body_element(value)) << value;
  }
  // Matching only compares; it judges nothing.
  const json odd = json::parse(R"({"name":[],"attributes":5})");
  // A name that is an array and attributes that are a number still match, because both sides are
  // the same.
  EXPECT_TRUE(TimeSeriesReferenceMerge::is_valid_dest_ts_node(odd, odd));
  // Being equal is not enough: two nulls, or two objects without any fields, do not match.
  EXPECT_FALSE(TimeSeriesReferenceMerge::is_valid_dest_ts_node(json(), json()));
  EXPECT_FALSE(TimeSeriesReferenceMerge::is_valid_dest_ts_node(json::object(), json::object()));
  // Attributes are optional, so an object without them passes; once present they must be an
  // object.
  EXPECT_TRUE(helpers.has_valid_ts_attributes(json::object()));
  EXPECT_FALSE(helpers.has_valid_ts_attributes(json::parse(R"({"attributes":5})")));
}

TEST(Bodies, ComeFromTextOrValue) {
  TestLog log;
  const TimeSeriesHelpers helpers(log.handle(), true);
  EXPECT_EQ(helpers.get_ts_body(R"({"body":[{"name":"t"}],"messageId":"x"})"),
            json::parse(R"([{"name":"t"}])"));
  // The number 0 stands for "no body found". It differs from null, which is what a message with
  // "body":null gives below.
  EXPECT_EQ(helpers.get_ts_body(R"({"messageId":"x"})"), json(0));
  EXPECT_EQ(helpers.get_ts_body("[1]"), json(0));
  // Must come before the broken text is parsed, because the log accumulates. The two texts above
  // are valid JSON that merely lack a body, and that must not be reported as a parse error.
  EXPECT_EQ(log.text().find("Data is not valid JSON"), std::string::npos);
  EXPECT_EQ(helpers.get_ts_body("{\"body\":"), json(0));
  EXPECT_NE(log.text().find("Data is not valid JSON"), std::string::npos);
  // Drops the line logged for the broken text, which would otherwise satisfy the next search.
  log.clear();
  // The brackets balance, 100000 deep, so the syntax is correct; the text must still be refused
  // like broken JSON, with 0 and a log line.
  EXPECT_EQ(helpers.get_ts_body(std::string(100000, '[') + std::string(100000, ']')), json(0));
  EXPECT_NE(log.text().find("Data is not valid JSON"), std::string::npos);

  EXPECT_EQ(TimeSeriesHelpers::get_ts_body_from_json(json::parse(R"({"body":null})")), json());
  EXPECT_EQ(TimeSeriesHelpers::get_ts_body_from_json(json::parse(R"({"body":[1]})")),
            json::parse("[1]"));
  EXPECT_EQ(TimeSeriesHelpers::get_ts_body_from_json(json::parse(R"({"bodies":[1]})")), json(0));
  EXPECT_EQ(TimeSeriesHelpers::get_ts_body_from_json(json::parse("[1]")), json(0));
  // The keys come out sorted, "body" before "messageId", so the dumped text can be compared
  // exactly.
  EXPECT_EQ(TimeSeriesHelpers::get_empty_ts_batch("id").dump(), R"({"body":[],"messageId":"id"})");
}

}  // namespace
