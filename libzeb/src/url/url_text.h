#pragma once
// Character classes and text helpers shared by the URL parser and builder.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zeb {
namespace url_text {

// Class bits of one byte.
enum CharClass : std::uint8_t {
  kUnreservedOrSubDelim = 1 << 0,  // letters, digits, -._~!$&'()*+,;=
  kAt = 1 << 1,                    // @
  kColon = 1 << 2,                 // :
  kSlash = 1 << 3,                 // /
  kQuestion = 1 << 4,              // ?
  kPercent = 1 << 5,               // %
};

// Masks over the class table.
constexpr std::uint8_t kPathChars = kUnreservedOrSubDelim | kAt | kColon | kSlash | kPercent;
constexpr std::uint8_t kQueryChars = kPathChars | kQuestion;
constexpr std::uint8_t kUserInfoChars = kUnreservedOrSubDelim | kColon;
constexpr std::uint8_t kRegNameChars = kUnreservedOrSubDelim;

// Bytes the builder writes unchanged in each part.
constexpr std::uint8_t kUserInfoPlain = kUnreservedOrSubDelim | kColon;
constexpr std::uint8_t kPathPlain = kUnreservedOrSubDelim | kAt | kColon | kSlash;
constexpr std::uint8_t kQueryPlain = kPathPlain | kQuestion;

constexpr std::size_t kMaxUrlLength = 8000;
// A host of digits and dots this long or longer is a dotted IPv4 address.
constexpr std::size_t kMinIpv4HostLength = 7;

std::uint8_t char_class(char c);

inline bool has_class(char c, std::uint8_t mask) { return (char_class(c) & mask) != 0; }
bool all_of_class(std::string_view text, std::uint8_t mask);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c);
// Value of a hexadecimal digit; the caller has checked it is one.
int hex_value(char c);
// Digits and dots only.
bool is_dotted_digits(std::string_view text);
// A letter, then letters, digits, "+", "-" or ".".
bool is_valid_scheme(std::string_view text);
// Lower-cases A-Z only.
std::string to_lower(std::string_view text);

// Reads a decimal number at `cursor`: a lone "0", or a run of digits not
// starting with "0" whose value is at most `bound`. Moves the cursor past it
// and returns true, or leaves the cursor and returns false.
bool parse_bounded_uint(const char*& cursor, const char* end, std::uint32_t bound);

// Four decimal octets separated by dots, each at most 255, without leading zeros.
bool is_dotted_quad(std::string_view text);

// Replaces each "%" and two hexadecimal digits by that byte; throws
// Url::parse_error "Invalid percent encoding" for any other "%".
std::string decode_percent(std::string_view text);
// As decode_percent, and "+" becomes a blank.
std::string decode_query_component(std::string_view text);

// Removes empty, "." and ".." segments; see url_text.cpp.
std::string normalize_path(std::string_view text);

// Which extra bytes a query component writes percent-encoded.
enum class QueryPart { kKey, kValue };

void append_encoded(std::string& out, std::string_view text, std::uint8_t plain_mask);
void append_query_encoded(std::string& out, std::string_view text, QueryPart part);

}  // namespace url_text
}  // namespace zeb
