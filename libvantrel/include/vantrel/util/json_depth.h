#pragma once
// How deeply a JSON text nests its arrays and objects, counted on the raw
// bytes before anything is parsed. Text that comes from outside (a received
// message, a service's reply) is refused past kMaxOutsideJsonDepth: copying,
// comparing and writing out a parsed JSON value recurse once per level, so a
// deep enough text (a few hundred kilobytes of "[") overflows the stack.
// Header-only, so that transports can use it without linking the framework.

#include <cstddef>
#include <string_view>

namespace vtr {

// Deepest nesting accepted in JSON from outside ([] is 1, [[]] is 2).
inline constexpr std::size_t kMaxOutsideJsonDepth = 64;

// The deepest nesting of arrays and objects in `text`, counted outside string
// literals, giving up (returning limit + 1) as soon as it passes `limit`.
// Exact for every valid JSON text; for other text it only has to be cheap,
// since a parser refuses that text anyway. Never recurses.
inline std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace vtr
