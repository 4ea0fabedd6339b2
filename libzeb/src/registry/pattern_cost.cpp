#include "registry/pattern_cost.h"

#include <zeb/registry.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeb {

namespace {

// The bytes a part may start with, and kEnd for "the end of the reference"
// (or, in a lookahead, the end of its pattern).
constexpr std::size_t kEnd = 256;
using CharSet = std::bitset<257>;

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
// A reference is shorter than this, so no repeat of a part that consumes
// input can go round more often, and no free-running choice has more
// outcomes.
constexpr double kLength = static_cast<double>(kMaxNodeRefLength);
// The most ways a pattern may try per reference: one free-running repeat.
// Each way may read the rest of the reference, so matching stays within
// about kLength * kLength steps.
constexpr double kMaxWays = kLength;
// The largest pattern once its counted repeats are written out.
constexpr double kMaxWrittenOutSize = 4096;

CharSet all_bytes() {
  CharSet set;
  for (std::size_t byte = 0; byte < 256; ++byte) set.set(byte);
  return set;
}

CharSet bytes_where(int (*is_class)(int)) {
  CharSet set;
  for (int byte = 0; byte < 256; ++byte) {
    if (is_class(byte) != 0) set.set(static_cast<std::size_t>(byte));
  }
  return set;
}

int is_word(int byte) { return std::isalnum(byte) != 0 || byte == '_'; }

std::size_t lowest(const CharSet& set) {
  std::size_t byte = 0;
  while (byte < kEnd && !set.test(byte)) ++byte;
  return byte;
}

CharSet one_byte(char c) {
  CharSet set;
  set.set(static_cast<unsigned char>(c));
  return set;
}

// The set of "\d", "\s", "\w" and their negations.
CharSet class_escape(char letter) {
  CharSet set;
  switch (std::tolower(static_cast<unsigned char>(letter))) {
    case 'd':
      set = bytes_where([](int b) { return std::isdigit(b); });
      break;
    case 's':
      set = bytes_where([](int b) { return std::isspace(b); });
      break;
    default:
      set = bytes_where(is_word);
      break;
  }
  if (std::isupper(static_cast<unsigned char>(letter)) != 0) set = ~set & all_bytes();
  return set;
}

struct Node {
  enum class Kind { kChars, kEmpty, kLookahead, kAlternation, kSequence, kRepeat };

  explicit Node(Kind k) : kind(k) {}

  Kind kind;
  CharSet chars;               // kChars: the bytes it matches
  std::vector<Node> children;  // one for kLookahead and kRepeat
  std::size_t min = 1;         // kRepeat
  std::size_t max = 1;         // kRepeat; kUnbounded for none
  // Filled by analyse():
  bool nullable = false;  // may match the empty text
  CharSet first;          // bytes a match may start with
  double size = 1;        // parts once counted repeats are written out
};

// Reads an ECMAScript pattern as the standard library's engine does, into
// the parts that matter for its cost. Nothing is exact that need not be:
// escapes that stand for one character of an unknown value, or a backward
// reference, match any byte.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : text_(pattern) {}

  // The pattern's parts, or nullopt when it is no valid pattern.
  std::optional<Node> parse() {
    std::optional<Node> root = disjunction();
    if (!root || at_ < text_.size()) return std::nullopt;
    return root;
  }

 private:
  bool done() const { return at_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }
  bool eat(char c) {
    if (done() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  std::optional<Node> disjunction() {
    Node alternation(Node::Kind::kAlternation);
    for (;;) {
      std::optional<Node> branch = alternative();
      if (!branch) return std::nullopt;
      alternation.children.push_back(std::move(*branch));
      if (!eat('|')) break;
    }
    if (alternation.children.size() == 1) return std::move(alternation.children.front());
    return alternation;
  }

  std::optional<Node> alternative() {
    Node sequence(Node::Kind::kSequence);
    while (!done() && peek() != '|' && peek() != ')') {
      std::optional<Node> part = term();
      if (!part) return std::nullopt;
      sequence.children.push_back(std::move(*part));
    }
    return sequence;
  }

  std::optional<Node> term() {
    if (eat('^') || eat('$')) return Node(Node::Kind::kEmpty);
    if (peek() == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
      at_ += 2;
      return Node(Node::Kind::kEmpty);
    }
    if (peek() == '(' && peek(1) == '?' && (peek(2) == '=' || peek(2) == '!')) {
      at_ += 3;
      Node lookahead(Node::Kind::kLookahead);
      std::optional<Node> inner = disjunction();
      if (!inner || !eat(')')) return std::nullopt;
      lookahead.children.push_back(std::move(*inner));
      return lookahead;
    }
    std::optional<Node> part = atom();
    while (part && quantified(*part)) {
    }
    return part;
  }

  std::optional<Node> atom() {
    if (done()) return std::nullopt;
    const char c = text_[at_++];
    switch (c) {
      case '.':
        return chars(all_bytes());
      case '\\':
        return escape();
      case '[':
        return bracket();
      case '(': {
        if (peek() == '?') {
          if (peek(1) != ':') return std::nullopt;
          at_ += 2;
        }
        std::optional<Node> inner = disjunction();
        if (!inner || !eat(')')) return std::nullopt;
        return inner;
      }
      case '^':
      case '$':
      case '*':
      case '+':
      case '?':
      case '{':
      case ')':
      case '|':
        return std::nullopt;
      default:
        return chars(one_byte(c));
    }
  }

  static Node chars(const CharSet& set) {
    Node node(Node::Kind::kChars);
    node.chars = set;
    return node;
  }

  // After a backslash, outside a bracket.
  std::optional<Node> escape() {
    std::optional<CharSet> set = escaped_set(/*in_bracket=*/false);
    if (!set) return std::nullopt;
    return chars(*set);
  }

  // The bytes an escape stands for; a backward reference may match any.
  std::optional<CharSet> escaped_set(bool in_bracket) {
    if (done()) return std::nullopt;
    const char c = text_[at_++];
    switch (c) {
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
        return class_escape(c);
      case 'b':
        // Outside a bracket a word boundary, taken by term().
        return in_bracket ? std::optional<CharSet>(one_byte('\b')) : std::nullopt;
      case 'c':
        if (done()) return std::nullopt;
        ++at_;
        return all_bytes();
      case 'x':
      case 'u': {
        const std::size_t digits = c == 'x' ? 2 : 4;
        for (std::size_t i = 0; i < digits; ++i) {
          if (std::isxdigit(static_cast<unsigned char>(peek())) == 0) return std::nullopt;
          ++at_;
        }
        return all_bytes();
      }
      default:
        if (std::isdigit(static_cast<unsigned char>(c)) != 0 && c != '0') {
          --at_;
          std::size_t group = 0;
          number(&group);
          return all_bytes();  // a backward reference
        }
        // "\0", "\n", "\t" ... and escaped punctuation: one byte each; all
        // of them are taken as any byte but plain punctuation.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ? all_bytes() : one_byte(c);
    }
  }

  // After "[": the bytes of the bracket expression. Items whose bytes are
  // not known exactly make a negated bracket match any byte.
  std::optional<Node> bracket() {
    const bool negated = eat('^');
    CharSet set;
    bool exact = true;
    constexpr std::size_t kNone = kEnd;
    std::size_t previous = kNone;  // the last item, when one byte
    for (;;) {
      if (done()) return std::nullopt;
      const char c = text_[at_++];
      if (c == ']') break;
      if (c == '-' && previous != kNone && peek() != ']' && !done()) {
        // A range from the previous byte to the next item's.
        std::optional<CharSet> high = bracket_item(text_[at_++], &exact);
        if (!high) return std::nullopt;
        if (high->count() == 1) {
          for (std::size_t byte = previous; byte <= lowest(*high); ++byte) set.set(byte);
        } else {
          set |= all_bytes();
          exact = false;
        }
        previous = kNone;
        continue;
      }
      std::optional<CharSet> item = bracket_item(c, &exact);
      if (!item) return std::nullopt;
      set |= *item;
      previous = item->count() == 1 ? lowest(*item) : kNone;
    }
    if (negated) set = exact ? (~set & all_bytes()) : all_bytes();
    return chars(set);
  }

  // One item of a bracket, starting with `c` (already read). Clears `exact`
  // when its bytes are only known to be among those returned.
  std::optional<CharSet> bracket_item(char c, bool* exact) {
    if (c == '[' && (peek() == ':' || peek() == '.' || peek() == '=')) {
      const char kind = text_[at_++];
      const std::size_t end = text_.find(std::string{kind, ']'}, at_);
      if (end == std::string_view::npos) return std::nullopt;
      at_ = end + 2;
      *exact = false;
      return all_bytes();
    }
    if (c != '\\') return one_byte(c);
    const char letter = peek();
    std::optional<CharSet> item = escaped_set(/*in_bracket=*/true);
    const bool class_of_bytes = std::string_view("dDsSwW").find(letter) != std::string_view::npos;
    if (item && item->count() > 1 && !class_of_bytes) *exact = false;
    return item;
  }

  // Applies a quantifier that follows to `part`; false when none follows.
  bool quantified(Node& part) {
    std::size_t min = 0;
    std::size_t max = kUnbounded;
    if (eat('*')) {
    } else if (eat('+')) {
      min = 1;
    } else if (eat('?')) {
      max = 1;
    } else if (peek() == '{') {
      ++at_;
      if (!number(&min)) return false;
      max = min;
      if (eat(',')) max = number(&max) ? max : kUnbounded;
      if (!eat('}') || max < min) return false;
    } else {
      return false;
    }
    eat('?');  // lazy: the same choices in another order
    Node repeat(Node::Kind::kRepeat);
    repeat.min = min;
    repeat.max = max;
    repeat.children.push_back(std::move(part));
    part = std::move(repeat);
    return true;
  }

  bool number(std::size_t* value) {
    const std::size_t start = at_;
    std::size_t result = 0;
    while (std::isdigit(static_cast<unsigned char>(peek())) != 0) {
      result = std::min<std::size_t>(result * 10 + static_cast<std::size_t>(text_[at_] - '0'),
                                     kMaxCount + 1);
      ++at_;
    }
    huge_count_ = huge_count_ || result > kMaxCount;
    *value = result;
    return at_ > start;
  }

 public:
  // A count in braces or a backward reference was met that is larger than
  // kMaxCount (whether or not the pattern is valid).
  bool huge_count() const { return huge_count_; }

 private:
  // The engine reads counts and backward references into a signed integer
  // without checking for overflow; no pattern with a number near that is
  // compiled.
  static constexpr std::size_t kMaxCount = 1000000000;

  std::string_view text_;
  std::size_t at_ = 0;
  bool huge_count_ = false;
};

// Fills nullable, first and size, bottom up.
void analyse(Node& node) {
  for (Node& child : node.children) analyse(child);
  switch (node.kind) {
    case Node::Kind::kChars:
      node.first = node.chars;
      break;
    case Node::Kind::kEmpty:
    case Node::Kind::kLookahead:
      node.nullable = true;
      break;
    case Node::Kind::kAlternation:
      for (const Node& child : node.children) {
        node.nullable = node.nullable || child.nullable;
        node.first |= child.first;
      }
      break;
    case Node::Kind::kSequence:
      node.nullable = true;
      for (const Node& child : node.children) {
        if (node.nullable) node.first |= child.first;
        node.nullable = node.nullable && child.nullable;
      }
      break;
    case Node::Kind::kRepeat: {
      const Node& part = node.children.front();
      node.nullable = node.min == 0 || part.nullable;
      if (node.max > 0) node.first = part.first;
      break;
    }
  }
  node.size = 1;
  for (const Node& child : node.children) node.size += child.size;
  if (node.kind == Node::Kind::kRepeat) {
    const std::size_t copies = node.max == kUnbounded ? node.min + 1 : node.max;
    node.size =
        1 + node.children.front().size * static_cast<double>(std::max<std::size_t>(copies, 1));
  }
}

double capped(double ways) { return std::min(ways, kMaxWays * 2); }

// `base` to the power `times`, capped.
double power(double base, std::size_t times) {
  if (base <= 1) return 1;
  double result = 1;
  for (std::size_t i = 0; i < times && result <= kMaxWays; ++i) result *= base;
  return capped(result);
}

// How many ways the engine may try to match `node` when `follow` may come
// after it, capped a little above kMaxWays.
double ways(const Node& node, const CharSet& follow) {
  switch (node.kind) {
    case Node::Kind::kChars:
    case Node::Kind::kEmpty:
      return 1;
    case Node::Kind::kLookahead: {
      CharSet end;
      end.set(kEnd);
      return ways(node.children.front(), end);
    }
    case Node::Kind::kSequence: {
      // What may follow each part: the first bytes of the parts after it, up
      // to the first that cannot match nothing, else what follows the whole.
      std::vector<CharSet> after(node.children.size());
      CharSet next = follow;
      for (std::size_t i = node.children.size(); i-- > 0;) {
        after[i] = next;
        const Node& part = node.children[i];
        next = part.nullable ? (next | part.first) : part.first;
      }
      double result = 1;
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        result = capped(result * ways(node.children[i], after[i]));
      }
      return result;
    }
    case Node::Kind::kAlternation: {
      // Free when the next byte tells the branches apart.
      bool decided = true;
      CharSet seen;
      double sum = 0;
      double most = 1;
      for (const Node& child : node.children) {
        const CharSet starts = child.nullable ? (child.first | follow) : child.first;
        decided = decided && (seen & starts).none();
        seen |= starts;
        const double child_ways = ways(child, follow);
        sum = capped(sum + child_ways);
        most = std::max(most, child_ways);
      }
      return decided ? most : sum;
    }
    case Node::Kind::kRepeat: {
      const Node& part = node.children.front();
      if (node.max == 0) return 1;
      const CharSet after = node.max > 1 ? (follow | part.first) : follow;
      const double each = ways(part, after);
      if (node.max == kUnbounded && each > 1) return kMaxWays * 2;
      double result = node.max == kUnbounded ? 1 : power(each, node.max);
      if (node.min != node.max) {
        // Going on or stopping is free when the next byte decides it.
        const bool decided = !part.nullable && (part.first & follow).none();
        if (!decided) {
          const double outcomes =
              node.max == kUnbounded ? kLength : static_cast<double>(node.max - node.min);
          result = capped(result * std::min(outcomes + 1, kLength));
        }
      }
      return result;
    }
  }
  return 1;
}

}  // namespace

PatternCost check_pattern_cost(const std::string& pattern) {
  PatternCost result;
  Parser parser(pattern);
  std::optional<Node> root = parser.parse();
  if (parser.huge_count()) {
    result.verdict = PatternCost::Verdict::kUnbounded;
    result.problem = "a count in braces or a group number is too large";
    return result;
  }
  if (!root) return result;
  analyse(*root);
  result.verdict = PatternCost::Verdict::kUnbounded;
  if (root->size > kMaxWrittenOutSize) {
    result.problem = "its counted repeats make it too large (more than " +
                     std::to_string(static_cast<long long>(kMaxWrittenOutSize)) +
                     " parts once written out)";
    return result;
  }
  CharSet end;
  end.set(kEnd);
  result.ways = ways(*root, end);
  if (result.ways > kMaxWays) {
    result.problem =
        "it can match a reference in too many ways: a repeat inside a repeat, or more than one "
        "repeat (or alternatives) where the next character does not tell which way to go, as in "
        "\"(a+)+\" or \".*/.*\" (\"[^/]*/.*\" is fine)";
    return result;
  }
  result.verdict = PatternCost::Verdict::kBounded;
  return result;
}

std::string rewrite_cost_problem(const std::string& pattern) {
  const PatternCost cost = check_pattern_cost(pattern);
  if (cost.verdict != PatternCost::Verdict::kBounded || cost.ways <= 1) return std::string();
  return "a rule that rewrites references needs a pattern in which the next character always "
         "tells which way to go (\"([^/]*)/x\" rather than \"(.*)/x\")";
}

void refuse_costly_rewrite(const RFNodeRule& rule) {
  if (rule.content_rewrite.empty()) return;
  const std::string problem = rewrite_cost_problem(rule.node_ref);
  if (!problem.empty()) {
    throw std::invalid_argument("Pattern \"" + rule.node_ref + "\" is refused: " + problem);
  }
}

}  // namespace zeb
