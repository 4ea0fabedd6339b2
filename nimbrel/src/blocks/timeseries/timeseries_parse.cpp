#include "timeseries_parse.h"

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
