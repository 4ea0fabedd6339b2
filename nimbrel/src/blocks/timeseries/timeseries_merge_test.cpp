// How accepted messages are merged into the open batch, with the batch's size
// kept equal to the length of its dump, and how the batch meets its limit.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "timeseries_batch.h"
#include "testing/reference_merge.h"
#include "timeseries_test_log.h"

namespace {

using nlohmann::json;

// With the largest possible limit the size checks do not decide the outcome, so the merge tests
// look at merging alone. The limit has its own fixture, BatchLimit.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// One row of the table: the messages are fed to an empty batch in the order given, and the batch
// is compared with the expected text at the end.
struct MergeCase {
  const char* label;
  bool merge;  // validation on
  // JSON texts. Each must pass is_valid_ts_data under the row's validation setting, or the test
  // stops there.
  std::vector<std::string> messages;
  // Compared byte for byte, so keys must be in the order the JSON library dumps them, which is
  // sorted: "attributes", "datapoints", "name" in a tag, and "body" before "messageId".
  std::string batch;  // the batch after all messages
};

// With merging on, two tags are one when their names are equal and their attributes are equal as
// JSON values or missing from both. Missing attributes and {} count as different. A match appends
// its datapoints to the earlier tag, which keeps its place and its own spelling of the attributes:
// {"a":1} stays so after a match with {"a":1.0}. A new row needs a label that is still unique once
// its punctuation and spaces have become underscores.
const MergeCase kMerges[] = {
    {"nothing", true, {}, R"({"body":[],"messageId":"nimbrel-batch"})"},
    {"empty body adds nothing",
     true,
     {R"({"messageId":1,"body":[]})"},
     R"({"body":[],"messageId":"nimbrel-batch"})"},
    {"one tag",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]]}]})"},
     R"({"body":[{"datapoints":[[1,2]],"name":"t"}],"messageId":"nimbrel-batch"})"},
    {"same tag twice merges",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]]}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,4]]}]})"},
     R"({"body":[{"datapoints":[[1,2],[3,4]],"name":"t"}],"messageId":"nimbrel-batch"})"},
    {"several datapoints merge in order",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]]}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,4,0],[5,"x",3],[6,null]]}]})"},
     R"({"body":[{"datapoints":[[1,2],[3,4,0],[5,"x",3],[6,null]],"name":"t"}],)"
     R"("messageId":"nimbrel-batch"})"},
    {"different attributes stay apart",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]],"attributes":{"s":"a"}}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,4]],"attributes":{"s":"b"}}]})"},
     R"({"body":[{"attributes":{"s":"a"},"datapoints":[[1,2]],"name":"t"},)"
     R"({"attributes":{"s":"b"},"datapoints":[[3,4]],"name":"t"}],"messageId":"nimbrel-batch"})"},
    {"attributes against none stay apart",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]]}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,4]],"attributes":{}}]})",
      R"({"messageId":"c","body":[{"name":"t","datapoints":[[5,6]]}]})"},
     R"({"body":[{"datapoints":[[1,2],[5,6]],"name":"t"},)"
     R"({"attributes":{},"datapoints":[[3,4]],"name":"t"}],"messageId":"nimbrel-batch"})"},
    {"empty attributes match empty ones",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]],"attributes":{}}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,4]],"attributes":{}}]})"},
     R"({"body":[{"attributes":{},"datapoints":[[1,2],[3,4]],"name":"t"}],)"
     R"("messageId":"nimbrel-batch"})"},
    {"attribute order does not matter",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]],"attributes":{"a":1,"b":"x"}}]})",
      R"({"messageId":"b","body":[{"attributes":{"b":"x","a":1},"datapoints":[[3,4]],"name":"t"}]})"},
     R"({"body":[{"attributes":{"a":1,"b":"x"},"datapoints":[[1,2],[3,4]],"name":"t"}],)"
     R"("messageId":"nimbrel-batch"})"},
    {"attributes compare as JSON values",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]],"attributes":{"a":1}}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,4]],"attributes":{"a":1.0}}]})"},
     R"({"body":[{"attributes":{"a":1},"datapoints":[[1,2],[3,4]],"name":"t"}],)"
     R"("messageId":"nimbrel-batch"})"},
    {"nested attributes compare as values",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]],"attributes":{"x":{"b":[1,"y"],"a":true}}}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,4]],"attributes":{"x":{"a":false,"b":[1,"y"]}}}]})",
      R"({"messageId":"c","body":[{"name":"t","datapoints":[[5,6]],"attributes":{"x":{"a":true,"b":[1.0,"y"]}}}]})"},
     R"({"body":[{"attributes":{"x":{"a":true,"b":[1,"y"]}},"datapoints":[[1,2],[5,6]],"name":"t"},)"
     R"({"attributes":{"x":{"a":false,"b":[1,"y"]}},"datapoints":[[3,4]],"name":"t"}],)"
     R"("messageId":"nimbrel-batch"})"},
    {"names differ",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]]}]})",
      R"({"messageId":"b","body":[{"name":"u","datapoints":[[3,4]]}]})"},
     R"({"body":[{"datapoints":[[1,2]],"name":"t"},{"datapoints":[[3,4]],"name":"u"}],)"
     R"("messageId":"nimbrel-batch"})"},
    {"without validation nothing merges",
     false,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]]}]})",
      R"({"body":[{"name":"t","datapoints":[[3,4]]},7,null,{"x":[1]}]})"},
     R"({"body":[{"datapoints":[[1,2]],"name":"t"},{"datapoints":[[3,4]],"name":"t"},7,null,)"
     R"({"x":[1]}],"messageId":"nimbrel-batch"})"},
    {"into null datapoints",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":null}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,4],[5,6]]}]})"},
     R"({"body":[{"datapoints":[[3,4],[5,6]],"name":"t"}],"messageId":"nimbrel-batch"})"},
    {"into empty datapoints",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[]}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,4]]}]})"},
     R"({"body":[{"datapoints":[[3,4]],"name":"t"}],"messageId":"nimbrel-batch"})"},
    {"nothing into null or empty",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":null},{"name":"u","datapoints":[]}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[]},{"name":"u","datapoints":null}]})",
      R"({"messageId":"c","body":[{"name":"t","datapoints":null},{"name":"u","datapoints":[]}]})"},
     R"({"body":[{"datapoints":null,"name":"t"},{"datapoints":[],"name":"u"}],)"
     R"("messageId":"nimbrel-batch"})"},
    {"nothing into filled",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,2]]}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":null}]})",
      R"({"messageId":"c","body":[{"name":"t","datapoints":[]}]})"},
     R"({"body":[{"datapoints":[[1,2]],"name":"t"}],"messageId":"nimbrel-batch"})"},
    {"within one message",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":null},{"name":"u","datapoints":[[9,9]]},)"
      R"({"name":"t","datapoints":[[1,2]]},{"name":"t","datapoints":[[3,4]]}]})"},
     R"({"body":[{"datapoints":[[1,2],[3,4]],"name":"t"},{"datapoints":[[9,9]],"name":"u"}],)"
     R"("messageId":"nimbrel-batch"})"},
    {"into the batch and within the message",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[]}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[1,2]]},{"name":"t","datapoints":[[3,4]]},)"
      R"({"name":"v","datapoints":[]},{"name":"v","datapoints":[[5,6]]}]})"},
     R"({"body":[{"datapoints":[[1,2],[3,4]],"name":"t"},{"datapoints":[[5,6]],"name":"v"}],)"
     R"("messageId":"nimbrel-batch"})"},
    {"first match wins",
     true,
     {R"({"messageId":"a","body":[{"name":"t","datapoints":[[1,1]],"attributes":{"s":1}},)"
      R"({"name":"t","datapoints":[[2,2]]}]})",
      R"({"messageId":"b","body":[{"name":"t","datapoints":[[3,3]]},)"
      R"({"name":"t","datapoints":[[4,4]],"attributes":{"s":1}}]})"},
     R"({"body":[{"attributes":{"s":1},"datapoints":[[1,1],[4,4]],"name":"t"},)"
     R"({"datapoints":[[2,2],[3,3]],"name":"t"}],"messageId":"nimbrel-batch"})"},
    {"escapes and numbers as dumped",
     true,
     {"{\"messageId\":\"a\",\"body\":[{\"name\":\"t\\u00e9\\n\\\"q\\\"\",\"datapoints\":"
      "[[1,\"\\u0001\\/\"],[2,1.5e300],[3,-0.0],[4,0.1],[5,1E2]]}]}",
      "{\"messageId\":\"b\",\"body\":[{\"name\":\"t\xc3\xa9\\n\\\"q\\\"\",\"datapoints\":[[6,"
      "\"\xf0\x9f\x98\x80\"]]}]}"},
     "{\"body\":[{\"datapoints\":[[1,\"\\u0001/\"],[2,1.5e+300],[3,-0.0],[4,0.1],[5,100.0],"
     "[6,\"\xf0\x9f\x98\x80\"]],\"name\":\"t\xc3\xa9\\n\\\"q\\\"\"}],\"messageId\":\"nimbrel-"
     "batch\"}"},
};

class MergeRules : public testing::TestWithParam<MergeCase> {};

// Runs each row through the reference merge and through TimeSeriesBatch side by side. Both results
// are held against the hand-written text as well, so a mistake the two have in common still shows.
TEST_P(MergeRules, GiveTheBatchAndItsSize) {
  const MergeCase& c = GetParam();
  TestLog log;
  const TimeSeriesReferenceMerge helpers(log.handle(), c.merge);
  TimeSeriesBatch batch(log.handle(), c.merge);
  json reference = TimeSeriesHelpers::get_empty_ts_batch(kTSBatchMessageId);
  // The size must be right before the first message too: the empty batch
  // {"body":[],"messageId":"nimbrel-batch"} is 39 bytes, not 0.
  EXPECT_EQ(batch.size(), batch.dump().size());
  for (const std::string& text : c.messages) {
    json message = json::parse(text);
    ASSERT_TRUE(helpers.is_valid_ts_data(message)) << text;
    // The reference goes first because try_add gets a modifiable message and may change it once it
    // accepts it. Swapping the two calls could hand the reference a message that has lost its
    // content.
    ASSERT_TRUE(helpers.add_new_ts_data_to_batch(&reference, message));
    ASSERT_EQ(batch.try_add(message, kNoLimit), TimeSeriesBatch::AddResult::kAdded);
    // Checked after each message rather than once at the end, so that a wrong size is reported at
    // the message that caused it and two errors cannot cancel out.
    ASSERT_EQ(batch.size(), batch.dump().size()) << batch.dump();
    // The batch's own text must be what the JSON library gives for the same value, in key order,
    // escapes and number format.
    EXPECT_EQ(batch.dump(), batch.value().dump());
  }
  EXPECT_EQ(batch.dump(), c.batch);
  EXPECT_EQ(reference.dump(), c.batch);
  EXPECT_EQ(batch.empty(), batch.value()["body"].empty());
  // The count is of body elements, whatever they are. In the row without validation, the two tags
  // named "t", 7, null and {"x":[1]} make five.
  EXPECT_EQ(batch.tag_count(), batch.value()["body"].size());
}

INSTANTIATE_TEST_SUITE_P(Table, MergeRules, testing::ValuesIn(kMerges),
                         [](const testing::TestParamInfo<MergeCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so "same tag twice merges" becomes
                           // same_tag_twice_merges.
                           std::string name;
                           for (const char ch : std::string(info.param.label)) {
                             // The cast matters: std::isalnum is undefined for a negative char
                             // value other than EOF.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// Checks the batch against the reference merge, message by message.
void expect_same_as_reference(bool merge, const std::vector<json>& messages) {
  // A failed ASSERT leaves only this function, which must return void for that. The calling test
  // carries on with its next statement.
  TestLog log;
  const TimeSeriesReferenceMerge helpers(log.handle(), merge);
  TimeSeriesBatch batch(log.handle(), merge);
  json reference = TimeSeriesHelpers::get_empty_ts_batch(kTSBatchMessageId);
  for (const json& message : messages) {
    ASSERT_TRUE(helpers.add_new_ts_data_to_batch(&reference, message));
    // try_add needs a message it may change, while the caller's list is const and can hold the
    // same message twice.
    json copy = message;
    ASSERT_EQ(batch.try_add(copy, kNoLimit), TimeSeriesBatch::AddResult::kAdded);
    // Comparing after every message stops at the first one where the two merges part, while the
    // texts are still short enough to read.
    ASSERT_EQ(batch.dump(), reference.dump());
    ASSERT_EQ(batch.size(), batch.dump().size());
  }
}

// The body has 36 tags but only 12 different pairs of name and attributes, each appearing once per
// round. Rounds 1 and 2 therefore have to find the tags of round 0 inside the same message.
TEST(MergeManyTags, MatchesWithinALongMessage) {
  // Past a few tags a message finds its own earlier tags through a hash table.
  json body = json::array();
  for (int round = 0; round < 3; ++round) {
    for (int t = 0; t < 12; ++t) {
      // In round 0 the tags n0, n3, n6 and n9 have null datapoints, so the later rounds must also
      // turn a null into an array while merging.
      json tag = {{"name", "n" + std::to_string(t)},
                  {"datapoints", round == 0 && t % 3 == 0 ? json() : json::array({{round, t}})}};
      // Even tags get attributes and odd ones have none, so both kinds of match occur. n0, n4 and
      // n8 share {"k":0} and are told apart by name alone.
      if (t % 2 == 0) tag["attributes"] = {{"k", t % 4}};
      body.push_back(tag);
    }
  }
  const json message = {{"messageId", "m"}, {"body", body}};
  // Sending the message twice covers both searches: the first pass matches tags within the
  // message, the second matches tags already in the batch.
  expect_same_as_reference(true, {message, message});

  TestLog log;
  TimeSeriesBatch batch(log.handle(), true);
  // The same message through add, which takes no limit: the 36 tags must come down to 12.
  ASSERT_TRUE(batch.add(json(message)));
  EXPECT_EQ(batch.tag_count(), 12u);
  EXPECT_EQ(batch.size(), batch.dump().size());
}

// The name is the same in all 300 messages, so only the attributes separate the tags. "seq" runs
// through 100 values, and messages 0, 100 and 200 share "0": the batch ends with 100 tags of three
// datapoints each.
TEST(MergeManyTags, KeepsOneTagPerNameAndAttributes) {
  std::vector<json> messages;
  for (int i = 0; i < 300; ++i) {
    json tag = {{"name", "same"},
                {"datapoints", json::array({json::array({i, i})})},
                {"attributes", {{"seq", std::to_string(i % 100)}}}};
    messages.push_back({{"messageId", i}, {"body", json::array({tag})}});
  }
  expect_same_as_reference(true, messages);
}

// Replacing the 4 bytes of "null" by the 3 of "[1]" makes the batch smaller, so the size count
// must be able to go down as well as up. The datapoints 7 and the bare 5 in the body need only be
// treated as the reference treats them.
TEST(MergeUnvalidated, KeepsTheSizeExact) {
  // The sender merges only validated messages, but the batch copes with any:
  // here "null" becomes the shorter "[1]".
  expect_same_as_reference(
      true,
      {json::parse(R"({"body":[{"name":"t","datapoints":null},{"name":"u","datapoints":7}]})"),
       json::parse(R"({"body":[{"name":"t","datapoints":[1]},{"name":"u","datapoints":[1]},5]})")});
  // With merging off the second "t" is appended as a tag of its own, and the null stays as it is.
  expect_same_as_reference(false, {json::parse(R"({"body":[{"name":"t","datapoints":null}]})"),
                                   json::parse(R"({"body":[{"name":"t","datapoints":[1]}]})")});
}

TEST(MergeLog, SaysWhenATagIsMerged) {
  TestLog log;
  TimeSeriesBatch batch(log.handle(), true);
  ASSERT_TRUE(batch.add(json::parse(R"({"body":[{"name":"t","datapoints":[[1,2]]}]})")));
  // The first tag goes into an empty batch and has nothing to match, so the line must not be there
  // yet. Without this check the later search could succeed on a line logged for every tag.
  EXPECT_EQ(log.text().find("Matching tag name"), std::string::npos);
  ASSERT_TRUE(batch.add(json::parse(R"({"body":[{"name":"t","datapoints":[[3,2]]}]})")));
  EXPECT_NE(log.text().find("Matching tag name and attributes found in current batch. Adding new "
                            "datapoints to matching element"),
            std::string::npos);
}

// The four texts are an object without a body, a body that is not an array, an array, and null.
// Each is refused for its shape, which kNotAdded keeps apart from the two answers about size. The
// batch already holds a tag, so a refusal that cleared or half changed it would show.
TEST(MergeRefusals, LeaveBatchAndMessageAlone) {
  TestLog log;
  const TimeSeriesReferenceMerge helpers(log.handle(), true);
  TimeSeriesBatch batch(log.handle(), true);
  ASSERT_TRUE(batch.add(json::parse(R"({"body":[{"name":"t","datapoints":[[1,2]]}]})")));
  const std::string before = batch.dump();
  for (const char* text : {R"({"messageId":"x"})", R"({"body":{}})", "[1]", "null"}) {
    json message = json::parse(text);
    const json copy = message;
    EXPECT_EQ(batch.try_add(message, kNoLimit), TimeSeriesBatch::AddResult::kNotAdded) << text;
    // add gets a temporary copy, so the comparison below still speaks of the message that try_add
    // refused.
    EXPECT_FALSE(batch.add(json(message))) << text;
    EXPECT_EQ(message, copy);
    EXPECT_EQ(batch.dump(), before);
    EXPECT_EQ(batch.size(), before.size());

    // A fresh reference batch each time: it must refuse the same message and remain the empty
    // batch.
    json reference = TimeSeriesHelpers::get_empty_ts_batch(kTSBatchMessageId);
    EXPECT_FALSE(helpers.add_new_ts_data_to_batch(&reference, message));
    EXPECT_EQ(reference, TimeSeriesHelpers::get_empty_ts_batch(kTSBatchMessageId));
  }
  EXPECT_NE(log.text().find("Data is not valid Time Series format"), std::string::npos);
}

// ---- the limit ------------------------------------------------------------------

class BatchLimit : public testing::Test {
 protected:
  // A one-tag message whose tag dumps to exactly `tag_size` bytes.
  static json message_with_tag_of(std::size_t tag_size, const std::string& name = "t") {
    // {"datapoints":[[1,"<pad>"]],"name":"<name>"}
    const std::size_t frame =
        std::string(R"({"datapoints":[[1,""]],"name":""})").size() + name.size();
    // The frame is 33 bytes plus the name, so a tag of 100 bytes named "t" gets 66 bytes of
    // padding. tag_size must not be below the frame, as the unsigned subtraction would wrap to a
    // huge length. The inner list starts with a number, which makes the library build an array and
    // not an object.
    json tag = {{"name", name}, {"datapoints", {{1, std::string(tag_size - frame, 'x')}}}};
    EXPECT_EQ(tag.dump().size(), tag_size);
    return {{"messageId", "m"}, {"body", json::array({tag})}};
  }

  // Must stay above batch_: members are built in the order declared, and batch_ takes its handle
  // from this log.
  TestLog log_;
  TimeSeriesBatch batch_{log_.handle(), true};
};

// An empty batch is 39 bytes and its first tag needs no comma, so the message takes 139. A limit
// of 138 gives kTooBig, not kFull, because even a batch of its own could not hold it; 139 is
// accepted, so the limit is inclusive.
TEST_F(BatchLimit, AMessageThatExactlyFitsAnEmptyBatchIsAdded) {
  json message = message_with_tag_of(100);
  json copy = message;
  EXPECT_EQ(batch_.try_add(copy, TimeSeriesBatch::kEmptySize + 99),
            TimeSeriesBatch::AddResult::kTooBig);
  EXPECT_EQ(copy, message);
  EXPECT_TRUE(batch_.empty());
  EXPECT_EQ(batch_.try_add(message, TimeSeriesBatch::kEmptySize + 100),
            TimeSeriesBatch::AddResult::kAdded);
  EXPECT_EQ(batch_.size(), TimeSeriesBatch::kEmptySize + 100);
  EXPECT_EQ(batch_.dump().size(), batch_.size());
}

TEST_F(BatchLimit, TheBatchClosesBeforeAMessageWouldTakeItPast) {
  json first = message_with_tag_of(100, "a");
  ASSERT_EQ(batch_.try_add(first, 1000), TimeSeriesBatch::AddResult::kAdded);
  const std::string before = batch_.dump();
  // A second tag costs its dump and a comma.
  const std::size_t fits = batch_.size() + 1 + 100;
  // The batch is at 139 bytes, and the second tag brings it to 139 + 1 + 100 = 240. At 239 the
  // answer is kFull, since the message alone would still fit.
  json one_over = message_with_tag_of(100, "b");
  const json copy = one_over;
  EXPECT_EQ(batch_.try_add(one_over, fits - 1), TimeSeriesBatch::AddResult::kFull);
  EXPECT_EQ(one_over, copy);
  EXPECT_EQ(batch_.dump(), before);
  // The very object that was refused is offered again, which works only because a refusal leaves
  // the message whole.
  EXPECT_EQ(batch_.try_add(one_over, fits), TimeSeriesBatch::AddResult::kAdded);
  EXPECT_EQ(batch_.size(), fits);
  EXPECT_EQ(batch_.dump().size(), fits);
}

// A merge must be charged for what it really adds. The batch has 72 bytes and the new datapoint
// costs 6, giving 78; counting the whole second tag with its comma would give 106 and close the
// batch too early.
TEST_F(BatchLimit, MergedDatapointsCountTowardsTheLimit) {
  json first = json::parse(R"({"messageId":"m","body":[{"name":"t","datapoints":[[1,2]]}]})");
  ASSERT_EQ(batch_.try_add(first, 1000), TimeSeriesBatch::AddResult::kAdded);
  // ",[3,4]" is added to the datapoints.
  const std::size_t fits = batch_.size() + 6;
  json second = json::parse(R"({"messageId":"m","body":[{"name":"t","datapoints":[[3,4]]}]})");
  EXPECT_EQ(batch_.try_add(second, fits - 1), TimeSeriesBatch::AddResult::kFull);
  EXPECT_EQ(batch_.try_add(second, fits), TimeSeriesBatch::AddResult::kAdded);
  EXPECT_EQ(batch_.dump().size(), fits);
}

TEST_F(BatchLimit, AMessageTooBigForAnyBatchLeavesTheOpenOneAlone) {
  json first = message_with_tag_of(100, "a");
  ASSERT_EQ(batch_.try_add(first, 200), TimeSeriesBatch::AddResult::kAdded);
  const std::string before = batch_.dump();
  // This tag has 200 - 39 + 1 = 162 bytes, so alone it would make a batch of 201. The answer is
  // kTooBig although the open batch is not empty: closing that batch would not help.
  json huge = message_with_tag_of(200 - TimeSeriesBatch::kEmptySize + 1, "b");
  EXPECT_EQ(batch_.try_add(huge, 200), TimeSeriesBatch::AddResult::kTooBig);
  EXPECT_EQ(batch_.dump(), before);
  // One byte less fits a batch of its own exactly, so the answer changes to kFull: the message can
  // go in once the open batch has been taken.
  json just_fits_alone = message_with_tag_of(200 - TimeSeriesBatch::kEmptySize, "b");
  EXPECT_EQ(batch_.try_add(just_fits_alone, 200), TimeSeriesBatch::AddResult::kFull);
}

TEST_F(BatchLimit, AFullBatchIsTakenAndTheMessageOpensTheNextOne) {
  json first = json::parse(R"({"messageId":"m","body":[{"name":"t","datapoints":[[1,2]]}]})");
  ASSERT_EQ(batch_.try_add(first, 100), TimeSeriesBatch::AddResult::kAdded);
  // Alone this message makes a batch of 99 bytes, but merged into the open one it would make 72 +
  // 33 = 105. With a limit of 100 it has to wait for the next batch.
  json second = json::parse(
      R"({"messageId":"m","body":[{"name":"t","datapoints":[[3,4],[5,6],[7,8],[9,10],[11,12]]}]})");
  ASSERT_EQ(batch_.try_add(second, 100), TimeSeriesBatch::AddResult::kFull);

  // take hands over the contents and leaves batch_ empty and ready for use, with its size back at
  // that of the empty batch.
  TimeSeriesBatch closed = batch_.take();
  EXPECT_TRUE(batch_.empty());
  EXPECT_EQ(batch_.size(), TimeSeriesBatch::kEmptySize);
  EXPECT_EQ(closed.dump(),
            R"({"body":[{"datapoints":[[1,2]],"name":"t"}],"messageId":"nimbrel-batch"})");
  EXPECT_EQ(closed.size(), closed.dump().size());

  // The fresh batch knows nothing of the old tags: the tag is appended anew.
  ASSERT_EQ(batch_.try_add(second, 100), TimeSeriesBatch::AddResult::kAdded);
  EXPECT_EQ(batch_.dump(),
            R"({"body":[{"datapoints":[[3,4],[5,6],[7,8],[9,10],[11,12]],"name":"t"}],)"
            R"("messageId":"nimbrel-batch"})");
  EXPECT_EQ(batch_.size(), batch_.dump().size());
  // Merging must work again after take: the third message joins the tag just appended, so the
  // count stays at 1.
  json third = json::parse(R"({"messageId":"m","body":[{"name":"t","datapoints":[[1,2]]}]})");
  ASSERT_EQ(batch_.try_add(third, 200), TimeSeriesBatch::AddResult::kAdded);
  EXPECT_EQ(batch_.tag_count(), 1u);
  EXPECT_EQ(batch_.size(), batch_.dump().size());

  batch_.clear();
  EXPECT_EQ(batch_.dump(), R"({"body":[],"messageId":"nimbrel-batch"})");
  EXPECT_EQ(batch_.size(), TimeSeriesBatch::kEmptySize);
}

// A body without tags adds no bytes, so it is accepted even when the limit leaves no room at all.
// kAdded therefore does not mean that the batch has something to send.
TEST_F(BatchLimit, AnEmptyBodyNeverFillsTheBatch) {
  json empty_body = json::parse(R"({"messageId":1,"body":[]})");
  EXPECT_EQ(batch_.try_add(empty_body, TimeSeriesBatch::kEmptySize),
            TimeSeriesBatch::AddResult::kAdded);
  EXPECT_TRUE(batch_.empty());
}

TEST(SingleTagMessage, IsTheCompactEnvelopeOfTheTag) {
  const json tag =
      json::parse(R"({"name":"t","datapoints":[[1,"\u00e9"]],"attributes":{"b":1,"a":2}})");
  // The key order written here does not matter, as the library sorts the keys when it dumps them.
  const json envelope = {{"messageId", "nimbrel-individual"}, {"body", json::array({tag})}};
  EXPECT_EQ(make_single_tag_message(tag), envelope.dump());
  EXPECT_EQ(make_single_tag_message(tag),
            "{\"body\":[{\"attributes\":{\"a\":2,\"b\":1},\"datapoints\":[[1,\"\xc3\xa9\"]],"
            "\"name\":\"t\"}],\"messageId\":\"nimbrel-individual\"}");
}

TEST(CompactSize, EqualsTheDumpLength) {
  // The texts are chosen so that the dump differs in length from the input. The 30-digit integer
  // does not fit 64 bits and is dumped as a floating-point number, the surrogate pair becomes four
  // bytes of UTF-8, and the NUL is written as a six-byte escape.
  for (const char* text : {"null", "[]", "{}", R"({"a":[1,2.5,"x\u0000"],"b":{"c":null}})",
                           "[1e-7,123456789012345678901234567890,-5,true]", R"("\ud83d\ude00")"}) {
    const json value = json::parse(text);
    EXPECT_EQ(compact_json_size(value), value.dump().size()) << text;
  }
}

}  // namespace
