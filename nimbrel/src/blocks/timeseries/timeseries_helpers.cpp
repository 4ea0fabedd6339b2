/*
 * Judges JSON values against the time-series message format and fetches the body out of a message
 * or a stored text. Validation runs top down from is_valid_ts_data: the message, then its tags,
 * then the name, datapoints and attributes of a tag, stopping at the first failure, so one bad
 * datapoint refuses the whole message. Lookups go through json_member, which reports a missing key
 * as a null pointer. The object holds just a logger reference and the validation switch, and the
 * checks change neither.
 */
#include "timeseries_helpers.h"

#include <cstdint>
#include <exception>
#include <limits>

#include "timeseries_log_text.h"
#include "timeseries_parse.h"

using nlohmann::json;

// The pointer leads into `value` itself, so it holds only while `value` lives and that member is
// not removed. A key whose value is JSON null still gives a non-null pointer, so callers can tell
// null from absent.
const json* json_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

namespace {

bool is_non_negative_int64(const json& value) {
  // Unsigned values are compared before any signed read, because 9223372036854775808 (one above
  // the maximum) would turn negative when read as int64.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  // Reached by values stored as signed, and by non-integers. A float such as 5.0 is refused even
  // though it is whole.
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool is_quality(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 3;
  if (!value.is_number_integer()) return false;
  const auto quality = value.get<std::int64_t>();
  return quality >= 0 && quality <= 3;
}

}  // namespace

// Looks at the shape alone, not at name length or at single datapoints, so a tag can be mergeable
// and still fail validation. Absent attributes pass, but an explicit null does not, since null is
// not an object.
bool is_mergeable_ts_tag(const json& tag) {
  const json* name = json_member(tag, kTSNameKey);
  const json* datapoints = json_member(tag, kTSDatapointsKey);
  const json* attributes = json_member(tag, kTSAttributesKey);
  return name != nullptr && name->is_string() && datapoints != nullptr &&
         (datapoints->is_array() || datapoints->is_null()) &&
         (attributes == nullptr || attributes->is_object());
}

TimeSeriesHelpers::TimeSeriesHelpers(const vtlog::LogHandle& log, bool validate)
    : log_(log), validate_(validate) {}

// Takes effect from the next is_valid_ts_data call; the single tests below do not consult the
// switch.
void TimeSeriesHelpers::set_validate(bool validate) { validate_ = validate; }

json TimeSeriesHelpers::get_empty_ts_batch(const std::string& message_id) {
  // The empty array is spelled out because a default JSON value is null, and a null body would
  // fail the array test in is_valid_ts_data.
  return json{{kTSBodyKey, json::array()}, {kTSMessageIdKey, message_id}};
}

json TimeSeriesHelpers::get_ts_body(const std::string& text) const {
  // Records are batches this block wrote itself, so no length limit applies;
  // the nesting limit still guards the copies below.
  TSParseResult parsed = parse_ts_message(text, std::numeric_limits<std::size_t>::max());
  if (!parsed.ok()) {
    vtlog::log_debug(log_, "Data is not valid JSON");
    return json(0);
  }
  if (!parsed.message.is_object()) return json(0);
  const auto body = parsed.message.find(kTSBodyKey);
  if (body == parsed.message.end()) return json(0);
  // `parsed` is local and about to be destroyed, so the body is moved out instead of deep-copied.
  // Its type is not checked here: a body that is not an array is returned as it is.
  return std::move(*body);
}

json TimeSeriesHelpers::get_ts_body_from_json(const json& message) {
  const json* body = json_member(message, kTSBodyKey);
  return body == nullptr ? json(0) : *body;
}

bool TimeSeriesHelpers::is_valid_ts_data(const json& message) const {
  try {
    const json* body = json_member(message, kTSBodyKey);
    if (body == nullptr) {
      vtlog::log_debug(log_, "Data does not have a '%s' field", kTSBodyKey);
      return false;
    }
    if (!body->is_array()) {
      vtlog::log_debug(log_, "Invalid '%s' field in data. Must be array", kTSBodyKey);
      return false;
    }
    // The body is tested before this point in both modes. With validation off, {"body":[7]} is
    // accepted here without a look at its elements or at messageId.
    if (!validate_) return true;

    const json* message_id = json_member(message, kTSMessageIdKey);
    if (message_id == nullptr) {
      vtlog::log_debug(log_, "No '%s' field in data", kTSMessageIdKey);
      return false;
    }
    // The integer test covers signed and unsigned numbers, so 1 passes while 1.0 and null are
    // refused.
    if (!message_id->is_string() && !message_id->is_number_integer()) {
      vtlog::log_debug(log_, "Invalid '%s' field (must be string or integer): %s", kTSMessageIdKey,
                       ts_log_text(*message_id).c_str());
      return false;
    }
    // An empty body passes, as there is no tag to fail.
    for (const json& tag : *body) {
      if (!is_valid_ts_body_element(tag)) return false;
    }
    return true;
  } catch (const std::exception& e) {
    vtlog::log_error(log_, "Unable to validate data: %s", e.what());
    return false;
  }
}

bool TimeSeriesHelpers::is_valid_ts_body_element(const json& tag) const {
  if (tag.is_null()) {
    vtlog::log_debug(log_, "NULL element in '%s' array", kTSBodyKey);
    return false;
  }
  if (!tag.is_object()) {
    vtlog::log_debug(log_, "Element in '%s' array is not an object: %s", kTSBodyKey,
                     ts_log_text(tag).c_str());
    return false;
  }
  // Evaluation stops at the first failing test, so a tag with several faults is refused for the
  // first one, in the order name, datapoints, attributes.
  return has_valid_ts_name(tag) && has_valid_ts_datapoints(tag) && has_valid_ts_attributes(tag);
}

bool TimeSeriesHelpers::has_valid_ts_name(const json& tag) const {
  const json* name = json_member(tag, kTSNameKey);
  if (name == nullptr) {
    vtlog::log_debug(log_, "No '%s' field in object in '%s' array: %s", kTSNameKey, kTSBodyKey,
                     ts_log_text(tag).c_str());
    return false;
  }
  if (!name->is_string()) {
    vtlog::log_debug(log_, "Invalid '%s' field in object in '%s' array. Must be string: %s",
                     kTSNameKey, kTSBodyKey, ts_log_text(tag).c_str());
    return false;
  }
  // get_ref needs the string test above, as it throws on another type. The size counts bytes: 256
  // pass and 257 fail, and 128 two-byte UTF-8 characters already fill the limit.
  if (name->get_ref<const std::string&>().size() > kMaxTagNameSize) {
    vtlog::log_debug(log_,
                     "Invalid '%s' field in object in '%s' array. Cannot be more than %d "
                     "characters: %s",
                     kTSNameKey, kTSBodyKey, static_cast<int>(kMaxTagNameSize),
                     ts_log_text(tag).c_str());
    return false;
  }
  return true;
}

bool TimeSeriesHelpers::has_valid_ts_datapoints(const json& tag) const {
  const json* datapoints = json_member(tag, kTSDatapointsKey);
  if (datapoints == nullptr) {
    vtlog::log_debug(log_, "No '%s' field in object in '%s' array: %s", kTSDatapointsKey,
                     kTSBodyKey, ts_log_text(tag).c_str());
    return false;
  }
  // Null stands for no datapoints; an empty array passes too, through the loop below.
  if (datapoints->is_null()) return true;
  if (!datapoints->is_array()) {
    vtlog::log_debug(log_, "Invalid '%s' field in object in '%s' array. Must be array or null: %s",
                     kTSDatapointsKey, kTSBodyKey, ts_log_text(tag).c_str());
    return false;
  }
  for (const json& datapoint : *datapoints) {
    if (!is_valid_ts_datapoint(datapoint)) {
      vtlog::log_debug(log_, "Invalid datapoint in '%s' field of object in '%s' array",
                       kTSDatapointsKey, kTSBodyKey);
      return false;
    }
  }
  return true;
}

bool TimeSeriesHelpers::is_valid_ts_datapoint(const json& datapoint) const {
  if (!datapoint.is_array()) {
    vtlog::log_debug(log_, "Datapoint is not array: %s", ts_log_text(datapoint).c_str());
    return false;
  }
  const std::size_t length = datapoint.size();
  // Must precede the indexing below, because reading past the end of a const JSON array is
  // undefined. [1765960000000, 73.25] and [1765960000000, 73.25, 3] both go on.
  if (length < 2 || length > 3) {
    vtlog::log_debug(
        log_, "Datapoint array is an invalid length. Must be either 2 or 3 elements long: %s",
        ts_log_text(datapoint).c_str());
    return false;
  }
  if (!is_non_negative_int64(datapoint[0])) {
    vtlog::log_debug(log_, "Invalid timestamp in datapoint. Must be a positive integer: %s",
                     ts_log_text(datapoint).c_str());
    return false;
  }
  // Null, text and booleans pass as measures, so [5, null] is a valid datapoint.
  if (datapoint[1].is_structured()) {
    vtlog::log_debug(log_, "Invalid measure in datapoint. Cannot be an array or object: %s",
                     ts_log_text(datapoint).c_str());
    return false;
  }
  if (length == 3 && !is_quality(datapoint[2])) {
    vtlog::log_debug(log_, "Invalid quality in datapoint. Must be an integer from 0 to 3: %s",
                     ts_log_text(datapoint).c_str());
    return false;
  }
  return true;
}

bool TimeSeriesHelpers::has_valid_ts_attributes(const json& tag) const {
  const json* attributes = json_member(tag, kTSAttributesKey);
  if (attributes == nullptr) return true;
  if (!attributes->is_object()) {
    vtlog::log_debug(log_, "Invalid '%s' field in object in '%s' array. Must be object: %s",
                     kTSAttributesKey, kTSBodyKey, ts_log_text(tag).c_str());
    return false;
  }
  // Iterating a JSON object yields its values, not its keys. {"site":null} is refused, while an
  // empty object or a nested value passes.
  for (const json& value : *attributes) {
    if (value.is_null()) return false;
  }
  return true;
}
