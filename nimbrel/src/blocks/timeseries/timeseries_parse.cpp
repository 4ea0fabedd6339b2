#include "timeseries_parse.h"

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  const char* data = text.data();
  const std::size_t len = text.size();
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = data[i];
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

TSParseResult parse_ts_message(std::string_view text, std::size_t max_len) {
  TSParseResult result;
  if (text.size() > max_len) {
    result.status = TSParseStatus::kTooLong;
    return result;
  }
  if (json_nesting_depth(text, kMaxTSNestingDepth) > kMaxTSNestingDepth) {
    result.status = TSParseStatus::kTooDeep;
    return result;
  }
  try {
    nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return result;
    result.message = std::move(parsed);
    result.status = TSParseStatus::kOk;
  } catch (...) {
    // allow_exceptions=false covers syntax errors; this covers the rest
    // (allocation failures). The text counts as not JSON.
    result.message = nullptr;
  }
  return result;
}
