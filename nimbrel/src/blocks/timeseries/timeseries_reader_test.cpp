// The one-pass reader against the full path (parse, validate, try_add): a
// message the reader takes in must be one the full path accepts, and must
// leave the batch as the full path would; everything else is left to the
// full path.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "timeseries_batch.h"
#include "timeseries_helpers.h"
#include "timeseries_parse.h"
#include "timeseries_reader.h"
#include "timeseries_test_log.h"

namespace {

using nlohmann::json;

// The limit is the largest size_t, so size never decides a result in these tests and both paths
// are compared on content alone.
constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// nested(2) gives "[[]]". The depth cases put this inside the message object, which is itself one
// level, so nested(63) makes a message 64 deep and nested(64) one 65 deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A case records only whether the reader takes the text. The expected batch is not written down,
// because the full path, run on the same text, supplies it.
struct ReaderCase {
  const char* label;
  std::string text;
  bool taken_validating;   // the reader takes it in with validation on
  // The two flags differ only for a messageId that is missing, a float or repeated: with
  // validation off, the reader takes such a message in.
  bool taken_unvalidated;  // ... and with validation off
};

// What the batch holds before each case: tags the cases merge into.
const char* const kSeed[] = {
    R"({"messageId":1,"body":[{"name":"t","datapoints":[[1,2]]},)"
    R"({"name":"t","datapoints":null,"attributes":{"a":1,"b":"x"}},)"
    R"({"name":"t","datapoints":[],"attributes":{"s":"\u00e9"}},)"
    R"({"name":"é","datapoints":[[1,2]],"attributes":{"f":2.0}}]})",
};

const ReaderCase kCases[] = {
    {"plain one tag", R"({"messageId":"m","body":[{"name":"t","datapoints":[[3,4]]}]})", true,
     true},
    {"members in any order",
     R"({"body":[{"attributes":{"b":"x","a":1},"datapoints":[[3,4.5,3]],"name":"t"}],"messageId":7})",
     true, true},
    {"into null datapoints",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[[5,6]],"attributes":{"a":1,"b":"x"}}]})",
     true, true},
    {"into empty datapoints via an escaped attribute",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[[5,6]],"attributes":{"s":"é"}}]})", true,
     true},
    {"integer attribute against a float one",
     R"({"messageId":1,"body":[{"name":"\u00e9","datapoints":[[5,6]],"attributes":{"f":2}}]})",
     true, true},
    {"float attribute against an integer one",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[[5,6]],"attributes":{"a":1.0,"b":"x"}}]})",
     false, false},
    {"tags of one message merge with each other",
     R"({"messageId":1,"body":[{"name":"n","datapoints":null},{"name":"n","datapoints":[[1,2]]},)"
     R"({"name":"n","datapoints":[]},{"name":"n","datapoints":[[3,4],[5,6]]}]})",
     true, true},
    {"empty body", R"({"messageId":1,"body":[]})", true, true},
    {"empty attributes", R"({"messageId":1,"body":[{"name":"t","datapoints":[],"attributes":{}}]})",
     true, true},
    {"other members are skipped",
     R"({"x":{"y":[1,{"z":null}]},"messageId":1,"w":[[]],"body":[{"name":"t","datapoints":[[1,2]]}],"v":"body"})",
     true, true},
    {"unicode escapes are written as the dump writes them",
     R"({"messageId":1,"body":[{"name":"\ud83d\ude00\u001f\"\\\/","datapoints":[[1,"\u0001\n"]],)"
     R"("attributes":{"\u0041":"\u00e9\u2028"}}]})",
     true, true},
    {"measures of every scalar kind",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[[1,null],[2,true],[3,-4],[4,1e2],)"
     R"([5,1E-300],[6,0.1],[7,-0.0],[8,"s"],[9,18446744073709551615]]}]})",
     true, true},
    {"largest timestamp",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[[9223372036854775807,1]]}]})", true, true},
    {"timestamp past signed 64 bits",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[[9223372036854775808,1]]}]})", false,
     false},
    {"timestamp too big for any integer",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[[1e400,1]]}]})", false, false},
    {"negative timestamp", R"({"messageId":1,"body":[{"name":"t","datapoints":[[-1,1]]}]})", false,
     false},
    {"float timestamp", R"({"messageId":1,"body":[{"name":"t","datapoints":[[1.0,1]]}]})", false,
     false},
    {"quality 3 and 4", R"({"messageId":1,"body":[{"name":"t","datapoints":[[1,1,3],[1,1,4]]}]})",
     false, false},
    {"datapoint of one value", R"({"messageId":1,"body":[{"name":"t","datapoints":[[1]]}]})", false,
     false},
    {"datapoint of four values",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[[1,1,1,1]]}]})", false, false},
    {"structured measure", R"({"messageId":1,"body":[{"name":"t","datapoints":[[1,[2]]]}]})", false,
     false},
    {"datapoint not an array", R"({"messageId":1,"body":[{"name":"t","datapoints":[1]}]})", false,
     false},
    {"name of 256 bytes",
     R"({"messageId":1,"body":[{"name":")" + std::string(256, 'n') + R"(","datapoints":[]}]})",
     true, true},
    {"name of 257 bytes",
     R"({"messageId":1,"body":[{"name":")" + std::string(257, 'n') + R"(","datapoints":[]}]})",
     false, false},
    {"name of 256 bytes written with escapes",
     R"({"messageId":1,"body":[{"name":")" + std::string(255, 'n') +
         R"(\u0041","datapoints":[]}]})",
     true, true},
    {"name not a text", R"({"messageId":1,"body":[{"name":1,"datapoints":[]}]})", false, false},
    {"no name", R"({"messageId":1,"body":[{"datapoints":[]}]})", false, false},
    {"no datapoints", R"({"messageId":1,"body":[{"name":"t"}]})", false, false},
    {"another tag member", R"({"messageId":1,"body":[{"name":"t","datapoints":[],"x":1}]})", false,
     false},
    {"a tag member twice",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[[1,2]],"name":"u"}]})", false, false},
    {"an attribute twice",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[],"attributes":{"a":"1","a":"2"}}]})",
     false, false},
    {"body twice", R"({"messageId":1,"body":[{"name":"t","datapoints":[]}],"body":[]})", false,
     false},
    {"message id twice", R"({"messageId":1,"body":[],"messageId":{}})", false, true},
    {"null attribute",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[],"attributes":{"a":null}}]})", false,
     false},
    {"nested attribute",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[],"attributes":{"a":{"b":1}}}]})", false,
     false},
    {"attributes not an object",
     R"({"messageId":1,"body":[{"name":"t","datapoints":[],"attributes":[]}]})", false, false},
    {"no message id", R"({"body":[{"name":"t","datapoints":[[1,2]]}]})", false, true},
    {"float message id", R"({"messageId":1.5,"body":[]})", false, true},
    {"body not an array", R"({"messageId":1,"body":{}})", false, false},
    {"tag not an object", R"({"messageId":1,"body":[7]})", false, false},
    {"message not an object", R"([{"body":[]}])", false, false},
    {"not JSON", R"({"messageId":1,"body":[)", false, false},
    {"trailing text", R"({"messageId":1,"body":[]} x)", false, false},
    {"NUL after the message", std::string(R"({"messageId":1,"body":[]})") + '\0' + nested(65),
     false, false},
    {"64 deep in a skipped member", R"({"messageId":1,"body":[],"x":)" + nested(63) + "}", true,
     true},
    {"65 deep in a skipped member", R"({"messageId":1,"body":[],"x":)" + nested(64) + "}", false,
     false},
    {"empty text", "", false, false},
};

// The full path of the sender: parse, judge, add.
TimeSeriesBatch::AddResult add_in_full(const TimeSeriesHelpers& helpers, TimeSeriesBatch& batch,
                                       const std::string& text) {
  // A parse failure and a refused message both come back as kNotAdded with the batch untouched,
  // since try_add is reached only after both checks pass. The order matters: the validity check
  // reads parsed.message, which is looked at only when the parse succeeded.
  TSParseResult parsed = parse_ts_message(text);
  if (!parsed.ok() || !helpers.is_valid_ts_data(parsed.message)) {
    return TimeSeriesBatch::AddResult::kNotAdded;
  }
  return batch.try_add(parsed.message, kNoLimit);
}

// The fixture holds no state; it only ties the test to ReaderCase. Its instances run under the
// suite name Table/ReaderAgainstFullPath, so the plain TEST further down can use the same suite
// name.
class ReaderAgainstFullPath : public testing::TestWithParam<ReaderCase> {};

// Two batches start out equal. The case goes into one by the full path and into the other by the
// reader, or by the full path again when the reader leaves it. Whatever the route, both must end
// up with the same text, size and tag count.
TEST_P(ReaderAgainstFullPath, TakesInOnlyWhatTheFullPathBatchesAlike) {
  const ReaderCase& c = GetParam();
  for (const bool validate : {true, false}) {
    SCOPED_TRACE(validate ? "validating" : "unvalidated");
    TestLog log;
    const TimeSeriesHelpers helpers(log.handle(), validate);
    TimeSeriesBatch full(log.handle(), validate);
    TimeSeriesBatch read(log.handle(), validate);
    // The literals of kSeed have no commas between them, so they join into one message of four
    // tags, and this loop runs once. Both batches get it by the full path, so a later difference
    // can come only from the case itself.
    for (const char* seed : kSeed) {
      ASSERT_EQ(add_in_full(helpers, full, seed), TimeSeriesBatch::AddResult::kAdded);
      ASSERT_EQ(add_in_full(helpers, read, seed), TimeSeriesBatch::AddResult::kAdded);
    }
    const auto full_result = add_in_full(helpers, full, c.text);

    TimeSeriesMessageReader reader(validate);
    const bool taken = reader.read(c.text);
    EXPECT_EQ(taken, validate ? c.taken_validating : c.taken_unvalidated);
    // Taking in a message the full path would not add is the error this branch catches. A message
    // that is left must have no effect through the reader, so the other branch does what the
    // sender does and starts again from the text.
    if (taken) {
      EXPECT_EQ(full_result, TimeSeriesBatch::AddResult::kAdded);
      EXPECT_EQ(read.try_add_tags(reader.tags(), kNoLimit), full_result);
    } else {
      add_in_full(helpers, read, c.text);
    }
    EXPECT_EQ(read.dump(), full.dump());
    // The reported size must match the real length of the dump, so a merge through the reader has
    // to account for exactly the bytes it adds.
    EXPECT_EQ(read.size(), read.dump().size());
    EXPECT_EQ(read.tag_count(), full.tag_count());
  }
}

// GoogleTest allows only letters, digits and underscores in these names and requires them to be
// unique, so labels must still differ once their other characters are replaced. "64 deep in a
// skipped member" becomes 64_deep_in_a_skipped_member.
INSTANTIATE_TEST_SUITE_P(Table, ReaderAgainstFullPath, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.label)) {
                             // The cast matters where char is signed: isalnum is undefined for a
                             // negative value other than EOF.
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// Here one reader and one pair of batches live through the whole table without a seed, so cases
// merge into what earlier ones left, and anything the reader kept from a previous message would
// show up.
TEST(ReaderAgainstFullPath, AgreesOverAllCasesInOneBatch) {
  TestLog log;
  const TimeSeriesHelpers helpers(log.handle(), true);
  TimeSeriesBatch full(log.handle(), true);
  TimeSeriesBatch read(log.handle(), true);
  TimeSeriesMessageReader reader(true);
  for (const ReaderCase& c : kCases) {
    const auto full_result = add_in_full(helpers, full, c.text);
    if (reader.read(c.text)) {
      // ASSERT ends the test at the first difference, as every later case would build on batches
      // that no longer agree. The label names the case that split them.
      ASSERT_EQ(read.try_add_tags(reader.tags(), kNoLimit), full_result) << c.label;
    } else {
      add_in_full(helpers, read, c.text);
    }
    ASSERT_EQ(read.dump(), full.dump()) << c.label;
    ASSERT_EQ(read.size(), read.dump().size()) << c.label;
  }
}

// The length limit is inclusive. The text is 25 bytes long, so a limit of 25 takes it and a limit
// of 24 leaves it.
TEST(ReaderLimits, LeavesATextPastTheLengthLimitToTheFullPath) {
  TimeSeriesMessageReader reader(true);
  const std::string text = R"({"messageId":1,"body":[]})";
  EXPECT_TRUE(reader.read(text, text.size()));
  EXPECT_FALSE(reader.read(text, text.size() - 1));
}

// The second message fails only at its 7, after a complete tag has been read. Neither that tag nor
// the one from the first message may remain, or a caller could batch tags of a message that was
// left.
TEST(ReaderLimits, KeepsNothingOfAMessageItLeaves) {
  TimeSeriesMessageReader reader(true);
  ASSERT_TRUE(reader.read(R"({"messageId":1,"body":[{"name":"t","datapoints":[]}]})"));
  ASSERT_EQ(reader.tags().size(), 1u);
  EXPECT_FALSE(reader.read(R"({"messageId":1,"body":[{"name":"t","datapoints":[]},7]})"));
  EXPECT_TRUE(reader.tags().empty());
}

}  // namespace
