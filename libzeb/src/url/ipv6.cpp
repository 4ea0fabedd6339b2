/*
 * Turns the text of an IPv6 address into its canonical form, or refuses it. A filter on length and
 * characters runs first, then the text is split at its colons into a fixed array of 16-bit values,
 * and the canonical text is written from that array. A dotted IPv4 tail skips the numeric step: it
 * is carried along as text and takes the place of the last two groups. Nothing is kept between
 * calls.
 */
#include "ipv6.h"

#include "url_text.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zeb {
namespace url_text {
namespace {

constexpr std::size_t kMinLiteralLength = 2;
constexpr std::size_t kMaxLiteralLength = 254;
constexpr std::size_t kMaxGroups = 8;
constexpr std::size_t kGroupsBeforeIpv4Tail = 6;
constexpr std::size_t kMaxGroupDigits = 4;
// A last group longer than this is a dotted IPv4 tail.
constexpr std::size_t kShortestIpv4Tail = 6;
// "255.255.255.255"; a longer tail could make the canonical text too long
// to be read back as a literal.
constexpr std::size_t kLongestIpv4Tail = 15;

// Slots from `count` on are unused. `tail` is a view into the caller's text, so that text must
// outlive this value.
struct Ipv6Groups {
  std::array<std::uint16_t, kMaxGroups> values{};
  std::size_t count = kMaxGroups;  // 6 when a dotted tail follows
  std::string_view tail;
};

bool is_literal_text(std::string_view text) {
  // The lower bound also lets read_groups call front() and back() without testing for empty text.
  if (text.size() < kMinLiteralLength || text.size() > kMaxLiteralLength) return false;
  for (char c : text) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

// Returns at least one piece, even for empty text, so the caller may use back(). "1::2" gives "1",
// "" and "2": an empty piece marks the gap.
std::vector<std::string_view> split_groups(std::string_view text) {
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      groups.push_back(text.substr(start));
      return groups;
    }
    groups.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

bool is_valid_tail(std::string_view tail, Ipv6Rules rules) {
  if (rules == Ipv6Rules::kStrict) return is_dotted_quad(tail);
  return tail.size() <= kLongestIpv4Tail && is_dotted_digits(tail);
}

std::optional<std::uint16_t> group_value(std::string_view group) {
  // At most four digits keep the sum within 16 bits: "DB8" gives 13 * 256 + 11 * 16 + 8 = 3512.
  if (group.empty() || group.size() > kMaxGroupDigits) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : group) {
    if (!is_hex_digit(c)) return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + hex_value(c));
  }
  return value;
}

std::optional<Ipv6Groups> read_groups(std::string_view text, Ipv6Rules rules) {
  const bool leading_gap = text.substr(0, 2) == "::";
  const bool trailing_gap = text.size() >= 2 && text.substr(text.size() - 2) == "::";
  if (rules == Ipv6Rules::kStrict) {
    // A lone ":" at either end is no address.
    if ((text.front() == ':' && !leading_gap) || (text.back() == ':' && !trailing_gap)) {
      return std::nullopt;
    }
  }
  // A "::" at either end would split into two empty pieces and look like two gaps. Dropping one
  // colon leaves one: "::1" becomes ":1", which splits into "" and "1".
  if (leading_gap) text.remove_prefix(1);
  if (trailing_gap) text.remove_suffix(1);

  std::vector<std::string_view> groups = split_groups(text);
  Ipv6Groups result;
  const std::string_view last = groups.back();
  // A shorter last group with a dot is left in the list, where group_value refuses it.
  if (last.size() >= kShortestIpv4Tail && last.find('.') != std::string_view::npos) {
    if (!is_valid_tail(last, rules)) return std::nullopt;
    result.tail = last;
    result.count = kGroupsBeforeIpv4Tail;
    groups.pop_back();
  }

  std::size_t gap = groups.size();  // index of the group "::" stands at
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!groups[i].empty()) continue;
    if (gap != groups.size()) return std::nullopt;  // a second "::"
    gap = i;
  }
  const bool has_gap = gap != groups.size();
  const std::size_t written = groups.size() - (has_gap ? 1 : 0);
  // This bound keeps the slot arithmetic below from going under zero or past the array.
  if (written > result.count) return std::nullopt;
  if (rules == Ipv6Rules::kStrict && written != result.count && !has_gap) return std::nullopt;
  // In strict form "::" must replace at least one group, so "1:2:3:4:5:6:7:8::" is refused.
  if (rules == Ipv6Rules::kStrict && written == result.count && has_gap) return std::nullopt;

  // Groups before the gap fill from the front, those after it from the back;
  // without a gap, missing groups are zero at the end.
  std::size_t slot = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == gap) {
      // For "1::2:3" the pieces are "1", "", "2", "3" and the gap is 1, so slot becomes 8 - 2 = 6
      // and the last two values land in 6 and 7.
      slot = result.count - (groups.size() - 1 - i);
      continue;
    }
    const auto value = group_value(groups[i]);
    if (!value) return std::nullopt;
    result.values[slot++] = *value;
  }
  return result;
}

void append_lower_hex(std::string& out, std::uint16_t value) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const int digit = (value >> shift) & 0xF;
    // The lowest digit is exempt, so zero is written as "0".
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    out += kLowerHex[digit];
  }
}

// RFC 5952: lower-case groups without leading zeros, the first longest run
// of two or more zero groups written as "::".
std::string canonical_text(const Ipv6Groups& groups) {
  std::size_t best_start = groups.count;
  // Starting at 1 keeps a single zero group from being shortened, and the strict comparison below
  // keeps the first of equal runs. 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < groups.count;) {
    if (groups.values[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups.count && groups.values[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }

  std::string out;
  for (std::size_t i = 0; i < groups.count;) {
    if (i == best_start) {
      out += "::";
      i += best_length;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    append_lower_hex(out, groups.values[i]);
    ++i;
  }
  if (!groups.tail.empty()) {
    if (!out.empty() && out.back() != ':') out += ':';
    out += groups.tail;
  }
  return out;
}

}  // namespace

std::optional<std::string> canonical_ipv6(std::string_view text, Ipv6Rules rules) {
  if (!is_literal_text(text)) return std::nullopt;
  if (text == "::") return std::string("::");
  const auto groups = read_groups(text, rules);
  if (!groups) return std::nullopt;
  return canonical_text(*groups);
}

}  // namespace url_text
}  // namespace zeb
