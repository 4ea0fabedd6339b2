#pragma once
// Whether a rule's pattern can be matched in bounded time. Rules are matched
// by the standard library's ECMAScript engine, which backtracks: a pattern
// that can match one reference in very many ways ("(a+)+", "s*+++",
// "(a|a)*", ".*.*.*x") takes time exponential, or of a high power, in the
// length of the reference. The check reads the pattern's structure and
// bounds the number of ways the engine may try:
// - a repeat whose part can itself match in more than one way (or match
//   nothing) repeats the ambiguity at every step, and is refused when the
//   repeat has no upper bound;
// - a choice (a repeat that may stop or go on, alternatives) is free when
//   the next character decides it, and otherwise multiplies the ways by its
//   number of outcomes; the product may reach that of two free-running
//   repeats ("a/.*/b/.*"), no more;
// - a lookahead counts with the ways of its own pattern;
// - counted repeats are written out by the engine: the written-out pattern
//   is bounded too, which also bounds compiling it.
// Character sets are taken as wide as they may be, so the check errs only
// towards refusing.

#include <string>

namespace zeb {

class RFNodeRule;

struct PatternCost {
  enum class Verdict {
    kBounded,
    kUnbounded,  // `problem` says why
    kUnread,     // not a valid expression as this check reads it
  };
  Verdict verdict = Verdict::kUnread;
  std::string problem;
  double ways = 0;  // how many ways the engine may try (capped), once read
};

// Reads `pattern` as above. Neither compiles nor runs it.
PatternCost check_pattern_cost(const std::string& pattern);

// Why `pattern`, bounded for lookups, is not for a rule that rewrites the
// reference, or empty. A rewrite searches the reference again after every
// match, so each of up to a reference's length of searches may try all the
// pattern's ways: only a pattern the next character always decides (one
// way) keeps a rewrite within the bound of a lookup.
std::string rewrite_cost_problem(const std::string& pattern);

// Throws std::invalid_argument naming the pattern when `rule` has a rewrite
// that rewrite_cost_problem refuses.
void refuse_costly_rewrite(const RFNodeRule& rule);

}  // namespace zeb
