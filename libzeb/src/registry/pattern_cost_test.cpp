// Which rule patterns are refused because matching them could take very
// long, and that the patterns rules are usually written with pass.
#include "registry/pattern_cost.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using Verdict = zeb::PatternCost::Verdict;

struct PatternCase {
  const char* name;
  std::string pattern;
  Verdict verdict;
};

void PrintTo(const PatternCase& c, std::ostream* out) { *out << c.name; }

const PatternCase kCases[] = {
    // What registries and the cloud blocks use.
    {"AnyReference", ".+", Verdict::kBounded},
    {"AnyOrNone", ".*", Verdict::kBounded},
    {"Literal", "timeseriessender", Verdict::kBounded},
    {"CapturedTail", "sensor/(.*)", Verdict::kBounded},
    {"OneLevelWildcards", "plant/[^/]+/line/[^/]+/temp", Verdict::kBounded},
    {"EscapedSlashes", "plant\\/[^\\/]*\\/temp", Verdict::kBounded},
    {"Choice", "(temp|humidity)/.*", Verdict::kBounded},
    {"OneFreeRepeat", "a/.*/b/.*", Verdict::kBounded},
    {"Digits", "s/\\d{1,5}/x", Verdict::kBounded},
    {"Anchored", "^a(b|c)$", Verdict::kBounded},
    {"RepeatedDistinctWords", "(ab|cd)*e", Verdict::kBounded},
    {"RepeatedLevels", "([^/]+/)*x", Verdict::kBounded},
    {"Lookahead", "x(?=y).*", Verdict::kBounded},
    {"BackReference", "(a+)-\\1", Verdict::kBounded},
    {"LazyTail", "a.*?", Verdict::kBounded},
    {"EmptyAlternative", "a(b|)", Verdict::kBounded},
    {"LongWrittenOut", "(?:ab){1000}", Verdict::kBounded},
    // Repeats inside repeats: exponential.
    {"StackedRepeats", "s*+++", Verdict::kUnbounded},
    {"MoreStackedRepeats", "s*++++", Verdict::kUnbounded},
    {"NestedPlus", "(a+)+", Verdict::kUnbounded},
    {"NestedStar", "(a*)*b", Verdict::kUnbounded},
    {"RepeatedOptional", "(a?)*", Verdict::kUnbounded},
    {"RepeatedOverlappingChoice", "(a|a)*", Verdict::kUnbounded},
    {"RepeatedPrefixChoice", "(a|ab)*c", Verdict::kUnbounded},
    {"RepeatedEmptyChoice", "(a|)+", Verdict::kUnbounded},
    {"CountedOverlappingChoice", "(a|ab){30}", Verdict::kUnbounded},
    {"ManyOptionals", std::string(30, 'a') + "?" + "(a?){30}" + std::string(30, 'a'),
     Verdict::kUnbounded},
    {"RepeatedLookaheadThatScans", "(?:(?=.*x).)*", Verdict::kUnbounded},
    // Several repeats that overlap: a high power of the length.
    {"TwoFreeRepeats", ".*.*x", Verdict::kUnbounded},
    {"ThreeFreeRepeats", ".*.*.*x", Verdict::kUnbounded},
    {"FreeRepeatsAcrossLevels", "a/.*/.*/b", Verdict::kUnbounded},
    {"WordsThenAnything", "\\w+[^/]{3,}(?:a|b)+", Verdict::kUnbounded},
    // Compiled into too many parts.
    {"CountedRepeatOfCountedRepeat", "(?:a{100}){100}", Verdict::kUnbounded},
    {"HugeCount", "a{100000}", Verdict::kUnbounded},
    // A count the engine would overflow reading it, even in a broken pattern.
    {"CountBeyondTheEngine", "a{44444444444444444444,5}", Verdict::kUnbounded},
    {"GroupNumberBeyondTheEngine", "(a)\\44444444444444444444", Verdict::kUnbounded},
    // Not patterns at all: compiling them reports the error.
    {"Unclosed", "(", Verdict::kUnread},
    {"NothingToRepeat", "*a", Verdict::kUnread},
    {"UnclosedBracket", "[a", Verdict::kUnread},
};

class PatternCostTest : public testing::TestWithParam<PatternCase> {};

TEST_P(PatternCostTest, RefusesWhatCouldTakeVeryLong) {
  const PatternCase& c = GetParam();
  const zeb::PatternCost cost = zeb::check_pattern_cost(c.pattern);
  EXPECT_EQ(cost.verdict, c.verdict) << c.pattern << ": " << cost.problem;
  EXPECT_EQ(cost.problem.empty(), c.verdict != Verdict::kUnbounded) << cost.problem;
}

INSTANTIATE_TEST_SUITE_P(Patterns, PatternCostTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PatternCase>& info) {
                           return info.param.name;
                         });

struct RewriteCase {
  const char* pattern;
  bool refused;
};

// A rewrite searches the reference again after each match: only patterns
// matched one way keep it cheap.
TEST(RewriteCostTest, RefusesPatternsWithMoreThanOneWay) {
  const RewriteCase cases[] = {
      {"sensor/(.*)", false}, {"([^/]*)/temp", false}, {"(a|b)/(.+)", false}, {"(x)?", false},
      {"(.*)/temp", true},    {"a|ab", true},          {"(.+?)x", true},
  };
  for (const RewriteCase& c : cases) {
    EXPECT_EQ(!zeb::rewrite_cost_problem(c.pattern).empty(), c.refused) << c.pattern;
  }
}

}  // namespace
