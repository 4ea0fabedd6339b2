/*
 * Supplies the text primitives that URL parsing and composing rest on: character classes, number
 * reading, percent coding and path normalisation. Checks look each byte up in a table built at
 * compile time, and the decoders and encoders turn raw text into values and back. The decoders
 * throw Url::parse_error on a malformed escape, while the checks and number readers report failure
 * by returning false. No function keeps state between calls.
 */
#include "url_text.h"

#include <zeb/url.h>

#include <vector>

namespace zeb {
namespace url_text {
namespace {

// Bytes not set here keep class 0, so control characters, spaces, brackets and bytes from 0x80 up
// match no mask.
constexpr std::array<std::uint8_t, 256> make_class_table() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kUnreservedOrSubDelim;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kUnreservedOrSubDelim;
  for (int c = '0'; c <= '9'; ++c) table[c] = kUnreservedOrSubDelim;
  for (char c : std::string_view("-._~!$&'()*+,;=")) {
    // Plain char may be signed, and without the cast a high byte would give a negative index.
    table[static_cast<unsigned char>(c)] = kUnreservedOrSubDelim;
  }
  table['@'] = kAt;
  table[':'] = kColon;
  table['/'] = kSlash;
  table['?'] = kQuestion;
  table['%'] = kPercent;
  return table;
}

constexpr std::array<std::uint8_t, 256> kClassTable = make_class_table();
constexpr char kUpperHex[] = "0123456789ABCDEF";

[[noreturn]] void throw_bad_percent() { throw Url::parse_error("Invalid percent encoding"); }

// The transform sees literal bytes only. That is how "+" can become a space in a query while "%2B"
// still yields a plus.
template <typename Transform>
std::string decode(std::string_view text, Transform plain_byte) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%') {
      out += plain_byte(c);
      continue;
    }
    // The count includes the "%" itself, so "%4" has 2 left and throws. Testing it first keeps the
    // two digit reads inside the text.
    if (text.size() - i < 3 || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) {
      throw_bad_percent();
    }
    out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
    i += 2;
  }
  return out;
}

void append_percent_byte(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kUpperHex[byte >> 4];
  out += kUpperHex[byte & 0xF];
}

}  // namespace

std::uint8_t char_class(char c) { return kClassTable[static_cast<unsigned char>(c)]; }

// Empty text passes, so callers that need content must test for it themselves.
bool all_of_class(std::string_view text, std::uint8_t mask) {
  for (char c : text) {
    if (!has_class(c, mask)) return false;
  }
  return true;
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked is_hex_digit; other characters give a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Looks at the characters only, so "1234567" and empty text pass. Use is_dotted_quad where four
// octets in range are required.
bool is_dotted_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c) && c != '.') return false;
  }
  return true;
}

bool is_valid_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone.
std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Moves the cursor past the number on success and leaves it in place on failure. A leading zero is
// a complete number, so "080" stops after the "0" and the caller must check what remains.
bool parse_bounded_uint(const char*& cursor, const char* end, std::uint32_t bound) {
  if (cursor == end || !is_digit(*cursor)) return false;
  if (*cursor == '0') {
    ++cursor;
    return true;
  }
  // The value is checked digit by digit, so it never grows past bound * 10 + 9.
  std::uint32_t value = 0;
  const char* p = cursor;
  for (; p != end && is_digit(*p); ++p) {
    value = value * 10 + static_cast<std::uint32_t>(*p - '0');
    if (value > bound) return false;
  }
  cursor = p;
  return true;
}

bool is_dotted_quad(std::string_view text) {
  const char* cursor = text.data();
  const char* end = cursor + text.size();
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0 && (cursor == end || *cursor++ != '.')) return false;
    if (!parse_bounded_uint(cursor, end, 255)) return false;
  }
  return cursor == end;
}

std::string decode_percent(std::string_view text) {
  return decode(text, [](char c) { return c; });
}

std::string decode_query_component(std::string_view text) {
  return decode(text, [](char c) { return c == '+' ? ' ' : c; });
}

// Segments are separated by "/". Empty and "." segments are dropped and ".."
// drops the last segment kept, except that the segment ending the text decides
// whether the result ends with "/": "." and "" leave an empty last segment,
// ".." does not.
std::string normalize_path(std::string_view text) {
  if (text.empty()) return std::string();
  const bool absolute = text[0] == '/';
  if (absolute) text.remove_prefix(1);

  // The segments are views into the input, which must stay alive until the result is joined.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment =
        text.substr(start, last ? std::string_view::npos : slash - start);
    if (segment == "..") {
      // With nothing left to drop, ".." has no effect, so a path cannot climb above its start.
      if (!kept.empty()) kept.pop_back();
    } else if (segment == ".") {
      // The empty segment makes the join below end in "/": "a/b/." keeps "a", "b" and "", which
      // gives "a/b/".
      if (last) kept.emplace_back();
    } else if (!segment.empty() || last) {
      kept.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }

  std::string out;
  out.reserve(text.size() + 1);
  if (absolute) out += '/';
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

void append_encoded(std::string& out, std::string_view text, std::uint8_t plain_mask) {
  for (char c : text) {
    if (has_class(c, plain_mask)) {
      out += c;
    } else {
      append_percent_byte(out, c);
    }
  }
}

// A space is written as "+", so a real plus has to be escaped or it would read back as a space.
// "=" is escaped only in keys, because the reader splits an entry at its first "=".
void append_query_encoded(std::string& out, std::string_view text, QueryPart part) {
  for (char c : text) {
    const bool separator =
        c == '&' || c == '+' || c == ';' || (c == '=' && part == QueryPart::kKey);
    if (c == ' ') {
      out += '+';
    } else if (!separator && has_class(c, kQueryPlain)) {
      out += c;
    } else {
      append_percent_byte(out, c);
    }
  }
}

}  // namespace url_text

// Empty pieces are dropped, so "a,,b," split at "," gives "a" and "b".
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // After the last piece start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return pieces;
}

}  // namespace zeb
