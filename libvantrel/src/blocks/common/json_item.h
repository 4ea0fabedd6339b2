#pragma once
// Parsing the JSON items that reach FLATJSONSPLITTER and FLATTOTIMESERIES.
// Both take flat messages: objects with a "data" object.
//
// Items come from outside and may be anything. Besides what the JSON library
// itself rejects (no JSON, invalid UTF-8, numbers beyond the double range),
// an item nested very deeply is refused before it is parsed: copying,
// comparing or writing such a value recurses once per level and would run
// the block thread out of stack.

#include <vantrel/util/log_helpers.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vtblocks {

// Deepest nesting of arrays and objects accepted in an item.
inline constexpr size_t kMaxJsonNesting = 1000;

// True when arrays and objects in `text` nest deeper than `limit` levels.
// Brackets inside JSON strings do not count. Malformed text is left for the
// parser to reject.
inline bool nested_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The parsed item, or a discarded value with `why` set when the item cannot
// be used as JSON.
inline nlohmann::json parse_json_item(const std::string& item, const char** why) {
  if (nested_deeper_than(item, kMaxJsonNesting)) {
    *why = "nested too deeply";
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  nlohmann::json value = nlohmann::json::parse(item, nullptr, false);
  if (value.is_discarded()) *why = "not valid JSON";
  return value;
}

// The item as a flat message: a JSON object holding a "data" object. Else a
// discarded value, after one warning on `log` that names the item and why it
// is dropped.
inline nlohmann::json parse_flat_message(const std::string& item, vtlog::LogHandle log) {
  const char* why = "";
  nlohmann::json message = parse_json_item(item, &why);
  if (message.is_discarded()) {
    vtlog::log_warn(log, "Dropping input, %s: %s", why, item.c_str());
    return message;
  }
  if (!message.is_object()) {
    vtlog::log_warn(log, "Dropping input, not a JSON object: %s", item.c_str());
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  auto data = message.find("data");
  if (data == message.end() || !data->is_object()) {
    vtlog::log_warn(log, "Dropping input without a \"data\" object: %s", item.c_str());
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return message;
}

// Compact JSON: no blanks, object members in ascending name order.
inline std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vtblocks
