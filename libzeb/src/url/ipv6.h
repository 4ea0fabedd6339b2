#pragma once
// IPv6 address text: validation and the canonical form of RFC 5952.

#include <optional>
#include <string>
#include <string_view>

namespace zeb {
namespace url_text {

enum class Ipv6Rules {
  // What an IP literal inside a URL may hold: groups missing without "::"
  // count as zero at the end, "::" may stand for no group, and a dotted tail
  // is kept as written without checking its octets.
  kLenient,
  // The text form of RFC 4291, exactly.
  kStrict,
};

// The canonical text of an IPv6 address (without brackets), or nothing when
// the text is not one under `rules`. Either way it never accepts more than
// eight groups, more than one "::", a group of more than four hexadecimal
// digits, or a dotted part anywhere but at the end.
std::optional<std::string> canonical_ipv6(std::string_view text, Ipv6Rules rules);

}  // namespace url_text
}  // namespace zeb
