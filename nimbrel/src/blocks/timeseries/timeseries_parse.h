#pragma once
// Turns the raw text of a received message into a JSON value, refusing what
// would be unsafe or pointless to parse: a text longer than the service takes,
// or one nested more deeply than any time-series message can be (deep nesting
// overflows the stack when the JSON library copies or dumps the value). Both
// checks run on the raw text, before anything is built. Never throws.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include <vantrel/util/json_depth.h>

// Largest message text accepted, in bytes.
inline constexpr std::size_t kMaxTimeSeriesRequestSize = 512000;
// Deepest nesting of arrays and objects accepted ([] is 1, [[]] is 2): that
// of all JSON from outside.
inline constexpr std::size_t kMaxTSNestingDepth = vtr::kMaxOutsideJsonDepth;

enum class TSParseStatus {
  kOk,
  kTooLong,  // longer than the length limit; not looked at further
  kTooDeep,  // nested deeper than kMaxTSNestingDepth
  kNotJson,  // not a JSON text
};

struct TSParseResult {
  TSParseStatus status = TSParseStatus::kNotJson;
  // The parsed value when status is kOk; null otherwise.
  nlohmann::json message;

  bool ok() const { return status == TSParseStatus::kOk; }
};

// Parses `text`, which need not end with a NUL. As the JSON library does, a
// NUL byte ends the text: a payload sent with its C terminator is accepted.
TSParseResult parse_ts_message(std::string_view text,
                               std::size_t max_len = kMaxTimeSeriesRequestSize);

using vtr::json_nesting_depth;
