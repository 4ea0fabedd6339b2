// What the parse entry point refuses before it builds anything.
#include <gtest/gtest.h>

#include <string>

#include "timeseries_parse.h"

namespace {

// Repeats open and close depth times around inner. The real nesting can be greater than depth: an
// inner "{}" adds a level, and an open of "[{\"a\":" counts for two.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// A JSON text of exactly `length` bytes: a string of padding.
std::string json_text_of(std::size_t length) { return '"' + std::string(length - 2, 'x') + '"'; }

TEST(ParseLength, IsCheckedAgainstTheLimitBeforeParsing) {
  EXPECT_EQ(parse_ts_message(json_text_of(kMaxTimeSeriesRequestSize)).status, TSParseStatus::kOk);
  EXPECT_EQ(parse_ts_message(json_text_of(kMaxTimeSeriesRequestSize + 1)).status,
            TSParseStatus::kTooLong);
  // Not even looked at: neither the depth nor the syntax decide.
  EXPECT_EQ(parse_ts_message(std::string(kMaxTimeSeriesRequestSize + 1, '[')).status,
            TSParseStatus::kTooLong);
  // The limit is inclusive and counts bytes: the three of "[1]" are too many for 2 and fit 3.
  EXPECT_EQ(parse_ts_message("[1]", 2).status, TSParseStatus::kTooLong);
  EXPECT_EQ(parse_ts_message("[1]", 3).status, TSParseStatus::kOk);
  // An empty text is within a limit of 0 and has no depth, so it reaches the parser, which refuses
  // it.
  EXPECT_EQ(parse_ts_message("", 0).status, TSParseStatus::kNotJson);
}

struct DepthCase {
  const char* label;
  std::string text;
  TSParseStatus status;
};

// The limit is 64 levels, and the rows stand on both sides of it. The mixed row has 32 * 2 + 1 =
// 65. The unclosed row is kTooDeep and not kNotJson, because depth is checked before syntax. After
// an escaped backslash the quote does end the string, so the 64 arrays behind it count, plus the
// outer one.
const DepthCase kDepths[] = {
    {"64 arrays", nested(64), TSParseStatus::kOk},
    {"65 arrays", nested(65), TSParseStatus::kTooDeep},
    {"64 objects", nested(63, "{\"a\":", "}", "{}"), TSParseStatus::kOk},
    {"65 objects", nested(64, "{\"a\":", "}", "{}"), TSParseStatus::kTooDeep},
    {"mixed 65", nested(32, "[{\"a\":", "}]", "[]"), TSParseStatus::kTooDeep},
    {"deep enough to crash a dump", nested(200000), TSParseStatus::kTooDeep},
    {"unclosed and deep", std::string(100, '['), TSParseStatus::kTooDeep},
    {"brackets in a string", "[\"" + nested(100) + "\"]", TSParseStatus::kOk},
    {"escaped quote in a string", "[\"\\\"" + nested(100) + "\"]", TSParseStatus::kOk},
    {"escaped backslash ends the string", "[\"\\\\\"," + nested(64) + "]", TSParseStatus::kTooDeep},
    {"siblings are not deeper", "[" + nested(63) + "," + nested(63) + "]", TSParseStatus::kOk},
};

class ParseDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(ParseDepth, IsRefusedPastTheLimit) {
  const DepthCase& c = GetParam();
  const TSParseResult result = parse_ts_message(c.text);
  EXPECT_EQ(result.status, c.status);
  if (!result.ok()) {
    // A refused text must leave no partly built value behind.
    EXPECT_TRUE(result.message.is_null());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseDepth, testing::ValuesIn(kDepths),
                         [](const testing::TestParamInfo<DepthCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.label)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(ParseDepth, CountsOutsideStringsOnly) {
  EXPECT_EQ(json_nesting_depth("", 64), 0u);
  EXPECT_EQ(json_nesting_depth("5", 64), 0u);
  EXPECT_EQ(json_nesting_depth("[[],[[]]]", 64), 3u);
  EXPECT_EQ(json_nesting_depth("{\"a\":[\"]]]\"]}", 64), 2u);
  // Counting stops one past the limit, so the answer is 3 although four arrays are open. A result
  // above the limit says only that the text is too deep.
  EXPECT_EQ(json_nesting_depth("[[[[", 2), 3u);
}

TEST(ParseSyntax, RefusesWhatIsNotJson) {
  // Among these are a byte that is not UTF-8, a lone surrogate both escaped and encoded, and a
  // comment. The text starting with NUL needs its length of 4 spelled out, and counts as empty
  // because the NUL ends it.
  for (const std::string& text :
       {std::string(), std::string("{"), std::string("abc"), std::string("{} x"),
        std::string("{\"a\":1,}"), std::string("\"\xff\""), std::string("\"\\ud800\""),
        std::string("\"\xed\xa0\x80\""), std::string("\0[1]", 4), std::string("// c\n1")}) {
    const TSParseResult result = parse_ts_message(text);
    EXPECT_EQ(result.status, TSParseStatus::kNotJson) << text;
    EXPECT_TRUE(result.message.is_null());
  }
}

TEST(ParseSyntax, ReadsTextNotEndedByNul) {
  // Only the first 7 bytes belong to the text. Reading on into the two extra braces would make it
  // a syntax error.
  const char buffer[] = {'{', '"', 'b', '"', ':', '1', '}', '}', '}'};
  const TSParseResult result = parse_ts_message(std::string_view(buffer, 7));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.message.dump(), "{\"b\":1}");
}

TEST(ParseSyntax, TakesAPayloadSentWithItsCTerminator) {
  // The length of 9 takes in the 8 characters and the NUL after them.
  const TSParseResult result = parse_ts_message(std::string_view("{\"b\":[]}\0", 9));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.message.dump(), "{\"b\":[]}");
}

}  // namespace
